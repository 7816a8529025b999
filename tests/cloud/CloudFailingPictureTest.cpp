// The whole cloud road with one contact picture the cloud never hands over (an HTTP 500 at every try,
// or a picture past the 16 MiB cap): a first sync both ways, a sync with nothing new, edits and
// deletions on both sides, and a sync with nothing new again. Each run tries the picture a few times,
// leaves it out, names it and does not end complete; every record and conduit syncs all the same; once
// the cloud hands it over, the next sync fetches it and ends complete. (The desktop stores take no
// cloud pictures; CloudOutlookPhotos sees such a picture land on its Outlook contact.)

#include "CloudDriverSupport.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

namespace {

constexpr char kPictured[] = "web-pictured";

// The tries of the picture the cloud received since the last clear.
qsizetype pictureTries(const PeerProcess &peer)
{
    qsizetype tries = 0;
    for (const QJsonObject &request : peer.requests())
        tries += request.value("path") == QLatin1String("/v1/get_photo.php") &&
                 request.value("body").toString().contains(QLatin1String(kPictured));
    return tries;
}

class CloudFailingPicture : public ::testing::TestWithParam<const char *>
{
protected:
    // A run that leaves the picture out: everything else synced, the picture named, tried three times.
    DriverRun runLeavingThePictureOut(Desktop &desktop, const char *what)
    {
        m_peer.control("/peer/clear-requests");
        const DriverRun run = runDriver(desktop, m_peer);
        EXPECT_NE(run.exitCode, 0) << what << "\n" << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(
            QStringLiteral("Quillnest did not hand over the pictures of 1 contacts (%1)").arg(QLatin1String(kPictured))))
            << what << "\n"
            << run.output.toStdString();
        EXPECT_FALSE(run.output.contains(QStringLiteral("Sync Complete"))) << what;
        EXPECT_EQ(pictureTries(m_peer), 3) << what;
        return run;
    }
    void expectSameOnBothSides(const Desktop &desktop, const QStringList &contacts, const QStringList &events,
                               const QStringList &tasks)
    {
        EXPECT_EQ(desktop.contactNames(), contacts);
        EXPECT_EQ(m_peer.liveNames(QStringLiteral("Contacts")), contacts);
        EXPECT_EQ(desktop.eventNames(), events);
        EXPECT_EQ(m_peer.liveNames(QStringLiteral("Calendar")), events);
        EXPECT_EQ(desktop.taskNames(), tasks);
        EXPECT_EQ(m_peer.liveNames(QStringLiteral("Tasks")), tasks);
    }
    QString cloudId(const QString &table, const QString &field, const QString &value) const
    {
        for (const QJsonObject &record : m_peer.records(table)) {
            if (record.value(field).toString() == value)
                return record.value("Id").toString();
        }
        return {};
    }

    QTemporaryDir m_folder;
    PeerProcess m_peer{m_folder.path()};
};

// The file of a shared library this test process has mapped, found by the start of its name.
QString mappedLibrary(const QString &namePrefix)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromUtf8(line.mid(line.indexOf('/')));
        if (line.contains('/') && QFileInfo(path).fileName().startsWith(namePrefix))
            return path;
    }
    return {};
}

} // namespace

TEST_P(CloudFailingPicture, LeavesItOutNamesItAndFetchesItOnceItComes)
{
    ASSERT_GT(m_peer.httpsPort, 0);
    Desktop desktop(true);
    ASSERT_EQ(runDriver(desktop, m_peer, {QStringLiteral("--sample-records"), QStringLiteral("2"), QStringLiteral("--no-sync")})
                  .exitCode,
              0);
    m_peer.putRecords(QStringLiteral("Contacts"),
                      {QJsonObject{{"Id", kPictured}, {"First", "Web"}, {"Last", "Pictured"}},
                       QJsonObject{{"Id", "web-plain"}, {"First", "Web"}, {"Last", "Plain"}}});
    m_peer.control("/peer/photo", QJsonObject{{"Username", "u@x.com"}, {"Id", kPictured},
                                              {"Photo", QString::fromLatin1(jpegPicture(8, 8, Qt::darkGreen).toBase64())}});
    m_peer.control("/peer/failing-photo", QJsonObject{{"Id", kPictured}, {"kind", GetParam()}});
    testsupport::waitIntoTheNextSecond(); // card stamps are whole seconds

    // The first sync both ways, then one with nothing new: every record on both sides, the picture out.
    runLeavingThePictureOut(desktop, "first sync");
    QStringList contacts{"Desk Contact 1", "Desk Contact 2", "Web Pictured", "Web Plain"};
    QStringList events{"Desktop meeting 1", "Desktop meeting 2"};
    QStringList tasks{"Desktop task 1", "Desktop task 2"};
    expectSameOnBothSides(desktop, contacts, events, tasks);
    const qsizetype requestsBefore = m_peer.requestPaths().size();
    runLeavingThePictureOut(desktop, "nothing new");
    EXPECT_FALSE(m_peer.requestPaths().mid(requestsBefore).contains(QStringLiteral("/v1/update.php")));
    expectSameOnBothSides(desktop, contacts, events, tasks);

    // Edits and deletions on both sides.
    testsupport::waitIntoTheNextSecond();
    ASSERT_TRUE(replaceLine(desktop.contactFile("Desk Contact 1"), "FN:", "FN:Desk Contact 1 edited"));
    ASSERT_TRUE(replaceLine(desktop.contactFile("Desk Contact 1 edited"), "N:", "N:Contact 1 edited;Desk;;;"));
    ASSERT_TRUE(replaceLine(desktop.contactFile("Desk Contact 1 edited"), "REV:",
                            "REV:" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1()));
    ASSERT_TRUE(QFile::remove(desktop.eventFile("Desktop meeting 1")));
    m_peer.putRecords(QStringLiteral("Contacts"), {QJsonObject{{"Id", "web-plain"}, {"First", "Web"}, {"Last", "Plain edited"}}});
    m_peer.control("/peer/delete-record", QJsonObject{{"Username", "u@x.com"}, {"Table", "Tasks"},
                                                      {"Id", cloudId("Tasks", "Subject", "Desktop task 2")}});
    runLeavingThePictureOut(desktop, "edits and deletions");
    contacts = QStringList{"Desk Contact 1 edited", "Desk Contact 2", "Web Pictured", "Web Plain edited"};
    events = QStringList{"Desktop meeting 2"};
    tasks = QStringList{"Desktop task 1"};
    expectSameOnBothSides(desktop, contacts, events, tasks);

    // The cloud hands the picture over again: the next sync, with nothing else new, fetches it and ends
    // complete; the one after asks for it no more.
    m_peer.control("/peer/failing-photo", QJsonObject{{"Id", kPictured}, {"kind", ""}});
    m_peer.control("/peer/clear-requests");
    const DriverRun fetched = runDriver(desktop, m_peer);
    EXPECT_EQ(fetched.exitCode, 0) << fetched.output.toStdString();
    EXPECT_TRUE(fetched.output.contains(QStringLiteral("Sync Complete"))) << fetched.output.toStdString();
    EXPECT_EQ(pictureTries(m_peer), 1);
    expectSameOnBothSides(desktop, contacts, events, tasks);
    m_peer.control("/peer/clear-requests");
    const DriverRun settled = runDriver(desktop, m_peer);
    EXPECT_EQ(settled.exitCode, 0) << settled.output.toStdString();
    EXPECT_EQ(pictureTries(m_peer), 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, CloudFailingPicture, ::testing::Values("html-500", "oversize"),
                         [](const auto &info) { return std::string(info.param) == "oversize" ? "Oversize" : "Html500"; });

// A picture library that cannot be loaded is no fault of a picture: the run converts none, names the
// library, does not end complete, and leaves the picture to the next run, which fetches it once the
// library loads. Each row puts a broken library first on the driver's library path.
TEST(CloudPictureLibraries, AMissingLibraryIsNamedAndThePictureFetchedOnceItLoads)
{
    struct Row
    {
        const char *name;
        const char *library;
        bool isElf;
    };
    const Row rows[] = {{"jpeg library that is no library", "libjpeg.so.62", false},
                        {"png library without its functions", "libpng16.so.16", true}};
    const QString otherLibrary = mappedLibrary(QStringLiteral("libz.so"));
    ASSERT_FALSE(otherLibrary.isEmpty());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        PeerProcess peer(folder.path());
        ASSERT_GT(peer.httpsPort, 0);
        Desktop desktop;
        const QString broken = QDir(folder.path()).filePath(QStringLiteral("libraries"));
        ASSERT_TRUE(QDir().mkpath(broken));
        const QString brokenFile = QDir(broken).filePath(QLatin1String(row.library));
        if (row.isElf) {
            ASSERT_TRUE(QFile::copy(otherLibrary, brokenFile));
        } else {
            QFile file(brokenFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("this is no shared library\n");
        }
        peer.putRecords(QStringLiteral("Contacts"),
                        {QJsonObject{{"Id", kPictured}, {"First", "Web"}, {"Last", "Pictured"}}});
        peer.control("/peer/photo",
                     QJsonObject{{"Username", "u@x.com"},
                                 {"Id", kPictured},
                                 {"Photo", QString::fromLatin1(jpegPicture(8, 8, Qt::darkGreen).toBase64())}});

        const DriverRun failed =
            runDriver(desktop, peer, {}, std::nullopt, {QStringLiteral("LD_LIBRARY_PATH=") + broken});
        EXPECT_NE(failed.exitCode, 0) << failed.output.toStdString();
        EXPECT_TRUE(
            failed.output.contains(QStringLiteral("Contact pictures cannot be converted: the picture library %1")
                                       .arg(QLatin1String(row.library))))
            << failed.output.toStdString();
        EXPECT_FALSE(failed.output.contains(QStringLiteral("Sync Complete"))) << failed.output.toStdString();
        EXPECT_EQ(desktop.contactNames(), QStringList{"Web Pictured"});

        peer.control("/peer/clear-requests");
        const DriverRun fetched = runDriver(desktop, peer);
        EXPECT_EQ(fetched.exitCode, 0) << fetched.output.toStdString();
        EXPECT_TRUE(fetched.output.contains(QStringLiteral("Sync Complete"))) << fetched.output.toStdString();
        EXPECT_EQ(pictureTries(peer), 1);
        EXPECT_EQ(desktop.contactNames(), QStringList{"Web Pictured"});
        EXPECT_EQ(peer.liveNames(QStringLiteral("Contacts")), QStringList{"Web Pictured"});
    }
}
