// The Google account: the token refresh of every run, the tokens in the profile, and the e-mail
// address, picture and calendars the sign-in sheet asks for.
#include "google/HMGoogleSync.h"

#include "foundation/GlobalVariables.h"
#include "foundation/HMSyncProgressReporting.h"
#include "foundation/Lumberjack/DDLog.h"
#include "google/GoogleHosts.h"
#include "google/GoogleJson.h"
#include "google/HMGoogleSyncDriver.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/restkit/RKClient.h"
#include "platform/restkit/RKRequest.h"
#include "platform/restkit/RKRequestDelegate.h"
#include "sync/HMProfile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>

namespace {

// Shown when no refresh token is stored, so no token request can be made at all.
const QString kNoRefreshTokenText =
    QStringLiteral("Unable to access Google.\nClick the gear icon in Harrowmere to allow access to your Google account.");
// Shown when the stored refresh token fails the character check, or when the token reply holds no
// usable access token.
const QString kReauthorizeText = QStringLiteral(
    "Your Google account is inaccessible.\nClick below to reauthorize access to your Google account.");
// getNewOauthToken shows this for every load failure the token request reports; the failure's own
// description goes only to the log.
const QString kTimedOutText = QStringLiteral("The connection timed out.");
// These caps are passed to setMaxResponseBytes: 64 KiB for the token reply, 4 MiB for the
// user-info and calendar-list JSON, and 8 MiB for the account picture.
constexpr qint64 kMaxTokenReplyBytes = 64 * 1024;
constexpr qint64 kMaxAccountReplyBytes = 4 * 1024 * 1024;
constexpr qint64 kMaxPictureBytes = 8 * 1024 * 1024;

// Writes both lines of the progress sheet at once; when no sheet is current, nothing is shown and
// the caller carries on.
void showOnSheet(const QString &overall, const QString &step)
{
    const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController();
    if (!sheet)
        return;
    sheet->setOverallMessageDirectly(overall, 0.1);
    sheet->setUserMessageDirectly(step, 0.1);
}

// The token request's delegate: its progress callbacks only leave their names in the verbose log;
// the reply and the failure go to the run through the request's blocks. It holds nothing, so it
// outlives every request that names it.
class TokenRequestLog final : public platform::RKRequestDelegate
{
public:
    void requestDidStartLoad(platform::RKRequest &) override { DDLogVerbose(QStringLiteral("requestDidStartLoad:")); }
    void requestDidReceiveResponse(platform::RKRequest &, const platform::RKResponse &) override
    {
        DDLogVerbose(QStringLiteral("request:didReceiveResponse:"));
    }
    void requestDidLoadResponse(platform::RKRequest &, const platform::RKResponse &) override
    {
        DDLogVerbose(QStringLiteral("request:didLoadResponse:"));
    }
};

// The function-local static is built on first call and shared by every token request, so the
// delegate pointer handed to each request never dangles.
platform::RKRequestDelegate *tokenRequestLog()
{
    static TokenRequestLog log;
    return &log;
}

} // namespace

// Loads the profile's tokens into this sync. It is true only when both tokens are non-empty; a
// missing profile or access token leaves the sync's tokens untouched.
bool HMGoogleSync::hasTokens()
{
    const std::shared_ptr<HMProfile> current = profile();
    if (!current || current->googleAccessToken().isEmpty())
        return false;
    // The access token is taken even if the refresh check below then fails, so a false result can
    // still leave a fresh access token set.
    setAccessToken(current->googleAccessToken());
    if (current->googleRefreshToken().isEmpty())
        return false;
    m_refreshToken = current->googleRefreshToken();
    DDLogVerbose(QStringLiteral("hasTokens returning true"));
    return true;
}

// The reverse of hasTokens: nothing is written unless a profile exists and both tokens are
// non-empty, so a half-filled pair never overwrites the stored one.
void HMGoogleSync::setTokens()
{
    const std::shared_ptr<HMProfile> current = profile();
    if (!current || accessToken().isEmpty() || m_refreshToken.isEmpty())
        return;
    current->setGoogleAccessToken(accessToken());
    current->setGoogleRefreshToken(m_refreshToken);
}

void HMGoogleSync::doStuff()
{
    // The calendar list is fetched first; both calls block the calling thread on network requests.
    getCalendarList();
    getUserInfo();
}

QByteArray HMGoogleSync::refreshBody(const QString &refreshToken)
{
    // The form values are joined without percent-encoding, so the refresh token must already
    // contain only form-safe characters; getNewOauthToken checks this before calling.
    return QByteArrayLiteral("client_id=") + googlehosts::kClientId + "&client_secret=" + googlehosts::kClientSecret +
           "&refresh_token=" + refreshToken.toUtf8() + "&grant_type=refresh_token";
}

std::optional<QString> HMGoogleSync::accessTokenOfReply(const QByteArray &body)
{
    // Bodies that are not a JSON object parse to an empty object, and a missing, numeric or null
    // "access_token" yields nothing. For example, {"access_token":"abc"} gives "abc", while
    // {"error":"invalid_grant"} gives nullopt.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue token = document.object().value(QStringLiteral("access_token"));
    if (!token.isString())
        return std::nullopt;
    return token.toString();
}

void HMGoogleSync::getNewOauthToken()
{
    showOnSheet(QStringLiteral("Logging on to Google"), QStringLiteral("Requesting authorization ..."));
    if (m_refreshToken.isEmpty()) {
        endSyncWithError(kNoRefreshTokenText);
        return;
    }
    // A token that could break the form is never sent; the account must be signed in again.
    if (!googlehosts::isTokenText(m_refreshToken)) {
        DDLogError(QStringLiteral("The stored refresh token holds characters no token has"));
        endSyncWithError(kReauthorizeText);
        return;
    }
    // The token endpoint is a resource path on the Wi-Fi sync client's base URL, not a separate
    // client.
    const std::shared_ptr<platform::RKRequest> request = m_wifiSyncClient->requestWithResourcePath(
        QStringLiteral("oauth2/v4/token"));
    request->setMethod(platform::RKRequestMethod::POST);
    request->setCachePolicy(platform::RKRequestCachePolicy::None);
    request->setTimeoutInterval(30.0);
    request->setMaxResponseBytes(kMaxTokenReplyBytes);
    request->setHTTPBody(refreshBody(m_refreshToken), QStringLiteral("application/x-www-form-urlencoded"));
    request->setDelegate(tokenRequestLog());
    // The callbacks hold only a weak pointer, so a pending request does not keep the sync alive,
    // and a reply that arrives after the sync is gone is dropped.
    const std::weak_ptr<HMGoogleSync> weak = weak_from_this();
    request->setOnDidLoadResponse([weak](const platform::RKResponse &response) {
        if (const std::shared_ptr<HMGoogleSync> self = weak.lock())
            self->m_queue->async([self, body = response.body(), status = response.statusCode()] {
                self->handleTokenReply(status, body);
            });
    });
    request->setOnDidFailLoadWithError([weak](const platform::PlatformError &error) {
        if (const std::shared_ptr<HMGoogleSync> self = weak.lock())
            self->m_queue->async([self, text = error.localizedDescription()] {
                DDLogError(QStringLiteral("ERROR: %1").arg(text));
                self->endSyncWithError(kTimedOutText);
            });
    });
    m_syncDriver->track(request);
    request->send();
}

void HMGoogleSync::handleTokenReply(int status, const QByteArray &body)
{
    // Drops a reply that arrives after the run has left the token stage, such as a late reply
    // after the run ended with an error.
    if (syncStage() != QLatin1String("retrieveTokens"))
        return;
    const std::optional<QString> token = accessTokenOfReply(body);
    // The HTTP status only reaches the log. Any reply whose body carries a well-formed access
    // token is accepted, and any other reply asks for reauthorization.
    if (!token || !googlehosts::isAccessTokenText(*token)) {
        DDLogError(QStringLiteral("The token reply (HTTP %1) holds no usable access token").arg(status));
        endSyncWithError(kReauthorizeText);
        return;
    }
    setAccessToken(*token);
    // The driver gets its own copy of the token because its later list requests do not read this
    // object's token.
    m_syncDriver->setAccessToken(*token);
    if (const std::shared_ptr<HMSyncProgressReporting> sheet = GlobalVariables::getCurrentSyncProgressController())
        sheet->setOverallMessageDirectly(QStringLiteral("Synchronizing"), 0.2);
    // Advancing the stage before process() makes process() start the stage after token retrieval.
    setNextStage();
    process();
}

// A GET on the caller's thread, bounded; nothing when the request fails.
std::optional<QByteArray> HMGoogleSync::synchronousGet(const QString &address, bool withToken, qint64 maxBytes)
{
    // A fresh client per call, with the full address as its base and an empty resource path, so no
    // headers or state carry over between GETs.
    const std::shared_ptr<platform::RKClient> client = platform::RKClient::clientWithBaseURL(address);
    client->setCachePolicy(platform::RKRequestCachePolicy::None);
    if (withToken) {
        // With a malformed access token, no request is sent and the caller sees the same nullopt
        // as for a network failure.
        if (!googlehosts::isAccessTokenText(accessToken()))
            return std::nullopt;
        client->setValueForHTTPHeaderField(googlehosts::bearerHeaderValue(accessToken()), "Authorization");
    }
    const std::shared_ptr<platform::RKRequest> request = client->requestWithResourcePath(QString());
    request->setTimeoutInterval(30.0);
    request->setMaxResponseBytes(maxBytes);
    // Blocks until the response arrives, the 30-second timeout passes or the byte cap is hit.
    const platform::RKRequestOutcome outcome = request->sendSynchronously();
    if (!outcome.isLoaded()) {
        DDLogError(QStringLiteral("ERROR: %1").arg(outcome.error().localizedDescription()));
        return std::nullopt;
    }
    return outcome.response().body();
}

void HMGoogleSync::getUserInfo()
{
    const std::optional<QByteArray> body =
        synchronousGet(googlehosts::apiHost() + QStringLiteral("oauth2/v1/userinfo"), true, kMaxAccountReplyBytes);
    // A failed GET or unparsable body becomes an empty map, so the delegate is still called, with
    // an empty e-mail address.
    const QVariantMap info = body ? dictionaryForJsonString(*body).value_or(QVariant()).toMap() : QVariantMap();
    if (info.contains(QStringLiteral("picture")))
        getUserImage(info.value(QStringLiteral("picture")).toString());
    if (m_controllerDelegate != nullptr)
        m_controllerDelegate->googleSyncControllerReturnedWithUserName(info.value(QStringLiteral("email")).toString());
}

void HMGoogleSync::getUserImage(const QString &address)
{
    const QUrl url(address);
    // Anything but an absolute http or https URL is refused, so the reply's picture field cannot
    // point the GET at another scheme.
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        DDLogError(QStringLiteral("The account's picture is not at an http(s) address"));
        return;
    }
    // The access token is not sent with this GET, so the picture host never receives the bearer
    // header.
    const std::optional<QByteArray> image = synchronousGet(url.toString(QUrl::FullyEncoded), false, kMaxPictureBytes);
    if (image && !image->isEmpty() && m_controllerDelegate != nullptr)
        m_controllerDelegate->googleSyncControllerReturnedWithUserImage(*image);
}

void HMGoogleSync::getCalendarList()
{
    const std::optional<QByteArray> body = synchronousGet(
        googlehosts::apiHost() + QStringLiteral("calendar/v3/users/me/calendarList"), true, kMaxAccountReplyBytes);
    // Failure again yields an empty map, so the delegate receives an empty calendar list rather
    // than no call.
    parseDictionaryForGoogleCalendars(body ? dictionaryForJsonString(*body).value_or(QVariant()).toMap()
                                           : QVariantMap());
}

void HMGoogleSync::parseDictionaryForGoogleCalendars(const QVariantMap &reply)
{
    // User info is fetched and reported before the calendar list reaches the delegate.
    getUserInfo();
    if (m_controllerDelegate != nullptr)
        m_controllerDelegate->googleSyncControllerReturnedWithCalendarList(calendarEntriesOfReply(reply));
}

QVariantList HMGoogleSync::calendarEntriesOfReply(const QVariantMap &reply)
{
    static const QString groupDomain = QStringLiteral("group.v.calendar.google.com");
    QVariantList calendars;
    // A missing or non-list "items" gives an empty list, and a non-object item gives an entry with
    // no keys.
    for (const QVariant &item : reply.value(QStringLiteral("items")).toList()) {
        const QVariantMap calendar = item.toMap();
        const QString id = calendar.value(QStringLiteral("id")).toString();
        // Google's built-in weather and contacts group calendars are left out by their id
        // suffixes.
        if (id.contains(QStringLiteral("p#weather@") + groupDomain) || id.contains(QStringLiteral("#contacts@") + groupDomain))
            continue;
        QVariantMap entry;
        if (calendar.contains(QStringLiteral("summary"))) {
            // A reader-only calendar named "Team" is listed as "Team (Read-only)"; a calendar with
            // no summary gets no "name" key.
            const bool isReader = calendar.value(QStringLiteral("accessRole")).toString() == QLatin1String("reader");
            entry.insert(QStringLiteral("name"), calendar.value(QStringLiteral("summary")).toString() +
                                                     (isReader ? QStringLiteral(" (Read-only)") : QString()));
        }
        // Each pair is the entry key and then the Google field it copies from; only "color" is
        // renamed, from foregroundColor, and absent fields are left out rather than set empty.
        for (const auto &[key, source] : {std::pair{"id", "id"}, std::pair{"primary", "primary"},
                                          std::pair{"timeZone", "timeZone"}, std::pair{"color", "foregroundColor"}}) {
            if (calendar.contains(QLatin1String(source)))
                entry.insert(QLatin1String(key), calendar.value(QLatin1String(source)));
        }
        calendars << entry;
    }
    return calendars;
}

std::optional<QVariant> HMGoogleSync::dictionaryForJsonString(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // Empty input fails as a parse error. A top-level array parses, but callers that call toMap()
    // then get an empty map.
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        DDLogError(QStringLiteral("Error parsing json"));
        return std::nullopt;
    }
    return document.toVariant();
}

QString HMGoogleSync::jsonStringFromDictionary(const QVariantMap &dictionary)
{
    const QByteArray json = googlejson::compactJson(dictionary);
    // An empty result from compactJson is taken as failure, so the caller cannot tell it from a
    // dictionary that serialises to nothing.
    if (json.isEmpty()) {
        DDLogError(QStringLiteral("Error parsing json: %1").arg(QStringLiteral("not representable")));
        return {};
    }
    return QString::fromUtf8(json);
}
