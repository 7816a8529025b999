#pragma once

#include "TrialPrograms.h"
#include "TrialRecords.h"

#include <QHash>
#include <QRandomGenerator>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// Kill trials of first syncs: each trial is a new home whose phone (listing the desktop's writes as
// its own changes) and desktop folders hold records of their own, in a time zone east or west of UTC
// (or UTC), and a first sync that the driver or the phone is killed in at a random moment. A clean
// sync follows, then two more that must write nothing on either side (no desktop file's bytes or time,
// no update sent to the phone); then every record must exist once on each side with the content a
// first sync never killed leaves there (a control run of each zone, made first). Runs on the main thread of the kill_trials program.
class FirstSyncTrials final
{
public:
    // Besides the kill trials' counts: records whose content a trial changed, and syncs with nothing
    // new that wrote something.
    struct Counts : trialprograms::KillCounts
    {
        int changed = 0;
        int rewritten = 0;
    };

    FirstSyncTrials(quint32 seed, int records, QString logFolder);
    ~FirstSyncTrials();

    // The control runs, one a zone; false, after telling why, when one failed or left a fault.
    bool runControls();
    void runTrial(bool killPhone);
    const Counts &counts() const { return m_counts; }

private:
    struct Home;
    struct Expected
    {
        QHash<QString, trialrecords::Content> desktop[trialrecords::kConduitCount];
        QHash<QString, trialrecords::Content> phone[trialrecords::kConduitCount];
        qint64 firstSyncMs = 0;
    };

    QString zoneOf(int trial) const;
    std::unique_ptr<Home> prepareHome(const QString &zone);
    bool syncToEnd(Home &home, const char *run);
    bool killFirstSync(Home &home, bool killPhone, qint64 moment);
    void keepControlContents(Home &home, Expected &expected, QStringList &faults) const;
    trialrecords::Faults faultsOf(Home &home, const Expected &expected) const;
    bool writesNothing(Home &home, QString &written);
    void tell(Home &home, const QString &faults);

    QRandomGenerator m_random;
    int m_records;
    QString m_logFolder;
    QHash<QString, Expected> m_expected; // by zone
    Counts m_counts;
};
