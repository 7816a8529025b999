#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// The programs a kill trial runs: the phone peer (phone_peer) and the sync driver (hm_sync_once),
// each a child process of the trial, so that either can be killed with SIGKILL at any moment.
namespace trialprograms {

// What a run of kill trials counts: its trials, the kills that landed, the records lost, doubled,
// resurrected and back under a name they were renamed from, the syncs with nothing new that sent or
// wrote something, and the clean syncs that failed.
struct KillCounts
{
    int trials = 0;
    int driverKills = 0;
    int phoneKills = 0;
    int lost = 0;
    int doubled = 0;
    int resurrected = 0;
    int editsLost = 0;
    int rewritten = 0;
    int failedSyncs = 0;
};

// The phone peer on a free loopback port, keeping its records in the data file (and listing the
// desktop's writes as its own changes when asked); nullptr when it did not start or tell its port.
std::unique_ptr<QProcess> startPhonePeer(const QString &dataFile, bool listsOwnWrites, int &port);
// How many update requests the phone peer on the port was sent since it started; -1 when it cannot
// be asked.
int phoneUpdateRequests(int port);
// Ends a program (SIGTERM, then SIGKILL after ten seconds) and lets it go; nothing when there is none.
void stopProgram(std::unique_ptr<QProcess> &program);
// The sync driver with the arguments, its home, settings, data and logs under home, in the time
// zone; with verbose it tells what the sync did. Its output and errors are merged.
std::unique_ptr<QProcess> startSyncDriver(const QString &home, const QString &zone, bool verbose,
                                          const QStringList &arguments);

} // namespace trialprograms
