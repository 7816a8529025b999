/*
 * Runs a Prosody XMPP server as a child process for the tests. The constructor makes test
 * certificates in a temporary folder, picks a port and writes a Lua configuration there, keeping
 * any failure in m_error. start launches prosody with that configuration and polls the port with
 * plain TCP connects until it answers or the process ends. stop sends SIGTERM and falls back to
 * kill, which sends SIGKILL and waits without limit. The destructor kills the process and prints
 * Prosody's log when the current test has failed.
 */
#include "ProsodyServer.h"

#include "LoopbackPorts.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

namespace {

// A fresh socket per call, closed whatever the outcome, so polling every 20 ms leaves no
// descriptors behind.
bool acceptsConnections(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool isOpen = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return isOpen;
}

// Backslashes are doubled before quotes are escaped, so the backslash added before a quote is not
// doubled again: a"b\c becomes "a\"b\\c".
QString luaString(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

ProsodyServer::ProsodyServer(const peertls::CertificateOptions &certificate)
{
    peertls::CertificateFiles files;
    QString reason;
    // On failure the object stays not ready: m_port and m_configFile are left unset, and start
    // returns false without launching anything.
    if (!peertls::makeTestCertificates(m_folder.path(), certificate, files, reason)) {
        m_error = QStringLiteral("no test certificates: ") + reason;
        return;
    }
    m_caFile = files.caFile;
    // The port is chosen once here, so restart brings the server back on the port the tests
    // already know.
    m_port = looptest::probeTcpPort();
    if (!writeConfiguration(files.certFile, files.keyFile))
        m_error = QStringLiteral("cannot write the configuration");
}

ProsodyServer::~ProsodyServer()
{
    kill();
    // HasFailure looks at the test running when the server is destroyed, so the log appears only
    // for a failing test that owned it.
    if (::testing::Test::HasFailure())
        std::cerr << "---- Prosody's log ----\n" << logText().toStdString() << "---- end of Prosody's log ----\n";
}

bool ProsodyServer::writeConfiguration(const QString &certFile, const QString &keyFile)
{
    const QString folder = m_folder.path();
    QFile::setPermissions(keyFile, QFile::ReadOwner | QFile::WriteOwner);
    // Placeholders fill in three passes, each arg taking the lowest numbers left: %1 to %3 the
    // pid, data and certificate paths, %4 the port, %5 to %7 the log, key and certificate; every
    // path goes through luaString so a quote in it keeps the Lua valid.
    const QString text =
        QStringLiteral("run_as_root = true\n"
                       "pidfile = %1\n"
                       "data_path = %2\n"
                       "certificates = %3\n"
                       "interfaces = { \"127.0.0.1\" }\n"
                       "c2s_ports = { %4 }\n"
                       "s2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\nc2s_direct_tls_ports = { }\n"
                       "log = { { levels = { min = \"debug\" }, to = \"file\", filename = %5 } }\n"
                       "modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"disco\"; \"register\"; \"ping\" }\n"
                       "modules_disabled = { \"s2s\"; \"offline\"; \"c2s_direct_tls\" }\n"
                       "c2s_require_encryption = true\n"
                       "allow_registration = true\n"
                       "conflict_resolve = \"kick_new\"\n"
                       "authentication = \"internal_hashed\"\n"
                       "VirtualHost \"localhost\"\n"
                       "    ssl = { key = %6; certificate = %7 }\n")
            .arg(luaString(folder + QStringLiteral("/prosody.pid")), luaString(folder + QStringLiteral("/data")),
                 luaString(folder))
            .arg(m_port)
            .arg(luaString(folder + QStringLiteral("/prosody.log")), luaString(keyFile), luaString(certFile));
    m_configFile = folder + QStringLiteral("/prosody.cfg.lua");
    QFile config(m_configFile);
    // Short-circuits on the first failing step, and counts as written only when every byte of the
    // UTF-8 text went out.
    return m_folder.isValid() && QDir().mkpath(folder + QStringLiteral("/data")) && config.open(QIODevice::WriteOnly) &&
           config.write(text.toUtf8()) == text.toUtf8().size();
}

bool ProsodyServer::start()
{
    // Not ready answers false; already running answers true without starting a second process.
    if (!isReady() || isRunning())
        return isRunning();
    looptest::ChildProcess::Options options;
    options.outputFile = m_folder.filePath(QStringLiteral("prosody.out"));
    return m_process.start(QStringLiteral("prosody"), {QStringLiteral("--config"), m_configFile, QStringLiteral("-F")},
                           options) &&
           waitUntilListening(15000);
}

bool ProsodyServer::waitUntilListening(int timeoutMs)
{
    // At most 15000 / 20 = 750 tries from start; a process that exits, say on a bad configuration,
    // ends the wait at once.
    for (int waited = 0; waited < timeoutMs && isRunning(); waited += 20) {
        if (acceptsConnections(m_port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

void ProsodyServer::stop()
{
    if (!isRunning())
        return;
    // Allows 10 s for an orderly shutdown before SIGKILL.
    m_process.signal(SIGTERM);
    if (!m_process.waitForFinished(10000))
        kill();
}

void ProsodyServer::kill()
{
    if (!m_process.isRunning())
        return;
    m_process.signal(SIGKILL);
    // SIGKILL cannot be caught, so the unlimited wait ends.
    m_process.waitForFinished(-1);
}

bool ProsodyServer::restart()
{
    // stop returns once the old process has ended, so start launches a new one instead of
    // answering true for the old.
    stop();
    return start();
}

bool ProsodyServer::createAccount(const QString &user, const QString &password)
{
    // Registers the account on the "localhost" VirtualHost through the same configuration file;
    // true only on exit code 0.
    return looptest::ChildProcess::run(QStringLiteral("prosodyctl"),
                                       {QStringLiteral("--config"), m_configFile, QStringLiteral("register"), user,
                                        QStringLiteral("localhost"), password}) == 0;
}

QString ProsodyServer::logText() const
{
    QFile log(m_folder.filePath(QStringLiteral("prosody.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // At most the first 256 KiB is read, which keeps a long debug log bounded in the test output;
    // a missing log gives an empty string.
    return QString::fromUtf8(log.read(256 * 1024));
}
