/*
 * Builds the two-sided world for the contact sync tests: a temporary root with a simulated Outlook
 * program and a Google peer program, plus JSON and Atom builders for seeding them. A test makes a
 * ContactSync, seeds Outlook and adds Google entries, and calls makeProfile before any sync. It
 * then drives the sync program through run or sync and reads both sides back by dumping their
 * stores. The Outlook home is shared state: it is where the tokens go, where the profile lives,
 * and what the driver's environment is built from.
 */
#pragma once

// The fixture of the Google contact syncs end to end: the sync driver as a program between the
// simulated Outlook and the Google peer, both programs of their own, with the helpers that seed and
// read both sides.
#include "GooglePeerProcess.h"
#include "OutlookPeerProcess.h"

#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "support/TestSupport.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

// The seed always has the four standard folders and one category, "Work", with id 5. A contact in
// folder 1 lands in the address book, and a contact whose categories are {5} is filed under
// "Work".
inline QJsonObject outlookSeed(const QJsonArray &contacts)
{
    auto folder = [](int id, const char *kind, const char *name) {
        return QJsonObject{{"id", id}, {"kind", QLatin1String(kind)}, {"name", QLatin1String(name)}};
    };
    return {{"folders", QJsonArray{folder(1, "address book", "Address Book"), folder(2, "calendar", "Calendar"),
                                   folder(3, "task folder", "Tasks"), folder(4, "note folder", "Notes")}},
            {"categories", QJsonArray{QJsonObject{{"id", 5}, {"name", "Work"}, {"color", QJsonArray{65535, 0, 0}}}}},
            {"contacts", contacts}};
}

inline QJsonObject simpleOutlookContact(int id, const QString &first, const QString &last)
{
    return {{"id", id},          {"folder", 1},     {"created", "2026-01-01T00:00:00Z"},
            {"modified", "2026-01-02T00:00:00Z"}, {"firstName", first}, {"lastName", last},
            {"emails", QJsonArray{QJsonObject{{"kind", "work"}, {"address", last.toLower() + "@o.example"}}}}};
}

// An entry as a person's client would send it to Google, with a work address.
inline QByteArray googleEntry(const QString &given, const QString &family, const QString &extra = {})
{
    return googleContactEntry(
        given, family,
        QStringLiteral("<gd:email rel='http://schemas.google.com/g/2005#work' address='%1@g.example'/>%2")
            .arg(family.toLower(), extra));
}

using DriverRun = GoogleDriverRun;

class ContactSync
{
public:
    // Outlook starts first because its home is needed by writeTokens and by every later run. The
    // Google peer keeps its store in the "google" subdirectory of the same root.
    ContactSync()
    {
        OutlookPeerProcess::Options options;
        options.folder = m_root.path();
        m_outlook = std::make_unique<OutlookPeerProcess>(options);
        EXPECT_TRUE(m_outlook->isReady());
        m_google = std::make_unique<GooglePeerProcess>(m_root.filePath("google"), QStringLiteral(HM_GOOGLE_PEER_PATH));
        EXPECT_GT(m_google->port, 0);
        // Puts the token store under the shared home before any driver run.
        writeTokens(home(), "1//rt");
    }
    QString home() const { return m_outlook->home(); }
    OutlookPeerProcess &outlook() { return *m_outlook; }
    GooglePeerProcess &google() { return *m_google; }

    // Makes the profile (two-way contacts, deletions both ways) without syncing.
    void makeProfile(const std::function<void(HMProfile &)> &edit = {})
    {
        // A --no-sync run lets the driver create the profile, and it must exit 0 before there is
        // anything to load.
        ASSERT_EQ(run({"--no-sync"}).exitCode, 0);
        // XDG_DATA_HOME points at home/data only for this scope, so this process loads and saves
        // the profile the driver made; savedDataHome holds the earlier value.
        const testsupport::SavedEnvironment savedDataHome({"XDG_DATA_HOME"});
        qputenv("XDG_DATA_HOME", (home() + "/data").toLocal8Bit());
        HMProfileManager manager;
        const auto profiles = manager.loadProfiles();
        ASSERT_TRUE(profiles && !profiles->isEmpty());
        // Only the first loaded profile is changed. The edit runs after contact sync is enabled,
        // so it can change any setting on top of that.
        HMProfile &profile = *profiles->first();
        profile.setContactSyncEnabled(true);
        if (edit)
            edit(profile);
        ASSERT_TRUE(manager.saveProfile(profile));
    }
    // The driver started, not waited for.
    void start(QProcess &driver, const QStringList &more = {}, const QMap<QString, QString> &extra = {})
    {
        // Every run uses the UTC time zone, the fixed account kEmail and the same time limit that
        // run waits for.
        startGoogleDriver(driver, googleRunEnvironment(home(), m_outlook->runtimeDir(), *m_google, "UTC"), home(), kEmail,
                          kTimeLimitSeconds, more, extra);
    }
    DriverRun run(const QStringList &more = {}, const QMap<QString, QString> &extra = {})
    {
        QProcess driver;
        start(driver, more, extra);
        return finishGoogleDriver(driver, kTimeLimitSeconds);
    }
    static constexpr int kTimeLimitSeconds = 120;
    bool sync()
    {
        return endedCleanly(runAfterOutlooksSecond([this] { return run(); }));
    }

    // Google's contacts that are not deleted, by id.
    qsizetype googleContactCount() const { return googleContacts().size(); }
    QJsonObject googleContacts() const
    {
        // The dump is fetched fresh on each call. If any key on the path accounts, kEmail,
        // contacts is missing, the result is empty, so the count is 0.
        const QJsonObject all = QJsonDocument::fromJson(m_google->control("/peer/dump"))
                                    .object()["accounts"].toObject()[kEmail].toObject()["contacts"].toObject();
        QJsonObject alive;
        for (auto it = all.begin(); it != all.end(); ++it) {
            // Deleted entries stay in the peer's store with a flag, so they are filtered out here.
            if (!it.value().toObject()["deleted"].toBool())
                alive.insert(it.key(), it.value());
        }
        return alive;
    }
    QJsonArray googleGroups() const
    {
        return QJsonDocument::fromJson(m_google->control("/peer/dump")).object()["accounts"].toObject()[kEmail].toObject()["groups"].toArray();
    }
    QJsonArray outlookContacts() const { return m_outlook->dump().value("contacts").toArray(); }
    QString googleUser(const char *action, const QString &id, const QByteArray &body) const
    {
        return m_google->userContact(action, id, body);
    }
    void googleSwitch(const QJsonObject &change) const { m_google->control("/peer/switch", change); }

    // Every name once in Outlook and once on Google; the names are the family names.
    void expectEveryContactOnceOnEachSide(const QStringList &names) const
    {
        QHash<QString, int> inOutlook;
        for (const QJsonValue &contact : outlookContacts())
            ++inOutlook[contact.toObject()["lastName"].toString()];
        QHash<QString, int> onGoogle;
        const QJsonObject google = googleContacts();
        for (auto it = google.begin(); it != google.end(); ++it) {
            const QString body = it.value().toObject()["body"].toString();
            // 15 is the length of "<gd:familyName>". For example,
            // "<gd:familyName>Googler</gd:familyName>" counts as "Googler".
            const qsizetype start = body.indexOf("<gd:familyName>") + 15;
            ++onGoogle[body.mid(start, body.indexOf("</gd:familyName>") - start)];
        }
        for (const QString &name : names) {
            EXPECT_EQ(inOutlook.value(name), 1) << "Outlook " << name.toStdString();
            EXPECT_EQ(onGoogle.value(name), 1) << "Google " << name.toStdString();
        }
        // The per-name checks catch duplicates. These size checks catch names that appear but are
        // not in the list.
        EXPECT_EQ(inOutlook.size(), names.size());
        EXPECT_EQ(onGoogle.size(), names.size());
    }

private:
    // Declared before the peers, so it is constructed first and destroyed last, after the
    // processes that use its directory.
    QTemporaryDir m_root;
    std::unique_ptr<OutlookPeerProcess> m_outlook;
    std::unique_ptr<GooglePeerProcess> m_google;
};
