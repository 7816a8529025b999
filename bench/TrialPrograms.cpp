/*
 * Starts the phone peer and the sync driver as child processes, stops them, and asks a running
 * peer how many update requests it received. The peer picks its own port and announces it in its
 * first output line, which startPhonePeer parses into the caller's port for the driver and for
 * phoneUpdateRequests.
 */
#include "TrialPrograms.h"

#include <QProcessEnvironment>

#include <httplib.h>
#include <QRegularExpression>

namespace trialprograms {

std::unique_ptr<QProcess> startPhonePeer(const QString &dataFile, bool listsOwnWrites, int &port)
{
    auto peer = std::make_unique<QProcess>();
    // Port 0 lets the peer choose a free port.
    QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), dataFile};
    if (listsOwnWrites)
        arguments.append(QStringLiteral("--list-own-writes"));
    peer->start(QStringLiteral(HM_PHONE_PEER_PATH), arguments);
    // Waits up to 30 s for the first line. A line ending in ":41234" sets port to 41234; no match
    // sets 0, and nullptr is returned.
    if (!peer->waitForStarted() || !peer->waitForReadyRead(30000))
        return nullptr;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral(":(\\d+)")).match(QString::fromLatin1(peer->readLine()));
    port = match.hasMatch() ? match.captured(1).toInt() : 0;
    return port != 0 ? std::move(peer) : nullptr;
}

int phoneUpdateRequests(int port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    const httplib::Result reply = client.Get("/peer_requests");
    if (!reply || reply->status != 200)
        return -1;
    // Counts the body lines exactly equal to "/hmx_update".
    return int(QString::fromStdString(reply->body).split(u'\n').count(QStringLiteral("/hmx_update")));
}

void stopProgram(std::unique_ptr<QProcess> &program)
{
    if (!program)
        return;
    program->terminate();
    if (!program->waitForFinished(10000)) {
        program->kill();
        program->waitForFinished();
    }
    program.reset();
}

std::unique_ptr<QProcess> startSyncDriver(const QString &home, const QString &zone, bool verbose,
                                          const QStringList &arguments)
{
    auto driver = std::make_unique<QProcess>();
    // HOME, the XDG folders and TZ point at the trial's home and zone, so each run's profile stays
    // inside that home and its times use the zone.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    environment.insert(QStringLiteral("TZ"), zone);
    if (verbose)
        environment.insert(QStringLiteral("HM_SYNC_LOG_LEVEL"), QStringLiteral("info"));
    driver->setProcessEnvironment(environment);
    driver->setProcessChannelMode(QProcess::MergedChannels);
    // Returns without waiting for the start, so callers do their own waiting.
    driver->start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    return driver;
}

} // namespace trialprograms
