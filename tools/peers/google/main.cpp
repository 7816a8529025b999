// google_peer: Google's account services for tests, as a program. See README.md.
#include "GooglePeer.h"
#include "PeerProgram.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// The name that starts each line the program writes to the error stream.
constexpr char kProgram[] = "google_peer";

} // namespace

// Sets the peer up from the command line and starts it, then applies readings and the account,
// prints where to reach it and serves until terminated; each failure before serving returns
// through peertls::fail.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    peertls::addCommonOptions(parser, QStringLiteral("Google's account services for tests: HTTPS on 127.0.0.1."),
                              QStringLiteral("The state file (accounts, tokens, calendars)."),
                              QStringLiteral("A folder to make a test CA and a loopback certificate in."));
    parser.addOptions({
        {QStringLiteral("port"), QStringLiteral("The HTTPS port; default: a free one."), QStringLiteral("port"),
         QStringLiteral("0")},
        {QStringLiteral("account"), QStringLiteral("An account as email:refresh-token."), QStringLiteral("account")},
        {QStringLiteral("keep-connections"),
         QStringLiteral("Keeps connections open for further requests (default: one request a connection).")},
        {QStringLiteral("list-own-writes"),
         QStringLiteral("Listings since a date bring the client's own writes too, as Google's do (the default).")},
        {QStringLiteral("reading"),
         QStringLiteral("A lasting reading of an open wire detail: slash-token, compact-token, google-spaced-token, "
                        "prefixed-feed, page-size=N, still-list-dates (repeatable)."),
         QStringLiteral("name[=value]")},
        {QStringLiteral("hide-own-writes"),
         QStringLiteral("Listings since a date leave out records whose last change is the client's own write.")},
    });
    parser.process(application);

    googlepeer::Options options;
    options.stateFile = parser.value(QStringLiteral("state"));
    options.port = parser.value(QStringLiteral("port")).toInt();
    options.keepsConnections = parser.isSet(QStringLiteral("keep-connections"));
    // Own writes are listed unless --hide-own-writes is set; --list-own-writes leaves that default
    // as it is.
    options.listsOwnWrites = !parser.isSet(QStringLiteral("hide-own-writes"));
    peertls::CertificateFiles certificate;
    QString problem;
    if (!peertls::serverCertificateFromOptions(parser, certificate, problem))
        return peertls::fail(kProgram, problem);
    options.certFile = certificate.certFile;
    options.keyFile = certificate.keyFile;

    googlepeer::GooglePeer peer(options);
    QString error;
    if (!peer.start(error))
        return peertls::fail(kProgram, error);
    // Readings are set only once start has succeeded. Each one splits at its first '=':
    // "page-size=50" gives ("page-size", "50"), while a bare "still-list-dates" or "name=" gets
    // the value "1". An unknown name ends the program.
    for (const QString &reading : parser.values(QStringLiteral("reading"))) {
        const QString value = reading.section(QLatin1Char('='), 1);
        if (!peer.setReading(reading.section(QLatin1Char('='), 0, 0), value.isEmpty() ? QStringLiteral("1") : value))
            return peertls::fail(kProgram, QStringLiteral("unknown reading %1").arg(reading));
    }
    if (parser.isSet(QStringLiteral("account"))) {
        const QString account = parser.value(QStringLiteral("account"));
        const qsizetype colon = account.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            return peertls::fail(kProgram, QStringLiteral("--account takes email:refresh-token"));
        peer.addAccount(account.left(colon), account.mid(colon + 1));
    }
    // This stdout line tells a launching test the port, which is a free one when --port is 0, and
    // the test CA to trust.
    std::printf("https-port=%d ca=%s\n", peer.port(), qPrintable(certificate.caFile));
    // Blocks here with a callback that stops the peer, and its result becomes the exit status.
    return peertls::serveUntilTerminated(kProgram, [&peer] { peer.stop(); });
}
