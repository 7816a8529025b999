// Whole syncs of an Outlook profile with the phone, every conduit (contacts, events, tasks, memos),
// when both sides list the client's own writes among their changed records: the phone lists what the
// desktop sent it, and Outlook stamps what the client wrote after the sync's own date. Syncs with
// nothing new write nothing on either side; an edit and a deletion made on either side arrive once and
// stay, never undone by the echo of an earlier write.
#include "OutlookDriverRun.h"
#include "OutlookPeerProcess.h"
#include "PhonePeerProcess.h"
#include "WiFiSyncTestSupport.h"

#include "foundation/GlobalVariables.h"
#include "foundation/QtPrinters.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

using phonepeer::Conduit;

namespace {

// One conduit as each side keeps it: Outlook's kind and list in its state, the phone's conduit, how a
// record of each side is made and renamed, and the name each side shows of a record.
struct ConduitShape
{
    const char *kind;      // Outlook's record kind in the control messages
    const char *stateList; // the list of Outlook's state that holds them
    Conduit conduit;
    QJsonObject (*outlookFields)(const QString &name);
    QMap<QString, QString> (*phoneFields)(const QString &name);
    // The fields of an edit on each side that marks the record with the text.
    QJsonObject (*outlookEdit)(const QString &mark);
    QMap<QString, QString> (*phoneEdit)(const QString &mark);
    QString (*outlookName)(const QJsonObject &record);
    QString (*phoneName)(const QMap<QString, QString> &fields);
};

QString field(const QJsonObject &record, const char *key)
{
    return record.value(QLatin1String(key)).toString();
}

const ConduitShape kShapes[] = {
    {"contact", "contacts", Conduit::Contacts,
     [](const QString &name) {
         return QJsonObject{{"folder", 1}, {"firstName", name}, {"lastName", "Person"}};
     },
     [](const QString &name) {
         return QMap<QString, QString>{{"NEWFNAME", name}, {"NEWLNAME", "Person"}};
     },
     [](const QString &mark) {
         return QJsonObject{{"firstName", "Outlook 2" + mark}};
     },
     [](const QString &mark) {
         return QMap<QString, QString>{{"NEWFNAME", "Phone 2" + mark}, {"NEWLNAME", "Person"}};
     },
     [](const QJsonObject &record) { return field(record, "firstName"); },
     [](const QMap<QString, QString> &fields) { return fields.value("NEWFNAME"); }},
    {"event", "events", Conduit::Calendar,
     [](const QString &name) {
         return QJsonObject{{"folder", 2},
                            {"subject", name},
                            {"start", "2027-05-03T09:00:00Z"},
                            {"end", "2027-05-03T10:00:00Z"},
                            {"zone", "Europe/Berlin"}};
     },
     [](const QString &name) {
         return QMap<QString, QString>{{"SUBJECT", name},
                                       {"TYPE", "0"},
                                       {"GMTSTARTDATE", "20270804"},
                                       {"GMTSTARTTIME", "07:00:00"},
                                       {"GMTENDDATE", "20270804"},
                                       {"GMTENDTIME", "08:00:00"}};
     },
     [](const QString &mark) {
         return QJsonObject{{"subject", "Outlook 2" + mark}};
     },
     [](const QString &mark) {
         return QMap<QString, QString>{{"SUBJECT", "Phone 2" + mark}, {"TYPE", "0"},
                                       {"GMTSTARTDATE", "20270804"},  {"GMTSTARTTIME", "07:00:00"},
                                       {"GMTENDDATE", "20270804"},    {"GMTENDTIME", "08:00:00"}};
     },
     [](const QJsonObject &record) { return field(record, "subject"); },
     [](const QMap<QString, QString> &fields) { return fields.value("SUBJECT"); }},
    {"task", "tasks", Conduit::Tasks,
     [](const QString &name) {
         return QJsonObject{{"folder", 3}, {"name", name}, {"content", "first step\nthen more"}};
     },
     [](const QString &name) {
         return QMap<QString, QString>{{"SUBJECT", name}, {"NOTE", "first step\nthen more"}};
     },
     [](const QString &mark) {
         return QJsonObject{{"name", "Outlook 2" + mark}};
     },
     [](const QString &mark) {
         return QMap<QString, QString>{{"SUBJECT", "Phone 2" + mark}, {"NOTE", "first step\nthen more"}};
     },
     [](const QJsonObject &record) { return field(record, "name"); },
     [](const QMap<QString, QString> &fields) { return fields.value("SUBJECT"); }},
    {"note", "notes", Conduit::Memos,
     [](const QString &name) {
         return QJsonObject{{"folder", 4}, {"name", name}, {"content", "milk\neggs"}};
     },
     [](const QString &name) {
         return QMap<QString, QString>{{"NOTE", name + QStringLiteral("\nmilk\neggs")}};
     },
     [](const QString &mark) {
         return QJsonObject{{"content", "milk\neggs" + mark}};
     },
     [](const QString &mark) {
         return QMap<QString, QString>{{"NOTE", "Phone 2\nmilk\neggs" + mark}};
     },
     [](const QJsonObject &record) {
         return field(record, "name") + u' ' + field(record, "content").section(u'\n', -1);
     },
     [](const QMap<QString, QString> &fields) {
         return fields.value("NOTE").section(u'\n', 0, 0) + u' ' + fields.value("NOTE").section(u'\n', -1);
     }},
};

// Outlook's two records and the phone's two of every conduit: "Outlook 1", "Outlook 2", "Phone 1",
// "Phone 2".
QJsonObject outlookSeed()
{
    QJsonObject state{{"folders", outlookDefaultFolders()}};
    int id = 100;
    for (const ConduitShape &shape : kShapes) {
        QJsonArray records;
        for (const char *name : {"Outlook 1", "Outlook 2"}) {
            QJsonObject record = shape.outlookFields(QLatin1String(name));
            record.insert("id", ++id);
            record.insert("created", "2026-01-01T00:00:00Z");
            record.insert("modified", "2026-01-02T00:00:00Z");
            records.append(record);
        }
        state.insert(QLatin1String(shape.stateList), records);
    }
    return state;
}

// The simulated Outlook and the phone, each listing the client's own writes when `listsOwnWrites`.
struct OwnWritesRun
{
    // `outlookListsOwnWrites`: Outlook too (by default as the phone).
    explicit OwnWritesRun(bool listsOwnWrites, std::optional<bool> outlookListsOwnWrites = std::nullopt)
    {
        preparePhoneLinkTests();
        outlook = startRoadOutlook(root.path());
        outlook->seed(outlookSeed());
        outlook->control({{"op", "switches"}, {"listsOwnWrites", outlookListsOwnWrites.value_or(listsOwnWrites)}});
        phone = std::make_unique<PhonePeerProcess>(
            QString(), listsOwnWrites ? QStringList{QStringLiteral("--list-own-writes")} : QStringList());
        EXPECT_TRUE(phone->isReady());
        for (const ConduitShape &shape : kShapes) {
            for (const char *name : {"Phone 1", "Phone 2"})
                phone->editRecord(shape.conduit, QStringLiteral("add"), {}, shape.phoneFields(QLatin1String(name)));
        }
        environment = {{QStringLiteral("XDG_RUNTIME_DIR"), outlook->runtimeDir()},
                       {QStringLiteral("TZ"), QStringLiteral("Europe/Berlin")},
                       {QStringLiteral("HM_OUTLOOK_NO_PAUSE"), QStringLiteral("1")}};
    }
    ~OwnWritesRun() { phone->stop(); }

    bool sync() const { return syncOutlookToTheEnd(outlook->home(), outlookProfileArguments(*phone), environment); }
    // One sync to its end, whatever it answers: whether it succeeded.
    bool runsToSuccess() const
    {
        QProcess driver;
        startOutlookDriver(driver, outlook->home(), outlookProfileArguments(*phone), environment);
        return driver.waitForFinished(90000) && driver.exitStatus() == QProcess::NormalExit && driver.exitCode() == 0;
    }
    bool killedAt(const QString &point) const
    {
        return killOutlookDriverAt(outlook->home(), outlookProfileArguments(*phone), environment, point);
    }
    QJsonArray outlookRecords(const ConduitShape &shape) const
    {
        return outlook->dump().value(QLatin1String(shape.stateList)).toArray();
    }
    // The names of the conduit's records on each side, sorted, a name as often as it is there.
    QStringList outlookNames(const ConduitShape &shape) const
    {
        QStringList names;
        for (const QJsonValue &record : outlookRecords(shape))
            names.append(shape.outlookName(record.toObject()));
        names.sort();
        return names;
    }
    QStringList phoneNames(const ConduitShape &shape) const
    {
        QStringList names;
        for (const phonepeer::PhoneRecord &record : phone->records(shape.conduit))
            names.append(shape.phoneName(record.fields));
        names.sort();
        return names;
    }
    qint64 outlookId(const ConduitShape &shape, const QString &name) const
    {
        for (const QJsonValue &record : outlookRecords(shape)) {
            if (shape.outlookName(record.toObject()) == name)
                return record.toObject().value("id").toInteger();
        }
        ADD_FAILURE() << "Outlook holds no " << shape.kind << " " << name.toStdString();
        return 0;
    }
    QString phoneUid(const ConduitShape &shape, const QString &name) const
    {
        for (const phonepeer::PhoneRecord &record : phone->records(shape.conduit)) {
            if (shape.phoneName(record.fields) == name)
                return record.uid;
        }
        ADD_FAILURE() << "the phone holds no " << shape.kind << " " << name.toStdString();
        return {};
    }
    // In every conduit: "Outlook 1" deleted and "Outlook 2" edited in Outlook, "Phone 1" deleted and
    // "Phone 2" edited on the phone (see changedNames).
    void changeOnBothSides() const
    {
        for (const ConduitShape &shape : kShapes) {
            outlook->control({{"op", "delete"},
                              {"kind", shape.kind},
                              {"id", outlookId(shape, shape.outlookName(shape.outlookFields(QStringLiteral("Outlook 1"))))}});
            outlook->control({{"op", "edit"},
                              {"kind", shape.kind},
                              {"id", outlookId(shape, shape.outlookName(shape.outlookFields(QStringLiteral("Outlook 2"))))},
                              {"fields", shape.outlookEdit(QStringLiteral(" edited"))}});
            phone->editRecord(shape.conduit, QStringLiteral("delete"),
                              phoneUid(shape, shape.phoneName(shape.phoneFields(QStringLiteral("Phone 1")))));
            phone->editRecord(shape.conduit, QStringLiteral("update"),
                              phoneUid(shape, shape.phoneName(shape.phoneFields(QStringLiteral("Phone 2")))),
                              shape.phoneEdit(QStringLiteral(" edited")));
        }
    }
    // Every conduit holds exactly the names `expected` gives it once on each side.
    void expectOnEachSideOnce(QStringList (*expected)(const ConduitShape &shape)) const
    {
        for (const ConduitShape &shape : kShapes) {
            SCOPED_TRACE(shape.kind);
            QStringList names = expected(shape);
            names.sort();
            EXPECT_EQ(outlookNames(shape), names) << "in Outlook";
            EXPECT_EQ(phoneNames(shape), names) << "on the phone";
        }
    }

    QTemporaryDir root;
    std::unique_ptr<OutlookPeerProcess> outlook;
    std::unique_ptr<PhonePeerProcess> phone;
    QMap<QString, QString> environment;
};

// The names of the records each side made.
QStringList firstNames(const ConduitShape &shape)
{
    return {shape.outlookName(shape.outlookFields(QStringLiteral("Outlook 1"))),
            shape.outlookName(shape.outlookFields(QStringLiteral("Outlook 2"))),
            shape.phoneName(shape.phoneFields(QStringLiteral("Phone 1"))),
            shape.phoneName(shape.phoneFields(QStringLiteral("Phone 2")))};
}

// The names once "Outlook 1" and "Phone 1" are deleted and the others edited.
QStringList changedNames(const ConduitShape &shape)
{
    QJsonObject edited = shape.outlookFields(QStringLiteral("Outlook 2"));
    const QJsonObject edit = shape.outlookEdit(QStringLiteral(" edited"));
    for (auto it = edit.begin(); it != edit.end(); ++it)
        edited.insert(it.key(), it.value());
    return {shape.outlookName(edited), shape.phoneName(shape.phoneEdit(QStringLiteral(" edited")))};
}

// The phone's records of every conduit, uid and fields, in one text to compare.
QString phoneState(const PhonePeerProcess &phone)
{
    QString text;
    for (const ConduitShape &shape : kShapes) {
        for (const phonepeer::PhoneRecord &record : phone.records(shape.conduit)) {
            text += record.uid + u'|';
            for (auto it = record.fields.constBegin(); it != record.fields.constEnd(); ++it)
                text += it.key() + u'=' + it.value() + u';';
            text += u'\n';
        }
    }
    return text;
}

} // namespace

TEST(OutlookOwnWrites, SyncsWithNothingNewWriteNothingOnEitherSide)
{
    OwnWritesRun run(true);
    ASSERT_TRUE(run.sync());
    run.expectOnEachSideOnce(firstNames);
    const QJsonObject outlookAfterFirst = run.outlook->dump();
    const QString phoneAfterFirst = phoneState(*run.phone);
    const qsizetype phoneWrites = phoneWriteCount(*run.phone);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("no-change sync " + std::to_string(round));
        ASSERT_TRUE(run.sync());
        run.expectOnEachSideOnce(firstNames);
        EXPECT_EQ(phoneWriteCount(*run.phone), phoneWrites) << run.phone->requestLog().join(u'\n').toStdString();
        EXPECT_EQ(phoneState(*run.phone), phoneAfterFirst);
        for (const ConduitShape &shape : kShapes) {
            EXPECT_EQ(run.outlook->dump().value(QLatin1String(shape.stateList)),
                      outlookAfterFirst.value(QLatin1String(shape.stateList)))
                << shape.kind << "s were written in Outlook";
        }
    }
}

// A deletion and an edit in Outlook, a deletion and an edit on the phone, of every conduit, with the
// peers listing own writes and without.
TEST(OutlookOwnWrites, ChangesOnEitherSideArriveOnceAndStay)
{
    for (const bool listsOwnWrites : {true, false}) {
        SCOPED_TRACE(listsOwnWrites ? "own writes listed" : "own writes left out");
        OwnWritesRun run(listsOwnWrites);
        ASSERT_TRUE(run.sync());
        run.expectOnEachSideOnce(firstNames);
        run.changeOnBothSides();
        for (int round = 0; round <= 3; ++round) {
            SCOPED_TRACE("sync " + std::to_string(round) + " after the changes");
            ASSERT_TRUE(run.sync());
            run.expectOnEachSideOnce(changedNames);
        }
    }
}

namespace {

// After the sync that carried the changes of both sides was interrupted: two syncs, after each every
// record once on each side with its edit, the second writing nothing on either side.
void expectChangesOnceAndQuietAfterTwoSyncs(const OwnWritesRun &run)
{
    ASSERT_TRUE(run.sync());
    run.expectOnEachSideOnce(changedNames);
    const qsizetype phoneWrites = phoneWriteCount(*run.phone);
    const QJsonObject outlookState = run.outlook->dump();
    ASSERT_TRUE(run.sync());
    run.expectOnEachSideOnce(changedNames);
    EXPECT_EQ(phoneWriteCount(*run.phone), phoneWrites) << run.phone->requestLog().join(u'\n').toStdString();
    for (const ConduitShape &shape : kShapes) {
        EXPECT_EQ(run.outlook->dump().value(QLatin1String(shape.stateList)), outlookState.value(QLatin1String(shape.stateList)))
            << shape.kind << "s were written in Outlook";
    }
}

} // namespace

// The sync that carries the changes of both sides killed (SIGKILL) before it kept what Outlook took
// from the phone: right after Outlook answered a write, and right after Outlook's changed records,
// with what the phone wrote into it, were read.
TEST(OutlookOwnWrites, ASyncKilledAfterOutlookTookThePhonesChangesLosesAndDoublesNothing)
{
    for (const char *point : {"outlook-written:1", "outlook-events-written:1", "outlook-tasks-read:1", "outlook-events-read:1"}) {
        SCOPED_TRACE(point);
        OwnWritesRun run(true);
        ASSERT_TRUE(run.sync());
        run.changeOnBothSides();
        ASSERT_TRUE(run.killedAt(QLatin1String(point)));
        expectChangesOnceAndQuietAfterTwoSyncs(run);
    }
}

// The sync that carries the changes of both sides killed when the phone answered a batch, before what
// the phone took was kept, or its first batch lost before the phone took it: what Outlook changed
// reaches the phone all the same.
TEST(OutlookOwnWrites, ABatchKilledAtItsAnswerOrLostOnTheWayIsNeitherLostNorDoubled)
{
    for (const char *point : {"update-answered:1", "update-answered:3", ""}) {
        SCOPED_TRACE(*point ? point : "the first batch dropped before the phone took it");
        OwnWritesRun run(true);
        ASSERT_TRUE(run.sync());
        run.changeOnBothSides();
        if (*point) {
            ASSERT_TRUE(run.killedAt(QLatin1String(point)));
        } else {
            run.phone->fault({{"fault", "drop_before"}, {"path", "/hmx_update"}, {"times", "1"}});
            EXPECT_FALSE(run.runsToSuccess());
            run.phone->fault({{"fault", "reset"}});
        }
        expectChangesOnceAndQuietAfterTwoSyncs(run);
    }
}
