/*
 * Helpers for tests that run the sync driver against a peer server process. PeerProcess launches
 * the peer, reads its ports and CA file from the first output line, and talks to it over plain
 * HTTP. control posts JSON to /peer paths, requests fetches the log of calls the peer received,
 * and the other readers turn replies into sorted lists. Desktop holds a home folder with contacts
 * and calendars folders and a password file, and reads names back from the .vcf and .ics files
 * there. startDriverWith points the driver at the peer through environment variables, and
 * finishDriver turns its end into a code and merged output.
 */
#include "CloudDriverSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

// Returns a label for each OwnWrites mode.
std::string nameOf(OwnWrites ownWrites)
{
    return ownWrites == OwnWrites::Listed ? "ListingOwnWrites" : "HidingOwnWrites";
}

// The peer picks its own ports here, and the test account is registered only if the start
// succeeded.
PeerProcess::PeerProcess(const QString &folder, OwnWrites ownWrites) : m_folder(folder), m_ownWrites(ownWrites)
{
    if (start({}))
        control("/peer/account", QJsonObject{{"Username", "u@x.com"}, {"Password", "secret"}});
}

// Without a process there is nothing to stop. Otherwise the peer gets 10 seconds to end after
// terminate, is then killed, and gets 5 more.
PeerProcess::~PeerProcess()
{
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000))
        m_process->kill();
    m_process->waitForFinished(5000);
}

bool PeerProcess::start(const QStringList &ports)
{
    // Replaces any earlier process object, which restart relies on.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(QStringLiteral(HM_CLOUD_PEER_PATH),
                     QStringList{QStringLiteral("--certificates"), QDir(m_folder).filePath(QStringLiteral("certificates")),
                                 QStringLiteral("--state"), QDir(m_folder).filePath(QStringLiteral("peer-state.json"))} +
                         ports +
                         (m_ownWrites == OwnWrites::Listed ? QStringList{QStringLiteral("--list-own-writes")}
                                                           : QStringList()));
    // The peer's first output must come within 20 seconds, or the start fails.
    if (!m_process->waitForReadyRead(20000))
        return false;
    // The line is made of space-separated key=value parts. section(u'=', 1) keeps everything after
    // the first '='. For example, "https-port=4431 http-port=4432 ca=x" gives 4431, 4432 and x.
    const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
    for (const QString &part : line.split(u' ')) {
        const QString value = part.section(u'=', 1);
        if (part.startsWith(QLatin1String("https-port=")))
            httpsPort = value.toInt();
        else if (part.startsWith(QLatin1String("http-port=")))
            httpPort = value.toInt();
        else if (part.startsWith(QLatin1String("ca=")))
            caFile = value;
    }
    // Success needs only an HTTPS port above zero; the HTTP port and CA file are not checked.
    return httpsPort > 0;
}

// Kills the peer without restarting it; the process object is kept for restart or the destructor.
void PeerProcess::kill()
{
    m_process->kill();
    m_process->waitForFinished(5000);
}

bool PeerProcess::restart()
{
    // The certificates are made again; the client trusts the new CA file at the same path.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The same ports are asked for, so a driver already set up with the old host and CA path
        // reaches the new peer.
        if (start({QStringLiteral("--https-port"), QString::number(httpsPort), QStringLiteral("--http-port"),
                   QString::number(httpPort)}))
            return true;
        // After a failed start, waits for that process to end and pauses 100 ms before the next of
        // up to 50 attempts.
        m_process->waitForFinished(2000);
        QThread::msleep(100);
    }
    return false;
}

// Control calls go to the plain HTTP port with a 60-second read timeout. No reply, or a body that
// is not a JSON object, gives an empty object.
QJsonObject PeerProcess::control(const char *path, const QJsonObject &body) const
{
    httplib::Client client("127.0.0.1", httpPort);
    client.set_read_timeout(60, 0);
    const auto reply = client.Post(path, QJsonDocument(body).toJson().toStdString(), "application/json");
    return reply ? QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object() : QJsonObject();
}

// The peer's request log in order, from its "requests" array, or an empty list when the peer does
// not answer.
QList<QJsonObject> PeerProcess::requests() const
{
    httplib::Client client("127.0.0.1", httpPort);
    const auto reply = client.Get("/peer/requests");
    QList<QJsonObject> list;
    if (!reply)
        return list;
    for (const QJsonValue &request :
         QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object().value("requests").toArray())
        list << request.toObject();
    return list;
}

// fromRequest indexes the log, so a test can count requests before an action and read only the
// writes after it. Each record in an update.php body becomes "Table Kind Id":
// {"Table":"Contacts","Deletes":[{"Id":"7"}]} gives "Contacts Deletes 7". Sorting makes the result
// independent of request order.
QStringList PeerProcess::writesSince(qsizetype fromRequest) const
{
    QStringList writes;
    const QList<QJsonObject> list = requests();
    for (qsizetype at = fromRequest; at < list.size(); ++at) {
        if (list.at(at).value("path").toString() != QLatin1String("/v1/update.php"))
            continue;
        // The body is a JSON string inside the log entry, so it is parsed a second time.
        const QJsonObject body = QJsonDocument::fromJson(list.at(at).value("body").toString().toUtf8()).object();
        for (const char *kind : {"Inserts", "Updates", "Deletes"}) {
            for (const QJsonValue &record : body.value(QLatin1String(kind)).toArray())
                writes << body.value("Table").toString() + u' ' + QLatin1String(kind) + u' ' +
                              record.toObject().value("Id").toString();
        }
    }
    writes.sort();
    return writes;
}

// Paths stay in log order, unsorted, so tests can check the sequence of calls.
QStringList PeerProcess::requestPaths() const
{
    QStringList paths;
    for (const QJsonObject &request : requests())
        paths << request.value("path").toString();
    return paths;
}

// The peer's stored records of one table for the test account.
QList<QJsonObject> PeerProcess::records(const QString &table) const
{
    QList<QJsonObject> list;
    for (const QJsonValue &record :
         control("/peer/records", QJsonObject{{"Username", "u@x.com"}, {"Table", table}}).value("records").toArray())
        list << record.toObject();
    return list;
}

// Only contacts with PhotoBytes enter the map, keyed by Id, with the base64 decoded.
QMap<QString, QByteArray> PeerProcess::photos() const
{
    QMap<QString, QByteArray> photos;
    const QJsonObject reply =
        control("/peer/records", QJsonObject{{"Username", "u@x.com"}, {"Table", "Contacts"}, {"WithPhotos", true}});
    for (const QJsonValue &record : reply.value("records").toArray()) {
        if (record.toObject().contains("PhotoBytes"))
            photos.insert(record.toObject().value("Id").toString(),
                          QByteArray::fromBase64(record.toObject().value("PhotoBytes").toString().toLatin1()));
    }
    return photos;
}

// Records whose Deleted is the string "1" are skipped. Contacts are named "First Last", records of
// any other table by Subject, and the names are sorted.
QStringList PeerProcess::liveNames(const QString &table) const
{
    QStringList names;
    for (const QJsonObject &record : records(table)) {
        if (record.value("Deleted").toString() == QLatin1String("1"))
            continue;
        names << (table == QLatin1String("Contacts")
                      ? record.value("First").toString() + u' ' + record.value("Last").toString()
                      : record.value("Subject").toString());
    }
    names.sort();
    return names;
}

void PeerProcess::putRecords(const QString &table, const QList<QJsonObject> &records) const
{
    QJsonArray list;
    for (const QJsonObject &record : records)
        list.append(record);
    control("/peer/put-records", QJsonObject{{"Username", "u@x.com"}, {"Table", table}, {"Records", list}});
}

// Forwards the switch's parameters to the peer unchanged.
void PeerProcess::addSwitch(const QString &kind, const QString &path, int times, int every, int stallMs) const
{
    control("/peer/switch",
            QJsonObject{{"kind", kind}, {"path", path}, {"times", times}, {"every", every}, {"stallMs", stallMs}});
}

// Creates both folders and a one-line password file. Owner read and write are set on the open file
// before its line is written.
Desktop::Desktop(bool withTasks) : m_withTasks(withTasks)
{
    QDir().mkpath(contactsFolder());
    QDir().mkpath(calendarsFolder());
    QFile file(m_home.filePath(QStringLiteral("password")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write("secret\n");
}

// The tasks conduit is listed only when the desktop was made with tasks, and the extra arguments
// come last.
QStringList Desktop::arguments(const QStringList &extra) const
{
    return QStringList{QStringLiteral("--create-cloud-profile"), QStringLiteral("--cloud-user"), QStringLiteral("u@x.com"),
                       QStringLiteral("--cloud-password-file"), m_home.filePath(QStringLiteral("password")),
                       QStringLiteral("--cloud-conduits"),
                       m_withTasks ? QStringLiteral("contacts,calendar,tasks") : QStringLiteral("contacts,calendar"),
                       QStringLiteral("--contacts-folder"), contactsFolder(), QStringLiteral("--calendars-folder"),
                       calendarsFolder(), QStringLiteral("--timeout"), QStringLiteral("240"),
                       QStringLiteral("--allow-mass-deletions")} +
           extra;
}

namespace {

// Reads at most 1 MiB; a file that cannot be opened reads as empty.
QByteArray readSmall(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
}

// Finds the first line whose name is followed by ':' or ';', so "SUMMARY;LANGUAGE=en:Lunch" still
// matches. It returns what follows the first ':', trimmed, which also drops a trailing \r, so that
// line gives "Lunch". No such line gives an empty string.
QString lineValue(const QByteArray &text, const QByteArray &name)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.startsWith(name + ':') || line.startsWith(name + ';'))
            return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    }
    return QString();
}

} // namespace

// One FN value for each .vcf directly in the contacts folder, sorted. Duplicates stay, and a file
// without FN adds an empty name.
QStringList Desktop::contactNames() const
{
    QStringList names;
    for (const QString &name : QDir(contactsFolder()).entryList({QStringLiteral("*.vcf")}, QDir::Files))
        names << lineValue(readSmall(QDir(contactsFolder()).filePath(name)), "FN");
    names.sort();
    return names;
}

// Searches calendar subfolders too. A file counts when it contains BEGIN: followed by the
// component, and it adds its first SUMMARY value.
QStringList Desktop::summaries(const QByteArray &component) const
{
    QStringList names;
    QDirIterator files(calendarsFolder(), {QStringLiteral("*.ics")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QByteArray text = readSmall(files.next());
        if (text.contains("BEGIN:" + component))
            names << lineValue(text, "SUMMARY");
    }
    names.sort();
    return names;
}

QStringList Desktop::eventNames() const
{
    return summaries("VEVENT");
}

QStringList Desktop::taskNames() const
{
    return summaries("VTODO");
}

// The first .vcf in the folder's name order whose FN equals name, or empty when none does.
QString Desktop::contactFile(const QString &name) const
{
    for (const QString &file : QDir(contactsFolder()).entryList({QStringLiteral("*.vcf")}, QDir::Files)) {
        const QString path = QDir(contactsFolder()).filePath(file);
        if (lineValue(readSmall(path), "FN") == name)
            return path;
    }
    return QString();
}

// The first .ics in iterator order whose first SUMMARY equals name, whatever component holds it,
// or empty when none does.
QString Desktop::eventFile(const QString &name) const
{
    QDirIterator files(calendarsFolder(), {QStringLiteral("*.ics")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (lineValue(readSmall(path), "SUMMARY") == name)
            return path;
    }
    return QString();
}

std::unique_ptr<QProcess> startDriver(const Desktop &desktop, const PeerProcess &peer, const QStringList &extra,
                                      const QStringList &environment)
{
    return startDriverWith(desktop, peer, desktop.arguments(extra), environment);
}

// The driver inherits the test's environment, with HOME set to the desktop's home, TZ to UTC, the
// host to the peer's HTTPS port, and the peer's CA file. Each NAME=value entry in environment is
// applied last and split at its first '=', so it can override these and its value may contain '='.
std::unique_ptr<QProcess> startDriverWith(const Desktop &desktop, const PeerProcess &peer, const QStringList &arguments,
                                          const QStringList &environment)
{
    auto driver = std::make_unique<QProcess>();
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QStringLiteral("HOME"), desktop.home());
    variables.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    variables.insert(QStringLiteral("HM_QUILLNEST_HOST"), QStringLiteral("127.0.0.1:%1").arg(peer.httpsPort));
    variables.insert(QStringLiteral("HM_TLS_CA_FILE"), peer.caFile);
    variables.insert(QStringLiteral("HM_SYNC_PRINT_DATES"), QStringLiteral("1"));
    for (const QString &setting : environment)
        variables.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    driver->setProcessEnvironment(variables);
    // Merged channels, so finishDriver's readAll returns stdout and stderr together.
    driver->setProcessChannelMode(QProcess::MergedChannels);
    driver->start(QStringLiteral(HM_SYNC_ONCE_PATH), arguments);
    // The result of waitForStarted is not checked here.
    driver->waitForStarted(10000);
    return driver;
}

// A driver still running at the limit is killed and reported as -9 with its output so far. A crash
// also reports -9; otherwise the exit code is returned.
DriverRun finishDriver(QProcess &driver, std::chrono::milliseconds limit)
{
    if (!driver.waitForFinished(int(limit.count()))) {
        driver.kill();
        driver.waitForFinished(10000);
        return {-9, QString::fromUtf8(driver.readAll())};
    }
    return {driver.exitStatus() == QProcess::CrashExit ? -9 : driver.exitCode(), QString::fromUtf8(driver.readAll())};
}

DriverRun runDriver(const Desktop &desktop, const PeerProcess &peer, const QStringList &extra,
                    std::optional<std::chrono::milliseconds> killAfter, const QStringList &environment)
{
    const std::unique_ptr<QProcess> driver = startDriver(desktop, peer, extra, environment);
    // Without killAfter the limit is 280 seconds, above the 240-second timeout given in the
    // driver's arguments.
    return finishDriver(*driver, killAfter.value_or(std::chrono::milliseconds(280000)));
}

// Joined by newlines, so gtest prints a failing list one item per line.
std::string lines(const QStringList &list)
{
    return list.join(u'\n').toStdString();
}

// Each name that occurs more than once is listed once, sorted: a, b, a, a gives a.
QStringList duplicatesIn(const QStringList &names)
{
    QSet<QString> seen;
    QSet<QString> twice;
    for (const QString &name : names) {
        if (seen.contains(name))
            twice.insert(name);
        seen.insert(name);
    }
    QStringList list(twice.cbegin(), twice.cend());
    list.sort();
    return list;
}

// Every line starting with prefix is replaced, keeping a trailing \r so CRLF files stay CRLF. The
// file is truncated and rewritten from the start. Returns false when it cannot be opened or
// nothing is written.
bool replaceLine(const QString &path, const QByteArray &prefix, const QByteArray &line)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray &existing : lines) {
        if (existing.startsWith(prefix))
            existing = line + (existing.endsWith('\r') ? "\r" : "");
    }
    file.resize(0);
    file.seek(0);
    return file.write(lines.join('\n')) > 0;
}

// Sleeps until 20 ms past the next whole second: at 700 ms into a second it sleeps 320 ms. Times
// taken before and after the call then fall in different whole seconds.
void awaitNextSecond()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QThread::msleep(quint64(1000 - now % 1000 + 20));
}

// Takes the record by value, drops Modified and the leftOut members, and returns compact JSON.
// QJsonObject keeps its keys sorted, so equal records give equal text.
QString cloudForm(QJsonObject record, const QStringList &leftOut)
{
    record.remove(QStringLiteral("Modified"));
    for (const QString &member : leftOut)
        record.remove(member);
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

