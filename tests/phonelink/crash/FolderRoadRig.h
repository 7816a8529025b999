#pragma once

#include "PhonePeer.h"
#include "TrialRecords.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMap>
#include <QProcess>

#include <functional>
#include <QTemporaryDir>

#include <memory>

// The phone road over the desktop's folder stores, run by the sync driver program: a new home whose
// phone (a peer in this process, keeping its records in a file and listing the desktop's writes as its
// own changes) and desktop folders hold kRecords records of each conduit (TrialRecords.h), and a profile
// made, in a time zone. Main thread only.
class FolderRoadRig final
{
public:
    static constexpr int kRecords = 6;

    explicit FolderRoadRig(const char *zone);
    ~FolderRoadRig();

    phonepeer::PhonePeer &peer() { return *m_peer; }
    // Runs the driver until it kills itself at the step (HM_SYNC_KILL_AT); answers whether it did.
    bool runToKillPoint(const QString &killPoint) const;
    // Runs a sync to its end: success when it ends in "Sync Complete".
    ::testing::AssertionResult run() const;
    // Runs a sync held at the step (HM_SYNC_PAUSE_AT, "<step>:<n>") while the change is made: success
    // when it reached the step and then ended in "Sync Complete".
    ::testing::AssertionResult runChangingAt(const QString &pausePoint, const std::function<void()> &change) const;

    // The contacts' folder (conduit 0), or the calendars' (the others).
    QString folder(int conduit) const;
    QList<trialrecords::Content> phoneContents(int conduit) const;
    // The phone's records with every field, by conduit letter and id.
    QMap<QString, QMap<QString, QString>> phoneRecords() const;
    // How many update requests the phone was sent.
    qsizetype phoneUpdates() const;
    // The driver's runs take a folder's state as settled once its newest change is that old
    // (HM_SYNC_SETTLED_MS), and keep their log files; its own margin, and no log files, when not set.
    void setSettledMarginMs(int milliseconds) { m_settledMarginMs = milliseconds; }
    // The driver's later runs take place in this time zone, as after the user moved.
    void setZone(const char *zone) { m_zone = QString::fromLatin1(zone); }
    // The driver's clock runs that many seconds ahead of the system's (HM_SYNC_CLOCK_AHEAD_S).
    void setClockAheadSeconds(qint64 seconds) { m_clockAheadSeconds = seconds; }
    // What the driver printed in the last run that ended.
    const QByteArray &lastRunOutput() const { return m_lastRunOutput; }
    // How many lines of the driver's logs so far hold the text.
    qsizetype logLinesHolding(const QString &text) const;
    // The path of the file of the data folder whose name ends so ("_A.idgraph"); empty when none.
    QString dataFile(const QString &nameEnd) const;

private:
    ::testing::AssertionResult finishRun(QProcess &driver) const;
    void keepRunOutput(const QByteArray &output) const;
    QStringList arguments() const;
    QString environment() const;

    QString m_zone;
    QTemporaryDir m_home;
    int m_settledMarginMs = -1;
    qint64 m_clockAheadSeconds = 0;
    std::unique_ptr<phonepeer::PhonePeer> m_peer;
    mutable QByteArray m_lastRunOutput;
};

// The records both sides start with, every one on each side with the content its side made it with.
QHash<QString, trialrecords::Content> seededContents(int conduit);
// Each side holds every record of the expected ones once with its content, and no other.
void expectContents(const FolderRoadRig &rig, int conduit, const QHash<QString, trialrecords::Content> &expected);
// Whether a sync may send the phone records as they are. A desktop item changed in the second the last
// sync began in counts as changed since (its stamp holds whole seconds): while syncs follow each other
// within that second, it goes again, unchanged.
enum class UnchangedResends { Refused, AllowedWithinTheEditsSecond };
// One more sync writes no desktop file (bytes and modification times), changes no phone record, and
// sends the phone nothing unless allowed.
void expectASyncWithNothingNewWritesNothing(const FolderRoadRig &rig,
                                            UnchangedResends resends = UnchangedResends::Refused);
// Another program's edit in place of an item file: the first letter of the property's value (such as
// "NOTE:") turned to the other case and, unless stampProperty is empty, the stamp property's value set
// to now (and so many seconds later), the size and the file's time as they were.
void editInPlaceKeepingSizeAndTime(const QString &path, const QByteArray &property, const QByteArray &stampProperty,
                                   int laterSeconds = 0);
