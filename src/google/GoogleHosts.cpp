/*
 * Builds the base addresses of the Google services from an environment override or a built-in
 * default, derives the My Contacts group id from the contacts host, and checks token texts before
 * they go into a header or form. Each host getter reads its variable on every call.
 */
#include "google/GoogleHosts.h"

#include <QUrl>

#include <algorithm>

namespace googlehosts {

namespace {

QString hostFrom(const char *variable, const char *fallback)
{
    QString host = qEnvironmentVariable(variable);
    if (host.isEmpty())
        host = QString::fromLatin1(fallback);
    if (!host.endsWith(QLatin1Char('/')))
        host += QLatin1Char('/');
    return host;
}

bool isTokenCharacter(QChar character)
{
    const char16_t code = character.unicode();
    return (code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z') || (code >= u'0' && code <= u'9') ||
           code == u'-' || code == u'.' || code == u'_' || code == u'~' || code == u'+' || code == u'/';
}

} // namespace

QString apiHost()
{
    return hostFrom("HM_GOOGLE_API_HOST", kDefaultApiHost);
}

QString contactsHost()
{
    return hostFrom("HM_GOOGLE_CONTACTS_HOST", kDefaultContactsHost);
}

QString accountsHost()
{
    return hostFrom("HM_GOOGLE_ACCOUNTS_HOST", kDefaultAccountsHost);
}

QString myContactsGroupId(const QString &userEmail)
{
    QUrl host(contactsHost());
    host.setScheme(QStringLiteral("http"));
    // Google's own host is written without a port; another keeps the port it was given.
    if (host.port() == 443)
        host.setPort(-1);
    QString base = host.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QStringLiteral("/m8/feeds/groups/") + userEmail + QStringLiteral("/base/6");
}

bool isTokenText(const QString &token)
{
    qsizetype index = 0;
    while (index < token.size() && isTokenCharacter(token.at(index)))
        ++index;
    // "abc==" passes: the first loop stops at 3 and the "=" loop reaches 5, the size; "==abc"
    // fails because the first loop stays at 0.
    if (index == 0 || token.size() > 8192)
        return false;
    while (index < token.size() && token.at(index) == QLatin1Char('='))
        ++index;
    return index == token.size();
}

bool isAccessTokenText(const QString &token)
{
    // Blanks are allowed inside the token but not at either end.
    if (token.isEmpty() || token.size() > 8192 || token.front() == QLatin1Char(' ') || token.back() == QLatin1Char(' '))
        return false;
    return std::all_of(token.begin(), token.end(),
                       [](QChar character) { return character.unicode() >= 0x20 && character.unicode() <= 0x7e; });
}

QByteArray bearerHeaderValue(const QString &accessToken)
{
    return "Bearer " + accessToken.toLatin1();
}

} // namespace googlehosts
