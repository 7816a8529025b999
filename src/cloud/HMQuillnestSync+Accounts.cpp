// The account requests of the windows: create an account, check the credentials, read the account's
// connectors and create its Google connector, all on "/account.php".
#include "cloud/HMQuillnestSync.h"

#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "foundation/NSString+stripHtml.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/restkit/RKErrors.h"
#include "sync/HMSyncClientDelegate.h"

using platform::PlatformError;

namespace {

// Every request in this file is posted to this path, which is appended to baseURLString() in the
// connector log line further down.
const QString kAccountPath = QStringLiteral("/account.php");

// Posts the value (a QVariantMap or a QString; an invalid QVariant for nil) as the notification's
// object, with a copy in the user info.
void postAnswer(const char *name, const QVariant &value)
{
    const QString notificationName = QString::fromLatin1(name);
    QVariantMap userInfo;
    // A nil answer leaves the user info empty instead of holding an invalid "object" entry.
    if (value.isValid())
        userInfo.insert(QStringLiteral("object"), value);
    auto &center = platform::NotificationCenter::defaultCenter();
    // The object is handed over as a pointer to a local of its concrete type, which lives only
    // until the post returns; any other type, an invalid QVariant included, posts a null object.
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        center.postNotificationName(notificationName, &map, userInfo);
    } else if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        center.postNotificationName(notificationName, &text, userInfo);
    } else {
        center.postNotificationName(notificationName, nullptr, userInfo);
    }
}

// "create" and "verify" post the parsed reply, or nil when it is no JSON object.
void postParsedReply(const char *name, const QString &body)
{
    DDLogVerbose(QStringLiteral("response.bodyAsString %1").arg(HMQuillnestSync::loggableReply(body)));
    // A body that is not a JSON object yields no map, so the notification then carries a null
    // object and empty user info.
    const std::optional<QVariantMap> reply = HMQuillnestSync::dictionaryForJsonString(body);
    DDLogVerbose(QStringLiteral("responseDictionary %1").arg(reply ? HMQuillnestSync::loggableJson(*reply)
                                                                   : QStringLiteral("(null)")));
    postAnswer(name, reply ? QVariant(*reply) : QVariant());
}

// The refusals of the credential check, for the windows that read them.
constexpr char kNoPassword[] = "No Password";
constexpr char kNoUsername[] = "No Username";
constexpr char kInvalidUsernameFormat[] = "Invalid Username Format";
// okText writes these markers and credentialsOfAnswer searches for them, so the two must stay in
// step.
constexpr char kUsernameMarker[] = "Username:";
constexpr char kDigestMarker[] = "md5Password:";

QString okText(const QString &username, const QString &digest)
{
    return QStringLiteral("OK\n%1%2\n%3%4")
        .arg(QLatin1String(kUsernameMarker), username, QLatin1String(kDigestMarker), digest);
}

} // namespace

HMQuillnestSync::CheckedCredentials HMQuillnestSync::credentialsOfAnswer(const QString &answer)
{
    CheckedCredentials credentials;
    const QLatin1String nameMarker(kUsernameMarker);
    // The username runs from just after its marker to the next newline, or to the end when there
    // is none; a missing marker leaves the field at its default.
    const qsizetype nameAt = answer.indexOf(nameMarker);
    if (nameAt >= 0) {
        const qsizetype from = nameAt + nameMarker.size();
        const qsizetype end = answer.indexOf(u'\n', from);
        credentials.username = answer.mid(from, end < 0 ? -1 : end - from);
    }
    const QLatin1String digestMarker(kDigestMarker);
    // The digest takes everything after its marker to the end of the text, which holds because
    // okText writes it last.
    const qsizetype digestAt = answer.indexOf(digestMarker);
    if (digestAt >= 0)
        credentials.passwordDigest = answer.mid(digestAt + digestMarker.size());
    return credentials;
}

QString HMQuillnestSync::refusalText(const QString &answer, const CredentialRefusalTexts &texts)
{
    // Only an exact match of the whole answer picks a specific text, so an "OK…" answer or any
    // unknown text gets texts.other.
    if (answer == QLatin1String(kNoPassword))
        return texts.noPassword;
    if (answer == QLatin1String(kNoUsername))
        return texts.noUsername;
    if (answer == QLatin1String(kInvalidUsernameFormat))
        return texts.invalidUsernameFormat;
    return texts.other;
}

QString HMQuillnestSync::accountPasswordDigest(const QString &password)
{
    // An empty password gives a null string, not the digest of an empty string; otherwise md5's
    // result is lowercased.
    return password.isEmpty() ? QString() : md5(password).toLower();
}

bool HMQuillnestSync::isUsernameFormatValid(const QString &username)
{
    // Only the first '@' counts, and it must be neither the first nor the last character: "a@b"
    // passes, while "@b" (at 0), "a@" (at 1 == size - 1) and "ab" (at -1) fail.
    const qsizetype at = username.indexOf(u'@');
    return at > 0 && at < username.size() - 1;
}

QString HMQuillnestSync::connectorSourceString()
{
    // Gives "HMM " followed by the bundle's short version and build version joined by a dot.
    return QStringLiteral("HMM %1.%2").arg(platform::Bundle::shortVersion(), platform::Bundle::buildVersion());
}

QVariantMap HMQuillnestSync::accountBody(const QString &action) const
{
    // A null username goes out as an empty string and the password only as its digest, empty when
    // there is no password.
    return QVariantMap{{QStringLiteral("Username"), m_username.isNull() ? QStringLiteral("") : m_username},
                       {QStringLiteral("Password"), accountPasswordDigest(m_password)},
                       {QStringLiteral("Action"), action}};
}

// Runs setup and posts the body; a failure is noted and handed to the delegate, which an account
// transport does not have: nothing is posted then.
void HMQuillnestSync::sendAccountRequest(const QVariantMap &body, double timeoutSeconds, ReplyHandler onReply)
{
    // Only a placeholder is logged, never the digest itself.
    DDLogVerbose(QStringLiteral("md5Password %1").arg(QStringLiteral("<hidden>")));
    QString error;
    setup(error);
    // On failure the handler runs handleRKError, posts kAccountRequestFailed with the description
    // and a timeout flag, then tells the delegate if there is one.
    const bool isSent = sendRequest(kAccountPath, timeoutSeconds, body, std::move(onReply), [this](const PlatformError &failure) {
        handleRKError(failure);
        // The windows learn of a failure as soon as it is known (no route, no such host, refused), not
        // only at the end of their own wait.
        const qint64 code = failure.code();
        // Both the URL loader's and RestKit's timeout codes count, so the windows can tell a
        // timeout from a refused or unreachable server.
        const bool timedOut = code == platform::NSURLErrorTimedOut || code == platform::RKRequestConnectionTimeoutError;
        postAnswer(kAccountRequestFailed, QVariantMap{{QStringLiteral("Description"), failure.localizedDescription()},
                                                      {QStringLiteral("TimedOut"), timedOut}});
        // The delegate hears of the failed logon only when reportTo() returns one.
        if (HMSyncClientDelegate *target = reportTo())
            target->logonCommandReturned(false, {});
    });
    // A send that cannot start is only logged here.
    if (!isSent)
        DDLogError(QStringLiteral("The account request could not be sent"));
}

QString HMQuillnestSync::createNewUser()
{
    // The checks run in this order and each returns its text at once without sending; size()
    // counts UTF-16 units, so five characters fail.
    if (m_password.size() < 6)
        return QStringLiteral("Error: Password must be at least six characters in length.");
    if (m_username.isEmpty())
        return QStringLiteral("Error: No Username entered");
    if (!isUsernameFormatValid(m_username))
        return QStringLiteral("Error: Invalid Username Format. Please format as an email address.");
    const QVariantMap body = accountBody(QStringLiteral("create"));
    DDLogVerbose(QStringLiteral("Sending create user request"));
    sendAccountRequest(body, kAccountTimeoutSeconds,
                       [](const QString &reply) { postParsedReply(kCreateQuillnestUser, reply); });
    // The OK text is returned before any reply arrives; the server's answer reaches the windows
    // later, through kCreateQuillnestUser.
    return okText(m_username, accountPasswordDigest(m_password));
}

QString HMQuillnestSync::validateConfiguration()
{
    return validateAndSend(QString::fromLatin1(kValidateQuillnestCredentials));
}

QString HMQuillnestSync::validateConfigurationWithSilentNotification()
{
    return validateAndSend(QString::fromLatin1(kValidateQuillnestCredentialsSilent));
}

QString HMQuillnestSync::validateAndSend(const QString &notificationName)
{
    // Unlike createNewUser, any non-empty password passes; the refusals returned here are the ones
    // refusalText maps to window texts.
    if (m_password.isEmpty())
        return QString::fromLatin1(kNoPassword);
    if (m_username.isEmpty())
        return QString::fromLatin1(kNoUsername);
    if (!isUsernameFormatValid(m_username))
        return QString::fromLatin1(kInvalidUsernameFormat);
    const QVariantMap body = accountBody(QStringLiteral("verify"));
    DDLogVerbose(QStringLiteral("Verify request: %1").arg(loggableJson(body)));
    DDLogVerbose(QStringLiteral("Sending logon request"));
    // Only the silent name selects the silent notification; any other name posts
    // kValidateQuillnestCredentials.
    const bool isSilent = notificationName == QLatin1String(kValidateQuillnestCredentialsSilent);
    sendAccountRequest(body, kAccountTimeoutSeconds, [isSilent](const QString &reply) {
        postParsedReply(isSilent ? kValidateQuillnestCredentialsSilent : kValidateQuillnestCredentials, reply);
    });
    return okText(m_username, accountPasswordDigest(m_password));
}

void HMQuillnestSync::checkConnectorStatus()
{
    DDLogVerbose(QStringLiteral("checkConnectorStatus"));
    // The "connectors" reply is posted as raw text, not parsed as JSON like create and verify.
    const QVariantMap body = accountBody(QStringLiteral("connectors"));
    DDLogVerbose(QStringLiteral("Verify request: %1").arg(loggableJson(body)));
    DDLogVerbose(QStringLiteral("request %1").arg(baseURLString() + kAccountPath));
    DDLogVerbose(QStringLiteral("Sending logon request"));
    sendAccountRequest(body, kAccountTimeoutSeconds, [](const QString &reply) {
        DDLogVerbose(QStringLiteral("QuillnestSync kValidateQuillnestConnectorStatus %1").arg(loggableReply(reply)));
        postAnswer(kValidateQuillnestConnectorStatus, reply);
    });
}

void HMQuillnestSync::makeNewQuillnestConnector(const QString &token, const QString &email)
{
    DDLogVerbose(QStringLiteral("makeNewQuillnestConnector"));
    const QString source = connectorSourceString();
    DDLogVerbose(QStringLiteral("versionString %1").arg(source));
    const QString conduits = GlobalVariables::getEnabledConduitsForQuillnestConnector();
    // Extends the account body with the Google token, this build's source string, the email and
    // the enabled conduits, and waits kConnectorTimeoutSeconds instead of the account timeout.
    QVariantMap body = accountBody(QStringLiteral("updateConnector"));
    body.insert(QStringLiteral("Token"), token);
    body.insert(QStringLiteral("Source"), source);
    body.insert(QStringLiteral("Email"), email);
    body.insert(QStringLiteral("Type"), QStringLiteral("Google"));
    // Null conduits are sent as an empty string, like a null username.
    body.insert(QStringLiteral("Conduits"), conduits.isNull() ? QStringLiteral("") : conduits);
    DDLogVerbose(QStringLiteral("updateConnector request: %1").arg(loggableJson(body)));
    DDLogVerbose(QStringLiteral("Sending create connector request"));
    sendAccountRequest(body, kConnectorTimeoutSeconds, [](const QString &reply) {
        DDLogVerbose(QStringLiteral("QuillnestSync kCreateConnectorResponseRecieved %1").arg(loggableReply(reply)));
        // The raw reply text is the notification's object, as for the connector status.
        postAnswer(kCreateConnectorResponseRecieved, reply);
    });
}
