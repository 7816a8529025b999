// Phone edits of cards other programs made: a contact made with khard survives the phone's edits of its
// note, its name, a labelled phone and its address unchanged but for them, line for line; the phone's numbered
// phones land as one TEL each that khard shows.
#include "ContactSyncSupport.h"
#include "WiFiSyncTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

using phonepeer::Conduit;

namespace {

const QByteArray kTemplate =
    "Prefix     : Rear Adm.\n"
    "First name : Grace\n"
    "Last name  : Hopper\n"
    "Suffix     : PhD\n"
    "Phone :\n    cell : +1 555 0100\n    Lab : +1 555 0199\n"
    "Email :\n    home : grace@home.example\n    work : grace@navy.example\n"
    "Address :\n    home :\n        Box      : PO Box 42\n        Extended : Building 7\n"
    "        Street   : 1 Harbour Road\n        Code     : 21401\n        City     : Annapolis\n"
    "        Region   : MD\n        Country  : USA\n"
    "Note : Wrote the first compiler\n";

// A card line's name, without its group, parameters and value.
QByteArray nameOf(const QByteArray &line)
{
    const QByteArray head = line.left(line.indexOf(':')).split(';').first();
    return head.mid(head.lastIndexOf('.') + 1).toUpper();
}

// The card's lines (folds joined) but those of the names given, in file order.
QByteArrayList linesExcept(const QByteArray &card, const QList<QByteArray> &names)
{
    QByteArrayList kept;
    for (const QByteArray &line : unfolded(card).replace("\n ", "").split('\n')) {
        if (!names.contains(nameOf(line)))
            kept.append(line);
    }
    return kept;
}

// The first line of the name, folds joined.
QByteArray lineOf(const QByteArray &card, const QByteArray &name)
{
    const QByteArrayList lines = linesExcept(card, {});
    const auto found =
        std::find_if(lines.cbegin(), lines.cend(), [&](const QByteArray &line) { return nameOf(line) == name; });
    return found == lines.cend() ? QByteArray() : found->trimmed();
}

void editOnPhone(ContactSyncRun &run, const QString &key, const QString &from, const QString &to)
{
    const std::optional<phonepeer::PhoneRecord> record = run.phoneContact(key, from);
    ASSERT_TRUE(record) << key.toStdString() << " " << from.toStdString();
    QMap<QString, QString> fields = record->fields;
    fields.insert(key, to);
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Contacts, record->uid, fields));
    const hmsync::SyncOutcome outcome = run.sync();
    ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
}

// The phone key whose field holds the value.
QString phoneKeyHolding(ContactSyncRun &run, const QString &value)
{
    for (const phonepeer::PhoneRecord &record : run.peer().records(Conduit::Contacts)) {
        for (auto it = record.fields.constBegin(); it != record.fields.constEnd(); ++it) {
            if (it.key().startsWith(QLatin1String("PHONE")) && it.value() == value)
                return it.key();
        }
    }
    return QString();
}

// Changes the phone's contact that has the value in the field, as the phone's own edit would, and syncs.
void changeOnPhone(ContactSyncRun &run, const QString &key, const QString &value,
                   const std::function<void(QMap<QString, QString> &)> &change)
{
    const std::optional<phonepeer::PhoneRecord> record = run.phoneContact(key, value);
    ASSERT_TRUE(record) << key.toStdString() << " " << value.toStdString();
    QMap<QString, QString> fields = record->fields;
    change(fields);
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Contacts, record->uid, fields));
    const hmsync::SyncOutcome outcome = run.sync();
    ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
}

struct MadeCard
{
    QString file;
    QByteArray text;
};

// A card made by khard from the template and synced once to the phone, which leaves it as it was.
MadeCard madeWithKhard(ContactSyncRun &run, const QByteArray &yaml)
{
    QFile input(run.folder().path() + QStringLiteral("/../template.yaml"));
    EXPECT_TRUE(input.open(QIODevice::WriteOnly));
    input.write(yaml);
    input.close();
    runProgram(QStringLiteral("khard"),
               {QStringLiteral("-c"), khardConfig(run), QStringLiteral("new"), QStringLiteral("-i"), input.fileName()});
    EXPECT_EQ(run.folder().cardFiles().size(), 1);
    const MadeCard made{run.folder().cardFiles().value(0), run.folder().readFile(run.folder().cardFiles().value(0))};
    EXPECT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(run.folder().readFile(made.file), made.text);
    return made;
}

// The card written into the run's folder as another program writes it, then synced.
void syncWithCard(ContactSyncRun &run, const QString &name, const QByteArray &card)
{
    run.folder().writeFile(name, card);
    const hmsync::SyncOutcome outcome = run.sync();
    ASSERT_TRUE(outcome.isSuccess) << describe(outcome).toStdString();
}

} // namespace

TEST(ContactPatchSync, AKhardContactSurvivesPhoneEditsUnchangedButForThem)
{
    ContactSyncRun run;
    const auto [file, made] = madeWithKhard(run, kTemplate);
    ASSERT_FALSE(file.isEmpty());
    const std::optional<phonepeer::PhoneRecord> grace =
        run.phoneContact(QStringLiteral("NEWLNAME"), QStringLiteral("Hopper PhD"));
    ASSERT_TRUE(grace);
    EXPECT_EQ(grace->fields.value(QStringLiteral("SALUTATION")), QStringLiteral("Rear Adm."));

    editOnPhone(run, QStringLiteral("NOTE"), QStringLiteral("Wrote the first compiler"),
                QStringLiteral("Found the first bug"));
    QByteArray card = run.folder().readFile(file);
    EXPECT_EQ(linesExcept(card, {"NOTE", "REV"}), linesExcept(made, {"NOTE", "REV"}));
    EXPECT_EQ(lineOf(card, "NOTE"), "NOTE:Found the first bug");

    editOnPhone(run, QStringLiteral("NEWFNAME"), grace->fields.value(QStringLiteral("NEWFNAME")),
                QStringLiteral("Rear Adm. Amazing Grace"));
    card = run.folder().readFile(file);
    EXPECT_EQ(linesExcept(card, {"NOTE", "REV", "N", "FN"}), linesExcept(made, {"NOTE", "REV", "N", "FN"}));
    EXPECT_EQ(lineOf(card, "N"), "N:Hopper;Amazing Grace;;Rear Adm.;PhD");

    const QString labelled = phoneKeyHolding(run, QStringLiteral("+1 555 0199"));
    ASSERT_FALSE(labelled.isEmpty());
    editOnPhone(run, labelled, QStringLiteral("+1 555 0199"), QStringLiteral("+1 555 0198"));
    card = run.folder().readFile(file);
    EXPECT_EQ(linesExcept(card, {"NOTE", "REV", "N", "FN", "TEL"}),
              linesExcept(made, {"NOTE", "REV", "N", "FN", "TEL"}));
    EXPECT_TRUE(card.contains("\r\nTEL;TYPE=cell:+1 555 0100\r\n")) << card.constData();
    EXPECT_TRUE(card.contains("\r\nitemtel1.TEL;TYPE=X-Lab;X-HM-ID=")) << card.constData();
    EXPECT_TRUE(card.contains(":+1 555 0198\r\nitemtel1.X-ABLABEL:Lab\r\n")) << card.constData();
    EXPECT_EQ(card.count("TEL"), 2);
    EXPECT_EQ(lineOf(card, "FN"), "FN:Rear Adm. Amazing Grace Hopper PhD");
    EXPECT_EQ(khardRows(run, QStringLiteral("phone")),
              (QSet<QString>{QStringLiteral("+1 555 0100\tAmazing Grace Hopper"),
                             QStringLiteral("+1 555 0198\tAmazing Grace Hopper")}));

    // An address the phone edits keeps the post-office box and extended address it has no fields for.
    editOnPhone(run, QStringLiteral("HOMECITY"), QStringLiteral("Annapolis"), QStringLiteral("Baltimore"));
    card = run.folder().readFile(file);
    EXPECT_EQ(linesExcept(card, {"NOTE", "REV", "N", "FN", "TEL", "ADR"}),
              linesExcept(made, {"NOTE", "REV", "N", "FN", "TEL", "ADR"}));
    EXPECT_TRUE(lineOf(card, "ADR").startsWith("ADR;TYPE=home;X-HM-ID=")) << card.constData();
    EXPECT_TRUE(lineOf(card, "ADR").endsWith(":PO Box 42;Building 7;1 Harbour Road;Baltimore;MD;21401;USA"))
        << card.constData();
}

TEST(ContactPatchSync, NumberedPhonesLandAsOneTelEach)
{
    ContactSyncRun run;
    // The phone's sample contact: a numbered phone with its label and no typed field.
    run.peer().addPhoneRecord(Conduit::Contacts, phoneFields({{"NEWFNAME", QStringLiteral("Ada")},
                                                              {"NEWLNAME", QStringLiteral("Lovelace")},
                                                              {"PHONE1", QStringLiteral("+44 20 7946 0001")},
                                                              {"PHONELABEL1", QStringLiteral("2")}}));
    // A number both typed and numbered, and a numbered one of its own.
    run.peer().addPhoneRecord(Conduit::Contacts, phoneFields({{"NEWFNAME", QStringLiteral("Charles")},
                                                              {"NEWLNAME", QStringLiteral("Babbage")},
                                                              {"HOMEPHONE", QStringLiteral("+44 20 7946 0002")},
                                                              {"PHONE1", QStringLiteral("+44 20 7946 0002")},
                                                              {"PHONELABEL1", QStringLiteral("1")},
                                                              {"PHONE2", QStringLiteral("+44 20 7946 0003")},
                                                              {"PHONELABEL2", QStringLiteral("3")}}));
    ASSERT_TRUE(run.sync().isSuccess);
    const QSet<QString> expected = {QStringLiteral("+44 20 7946 0001\tAda Lovelace"),
                                    QStringLiteral("+44 20 7946 0002\tCharles Babbage"),
                                    QStringLiteral("+44 20 7946 0003\tCharles Babbage")};
    EXPECT_EQ(khardRows(run, QStringLiteral("phone")), expected);
    EXPECT_TRUE(unfolded(run.folder().readFile(run.fileHolding("Lovelace"))).contains("TEL;TYPE=CELL;X-HM-ID="));
    // The phone edits the note: each number stays one line.
    const std::optional<phonepeer::PhoneRecord> charles =
        run.phoneContact(QStringLiteral("NEWLNAME"), QStringLiteral("Babbage"));
    ASSERT_TRUE(charles);
    QMap<QString, QString> fields = charles->fields;
    fields.insert(QStringLiteral("NOTE"), QStringLiteral("Difference engine"));
    ASSERT_TRUE(run.peer().updatePhoneRecord(Conduit::Contacts, charles->uid, fields));
    ASSERT_TRUE(run.sync().isSuccess);
    EXPECT_EQ(khardRows(run, QStringLiteral("phone")), expected);
    EXPECT_EQ(run.folder().readFile(run.fileHolding("Babbage")).count("\r\nTEL;"), 2);
}

TEST(ContactPatchSync, PhoneChangesOfTypedFieldsDeletionsAndLabelsChangeTheirLinesAlone)
{
    ContactSyncRun run;
    const auto [file, made] = madeWithKhard(run, "First name : Ada\nLast name : Byron\n"
                                                 "Phone :\n    cell : +1 555 0100\n    Lab : +1 555 0199\n"
                                                 "    work : +1 555 0150\n"
                                                 "Note : Poet's daughter\n");
    ASSERT_FALSE(file.isEmpty());
    // The phone changes the typed field alone; the numbered copy still holds the old number.
    const QString cellKey = phoneKeyHolding(run, QStringLiteral("+1 555 0100"));
    ASSERT_FALSE(cellKey.isEmpty());
    changeOnPhone(run, QStringLiteral("CELLPHONE"), QStringLiteral("+1 555 0100"), [](QMap<QString, QString> &fields) {
        fields.insert(QStringLiteral("CELLPHONE"), QStringLiteral("+1 555 0101"));
    });
    QByteArray card = run.folder().readFile(file);
    EXPECT_EQ(linesExcept(card, {"TEL", "REV"}), linesExcept(made, {"TEL", "REV"}));
    EXPECT_TRUE(lineOf(card, "TEL").startsWith("TEL;TYPE=cell;X-HM-ID=")) << card.constData();
    EXPECT_TRUE(lineOf(card, "TEL").endsWith(":+1 555 0101")) << card.constData();
    EXPECT_FALSE(card.contains("+1 555 0100")) << card.constData();
    EXPECT_EQ(khardRows(run, QStringLiteral("phone")),
              (QSet<QString>{QStringLiteral("+1 555 0101\tAda Byron"), QStringLiteral("+1 555 0199\tAda Byron"),
                             QStringLiteral("+1 555 0150\tAda Byron")}));

    // A number deleted on the phone takes its line (and its group's label) along, nothing else.
    const QByteArray beforeDelete = card;
    const QString labKey = phoneKeyHolding(run, QStringLiteral("+1 555 0199"));
    ASSERT_FALSE(labKey.isEmpty());
    changeOnPhone(run, labKey, QStringLiteral("+1 555 0199"), [&labKey](QMap<QString, QString> &fields) {
        fields.insert(labKey, QString());
        fields.insert(QStringLiteral("PHONELABEL") + labKey.mid(5), QStringLiteral("0"));
    });
    card = run.folder().readFile(file);
    QByteArrayList expected = linesExcept(beforeDelete, {"REV"});
    expected.removeIf([](const QByteArray &line) { return line.contains("itemtel1."); });
    EXPECT_EQ(linesExcept(card, {"REV"}), expected) << card.constData();
    EXPECT_EQ(khardRows(run, QStringLiteral("phone")),
              (QSet<QString>{QStringLiteral("+1 555 0101\tAda Byron"), QStringLiteral("+1 555 0150\tAda Byron")}));

    // A label changed on the phone changes the line's type alone, in the card's own case.
    const QString workKey = phoneKeyHolding(run, QStringLiteral("+1 555 0150"));
    ASSERT_FALSE(workKey.isEmpty());
    changeOnPhone(run, QStringLiteral("WORKPHONE"), QStringLiteral("+1 555 0150"),
                  [&workKey](QMap<QString, QString> &fields) {
                      fields.remove(QStringLiteral("WORKPHONE"));
                      fields.insert(QStringLiteral("HOMEPHONE"), QStringLiteral("+1 555 0150"));
                      fields.insert(QStringLiteral("PHONELABEL") + workKey.mid(5), QStringLiteral("1"));
                  });
    const QByteArray relabelled = run.folder().readFile(file);
    expected = linesExcept(card, {"REV"});
    for (QByteArray &line : expected)
        line.replace("TEL;TYPE=work:+1 555 0150", "TEL;TYPE=home:+1 555 0150");
    EXPECT_EQ(linesExcept(relabelled, {"REV"}), expected) << relabelled.constData();
    EXPECT_EQ(run.phoneContact(QStringLiteral("HOMEPHONE"), QStringLiteral("+1 555 0150")).has_value(), true);
}

// Cards that keep their categories in CATEGORIES alone, with no group cards, as khard writes them: the
// phone gets them as the contact's categories; a category the phone adds and one it removes change the
// card's CATEGORIES alone, with no group card made; and a fresh desktop paired with a phone holding the
// contact gets them.
TEST(ContactPatchSync, CategoriesWithoutGroupCardsTravelLikeGroups)
{
    ContactSyncRun run;
    const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:khard-ada\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\n"
                            "CATEGORIES:Friends,Chess club\r\nTEL;TYPE=cell:+44 20 7946 0000\r\n"
                            "REV:20240101T000000Z\r\nEND:VCARD\r\n";
    syncWithCard(run, QStringLiteral("khard-ada.vcf"), card);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<phonepeer::PhoneRecord> ada = run.phoneContact(QStringLiteral("NEWLNAME"), QStringLiteral("Lovelace"));
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->fields.value(QStringLiteral("CATEGORY")), QStringLiteral("Friends,Chess club,"));

    changeOnPhone(run, QStringLiteral("NEWLNAME"), QStringLiteral("Lovelace"), [](QMap<QString, QString> &fields) {
        fields.insert(QStringLiteral("CATEGORY"), QStringLiteral("Chess club,Maths,"));
    });
    const QByteArray changed = run.folder().readFile(QStringLiteral("khard-ada.vcf"));
    EXPECT_EQ(lineOf(changed, "CATEGORIES"), QByteArray("CATEGORIES:Chess club,Maths"));
    EXPECT_EQ(linesExcept(changed, {"REV", "CATEGORIES"}), linesExcept(card, {"REV", "CATEGORIES"}));
    EXPECT_EQ(run.folder().cardFiles(), QStringList{QStringLiteral("khard-ada.vcf")});
    const hmsync::SyncOutcome quiet = run.sync();
    ASSERT_TRUE(quiet.isSuccess) << describe(quiet).toStdString();
    EXPECT_EQ(run.folder().readFile(QStringLiteral("khard-ada.vcf")), changed);

    ContactSyncRun fresh;
    ada = run.phoneContact(QStringLiteral("NEWLNAME"), QStringLiteral("Lovelace"));
    ASSERT_TRUE(ada);
    fresh.peer().addPhoneRecord(Conduit::Contacts, ada->fields);
    const hmsync::SyncOutcome freshSync = fresh.sync();
    ASSERT_TRUE(freshSync.isSuccess) << describe(freshSync).toStdString();
    const QString file = fresh.fileHolding("Lovelace");
    ASSERT_FALSE(file.isEmpty());
    QList<QByteArray> names = lineOf(fresh.folder().readFile(file), "CATEGORIES").mid(11).split(',');
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (QList<QByteArray>{"Chess club", "Maths"}));
}

// Addresses whose street the phone's three lines cannot hold as the card does (four lines, an empty line
// at the end, an empty second line with no third): a phone edit of the note leaves them as they were.
TEST(ContactPatchSync, StreetsThePhoneHoldsShorterSurviveAnEditOfAnotherField)
{
    ContactSyncRun run;
    const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:streets\r\nN:Curie;Marie;;;\r\nFN:Marie Curie\r\n"
                            "ADR;TYPE=work:PO Box 7;Wing B;Institut\\nRue Pierre 11\\nAile 3\\nBureau 12;Paris;;75005;"
                            "France\r\nADR;TYPE=home:;;36 Quai de B\u00e9thune\\n;Paris;;75004;France\r\n"
                            "item1.ADR:;;Lab\\n\\n;Sceaux;;92330;France\r\nitem1.X-ABLabel:Lab\r\n"
                            "NOTE:Physicist\r\nREV:20240101T000000Z\r\nEND:VCARD\r\n";
    syncWithCard(run, QStringLiteral("streets.vcf"), card);
    ASSERT_FALSE(HasFatalFailure());
    editOnPhone(run, QStringLiteral("NOTE"), QStringLiteral("Physicist"), QStringLiteral("Physicist, chemist"));
    const QByteArray changed = run.folder().readFile(QStringLiteral("streets.vcf"));
    EXPECT_EQ(lineOf(changed, "NOTE"), QByteArray("NOTE:Physicist\\, chemist"));
    EXPECT_EQ(linesExcept(changed, {"REV", "NOTE"}), linesExcept(card, {"REV", "NOTE"})) << changed.constData();
}

// A card with every field the phone carries filled (texts with line breaks, ";", ",", "\", quotes and
// non-ASCII; phones, e-mails, addresses, a birthday, categories without group cards) goes to a phone that
// lists the desktop's writes and comes back five times, its note edited on the phone in between: after
// every trip the card is its first form but for the note and REV, and the phone's record its first form
// but for the note.
TEST(ContactPatchSync, AFullCardComesBackAsItWentFiveTimes)
{
    ContactSyncRun run;
    phonepeer::ListReadings readings;
    readings.listsOwnWrites = true;
    run.peer().setListReadings(readings);
    const QByteArray card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:full-card\r\nN:M\u00fcller-L\u00fcdenscheidt;J\u00fcrgen \"Jo\";;Dr.;Jr.\r\n"
        "FN:Dr. J\u00fcrgen M\u00fcller-L\u00fcdenscheidt Jr.\r\nNICKNAME:Jo\\, the \\\\ one\r\n"
        "ORG:Acme\\; Sons;R&D \u65e5\u672c\r\nTITLE:Head \"of\" things\r\nBDAY:1975-03-17\r\n"
        "TEL;TYPE=cell:+49 170 1234567\r\nTEL;TYPE=home:+49 30 1234567\r\nTEL;TYPE=work:+49 30 7654321\r\n"
        "EMAIL;TYPE=home:jo@home.example\r\nEMAIL;TYPE=work:j.mueller@acme.example\r\n"
        "ADR;TYPE=work:;;Hauptstra\u00dfe 1\\nHof 2;Berlin;BE;10115;Germany\r\n"
        "ADR;TYPE=home:;;Am See 5;Potsdam;BB;14467;Germany\r\nURL:https://example.org/~jo?a=1&b=2\r\n"
        "CATEGORIES:Friends,Chess club\r\nNOTE:First line\\nSecond\\; with \"quotes\"\\, commas \\\\ \u00e9t\u00e9\r\n"
        "REV:20240101T000000Z\r\nEND:VCARD\r\n";
    syncWithCard(run, QStringLiteral("full-card.vcf"), card);
    ASSERT_FALSE(HasFatalFailure());
    const QList<phonepeer::PhoneRecord> records = run.peer().records(Conduit::Contacts);
    ASSERT_EQ(records.size(), 1);
    QMap<QString, QString> firstOnPhone = records.first().fields;
    firstOnPhone.remove(QStringLiteral("NOTE"));
    // The phone stamps its own edits.
    firstOnPhone.remove(QStringLiteral("LASTMODIFIED"));
    QString note = records.first().fields.value(QStringLiteral("NOTE"));
    for (int trip = 1; trip <= 5; ++trip) {
        SCOPED_TRACE(trip);
        const QString edited = QStringLiteral("Trip %1: \"x\"; y, z \\ \u00fc\nend").arg(trip);
        editOnPhone(run, QStringLiteral("NOTE"), note, edited);
        ASSERT_FALSE(HasFatalFailure());
        note = edited;
        const QByteArray now = run.folder().readFile(QStringLiteral("full-card.vcf"));
        EXPECT_EQ(linesExcept(now, {"REV", "NOTE"}), linesExcept(card, {"REV", "NOTE"})) << now.constData();
        const hmsync::SyncOutcome quiet = run.sync();
        ASSERT_TRUE(quiet.isSuccess) << describe(quiet).toStdString();
        EXPECT_EQ(run.folder().readFile(QStringLiteral("full-card.vcf")), now) << "changed by a quiet sync";
        const QList<phonepeer::PhoneRecord> back = run.peer().records(Conduit::Contacts);
        ASSERT_EQ(back.size(), 1);
        QMap<QString, QString> fields = back.first().fields;
        EXPECT_EQ(fields.take(QStringLiteral("NOTE")), edited);
        fields.remove(QStringLiteral("LASTMODIFIED"));
        EXPECT_EQ(fields, firstOnPhone);
    }
    EXPECT_EQ(run.folder().cardFiles(), QStringList{QStringLiteral("full-card.vcf")});
}
