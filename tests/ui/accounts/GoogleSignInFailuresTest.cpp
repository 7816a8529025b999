// The sign-in's refusals and failures on the direct sheet: Deny, Close, a redirect of another run, an
// oversized code, token replies without both tokens, and a failed second run after a good one.
#include "SignInTestSupport.h"

#include "platform/appkit/Screenshot.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"
#include "ui/accounts/GoogleDirectWindowController.h"
#include "ui/accounts/HMAccountSheets.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

// Test fixture holding one direct sign-in sheet over a shown 700×560 parent window and a fresh
// profile from its own manager. Members are destroyed in reverse order, so the sheet goes first,
// before the profile, manager, defaults and parent it points at.
struct Sheet
{
    Sheet()
    {
        parent.resize(700, 560);
        parent.show();
        profile = manager.newProfile();
        sheet = std::make_unique<GoogleDirectWindowController>();
        sheet->setParentWindow(&parent);
        sheet->setProfile(profile);
        // The aliasing constructor with an empty owner yields a shared_ptr that points at the
        // member manager without owning it, so dropping the pointer never deletes the manager; the
        // member order keeps the manager alive longer than the sheet.
        sheet->setProfileManager(std::shared_ptr<HMProfileManager>(std::shared_ptr<HMProfileManager>(), &manager));
    }
    bool waitForPanelClosed()
    {
        // A run counts as finished only when the panel is hidden and no handover is under way, so
        // the profile is read after both.
        return testsupport::waitUntil([&] { return !sheet->isBrowserPanelShown() && !sheet->isHandingOver(); });
    }
    bool waitForFailure()
    {
        // Failure is recognised by the status text's prefix alone, so any wording after it still
        // matches.
        return testsupport::waitUntil([&] { return sheet->statusField()->text().startsWith("Unable to sign in to Google."); });
    }
    // The state is read back from the authorization URL of whichever run was started last.
    QString state() const { return QUrlQuery(sheet->signIn().authorizationUrl()).queryItemValue("state"); }

    QWidget parent;
    platform::UserDefaults defaults;
    HMProfileManager manager{defaults};
    std::shared_ptr<HMProfile> profile;
    std::unique_ptr<GoogleDirectWindowController> sheet;
};

// Registers a peer switch on the token path with the given kind and count, one by default, to
// shape the replies to token requests.
void addSwitch(SignInFixture &fixture, googlepeer::SwitchKind kind, int times = 1)
{
    fixture.peer().addSwitch(googlepeer::Switch{kind, QStringLiteral("/o/oauth2/token"), times});
}

// A screenshot that fails to save is a non-fatal expectation failure, and the test goes on.
void screenshot(Sheet &sheet, const QString &name)
{
    EXPECT_TRUE(platform::saveScreenshot(*sheet.sheet->window(),
                                         accountScreenshotFolder(), name)
                    .ok());
}

} // namespace

TEST(GoogleSignIn, DenyCloseAndForeignRedirectsStoreNothing)
{
    SignInFixture fixture;
    Sheet direct;
    direct.sheet->showPanel();

    // A redirect with another state gets 400 and the run goes on waiting.
    const quint16 port = direct.sheet->signIn().port();
    // "another" is not this run's state, so the listener answers 400 instead of taking the code,
    // and the run stays waiting.
    const auto foreign = getLoopback(port, QStringLiteral("/?state=another&code=4/abc"));
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->first, 400);
    EXPECT_TRUE(direct.sheet->signIn().isWaitingForBrowser());
    // Other paths, and requests larger than the cap, are not the redirect.
    EXPECT_EQ(getLoopback(port, QStringLiteral("/favicon.ico"))->first, 404);
    // 9000 characters of state push the request over the listener's size cap, so it gets 431, and
    // the run still waits afterwards.
    EXPECT_EQ(getLoopback(port, QStringLiteral("/?state=") + QString(9000, u'a'))->first, 431);
    EXPECT_TRUE(direct.sheet->signIn().isWaitingForBrowser());

    // Deny: the browser is sent back to Harrowmere, the panel closes, nothing is asked or stored.
    const BrowserVisit denied = browse(fixture.openedUrl(), fixture.caFile(), false);
    ASSERT_TRUE(denied.reachedListener) << denied.redirectTarget.toStdString();
    EXPECT_TRUE(denied.listenerPage.contains("return to Harrowmere"));
    ASSERT_TRUE(direct.waitForPanelClosed());
    // Deny ends the run before any token request, so the token path saw no requests and the
    // profile has no refresh token. OK stays enabled.
    EXPECT_TRUE(fixture.requestsTo("/o/oauth2/token").isEmpty());
    EXPECT_TRUE(direct.profile->googleRefreshToken().isEmpty());
    EXPECT_TRUE(direct.sheet->outlet<QPushButton>("okButton")->isEnabled());

    // Close while waiting: the port refuses from then on.
    direct.sheet->nextPushed();
    ASSERT_TRUE(direct.sheet->isBrowserPanelShown());
    const quint16 secondPort = direct.sheet->signIn().port();
    EXPECT_NE(direct.state(), QString());
    // Clicking Close while waiting stops the listener. A redirect, even one with the correct
    // state, then finds no connection, and getLoopback returns no value.
    QTest::mouseClick(direct.sheet->closeWebViewButton(), Qt::LeftButton);
    EXPECT_FALSE(getLoopback(secondPort, QStringLiteral("/?state=") + direct.state()).has_value());
    ASSERT_TRUE(direct.waitForPanelClosed());

    // A code over 2 KiB with the right state is refused, and the run ends without tokens.
    direct.sheet->nextPushed();
    // "4/" plus 2100 characters gives 2102 characters. That is over 2 KiB (2048) but far under the
    // 9000-character request cap, so the code-length rule refuses it with 400 and the run fails
    // without a token request.
    const QString longCode = QStringLiteral("4/") + QString(2100, u'x');
    const auto refused = getLoopback(direct.sheet->signIn().port(),
                                     QStringLiteral("/?state=%1&code=%2").arg(direct.state(), longCode));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->first, 400);
    ASSERT_TRUE(direct.waitForFailure());
    screenshot(direct, QStringLiteral("direct-failed"));
    EXPECT_TRUE(fixture.requestsTo("/o/oauth2/token").isEmpty());
    EXPECT_TRUE(direct.profile->googleAccessToken().isEmpty());
}

TEST(GoogleSignIn, RepliesReadAsJsonAndOnlyWithBothTokens)
{
    SignInFixture fixture;
    Sheet direct;

    // Google's own spacing and the compact form both sign in.
    for (const googlepeer::SwitchKind style : {googlepeer::SwitchKind::GoogleSpacedToken, googlepeer::SwitchKind::CompactToken}) {
        addSwitch(fixture, style);
        direct.sheet->openBrowserWindow();
        ASSERT_TRUE(browse(fixture.openedUrl(), fixture.caFile(), true).reachedListener);
        ASSERT_TRUE(direct.waitForPanelClosed());
        EXPECT_EQ(direct.profile->googleRefreshToken(), "1//rt");
    }
    // The access token left by the successful runs is the baseline that the failing runs below
    // must not change.
    const QString firstAccess = direct.profile->googleAccessToken();
    ASSERT_FALSE(firstAccess.isEmpty());

    // A second run that fails sends nothing of the first, and the profile keeps the first tokens.
    for (const googlepeer::SwitchKind failure : {googlepeer::SwitchKind::NoRefreshToken, googlepeer::SwitchKind::InvalidGrant,
                                                 googlepeer::SwitchKind::CutBefore, googlepeer::SwitchKind::Garbage}) {
        // Clearing first makes requestPaths cover this run alone.
        fixture.peer().clearRequests();
        addSwitch(fixture, failure);
        direct.sheet->openBrowserWindow();
        ASSERT_TRUE(browse(fixture.openedUrl(), fixture.caFile(), true).reachedListener);
        ASSERT_TRUE(direct.waitForFailure()) << int(failure);
        EXPECT_TRUE(direct.sheet->refreshToken().isEmpty());
        EXPECT_TRUE(direct.sheet->accessToken().isEmpty());
        // Exactly these three requests, in this order, show that the failing run made no other
        // call, such as one carrying the first run's tokens.
        EXPECT_EQ(fixture.peer().requestPaths(), QStringList({"/o/oauth2/auth", "/o/oauth2/approval", "/o/oauth2/token"}));
        EXPECT_EQ(direct.profile->googleAccessToken(), firstAccess);
        // A failed run leaves the panel open, so closing it resets the sheet before the next kind.
        QTest::mouseClick(direct.sheet->closeWebViewButton(), Qt::LeftButton);
        ASSERT_TRUE(direct.waitForPanelClosed());
    }

    // A 100 MB reply is cut at the cap and counts as a failure.
    addSwitch(fixture, googlepeer::SwitchKind::Oversize);
    // The oversize reply passes the reply cap and is cut, and the sign-in must report a failure
    // rather than use what arrived.
    direct.sheet->openBrowserWindow();
    ASSERT_TRUE(browse(fixture.openedUrl(), fixture.caFile(), true).reachedListener);
    ASSERT_TRUE(direct.waitForFailure());
}

TEST(GoogleSignIn, TokenRepliesAndTheFormAsWritten)
{
    using Tokens = std::optional<GoogleBrowserSignIn::Tokens>;
    // Calls the static reply parser directly, with no fixture or sheet.
    const auto read = [](const char *text) { return GoogleBrowserSignIn::tokensOfReply(QByteArray(text)); };
    // The same two tokens in spaced, multi-line and compact layouts all parse, so the parser reads
    // JSON rather than matching fixed text.
    for (const char *both : {"{\"access_token\" : \"ya29.a\", \"refresh_token\" : \"1//r\"}",
                             "{\n  \"access_token\": \"ya29.a\",\n  \"refresh_token\": \"1//r\"\n}",
                             "{\"access_token\":\"ya29.a\",\"refresh_token\":\"1//r\"}"}) {
        const Tokens tokens = read(both);
        ASSERT_TRUE(tokens.has_value()) << both;
        EXPECT_EQ(tokens->accessToken, "ya29.a");
        EXPECT_EQ(tokens->refreshToken, "1//r");
    }
    // Each of these is rejected: a reply with only one token, a non-object, non-JSON text, an
    // access token whose decoded value holds CR and LF, and a number in place of a string.
    for (const char *lacking : {"{\"access_token\": \"ya29.a\"}", "{\"refresh_token\": \"1//r\"}", "[]", "<html>",
                                "{\"access_token\": \"ya\\r\\n29\", \"refresh_token\": \"1//r\"}",
                                "{\"access_token\": 5, \"refresh_token\": \"1//r\"}"})
        EXPECT_FALSE(read(lacking).has_value()) << lacking;

    // A code of Google's alphabet goes as it is; anything else is form-encoded.
    EXPECT_EQ(GoogleBrowserSignIn::tokenRequestBody("4/0Ab_c-d.e", "http://127.0.0.1:5/", "v").toStdString(),
              "code=4/0Ab_c-d.e&client_id=884120357716-hmsyncdesktop.apps.googleusercontent.com"
              "&client_secret=Qw7TzRkLm2VbXa9PfHsN4cJe&redirect_uri=http://127.0.0.1:5/"
              "&grant_type=authorization_code&code_verifier=v");
    // '&', '=', '+' and space become %26, %3D, %2B and %20, so a code containing "&grant_type="
    // stays inside the code field instead of adding a field.
    EXPECT_TRUE(GoogleBrowserSignIn::tokenRequestBody("4/a&grant_type=x+y z", "r", "v")
                    .startsWith("code=4/a%26grant_type%3Dx%2By%20z&client_id="));
    // challengeOf turns a verifier into a fixed 43-character URL-safe string with no padding, and
    // this pair pins that output.
    EXPECT_EQ(GoogleBrowserSignIn::challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleSignIn, NoBrowserShowsTheAddressToCopy)
{
    SignInFixture fixture;
    // The fixture reports that no browser is available, so the sheet has to show the URL for
    // copying instead of opening it.
    fixture.setBrowserAvailable(false);
    Sheet direct;
    direct.sheet->showPanel();
    ASSERT_TRUE(direct.sheet->isBrowserPanelShown());
    EXPECT_TRUE(direct.sheet->addressField()->isVisible());
    // The field holds the fully encoded form of the URL that would have been opened, so a pasted
    // copy reaches the same peer.
    EXPECT_EQ(direct.sheet->addressField()->text(), fixture.openedUrl().toString(QUrl::FullyEncoded));
    screenshot(direct, QStringLiteral("direct-no-browser"));
    // The address works when pasted into a browser by hand.
    ASSERT_TRUE(browse(QUrl(direct.sheet->addressField()->text()), fixture.caFile(), true).reachedListener);
    ASSERT_TRUE(direct.waitForPanelClosed());
    // The username the peer signs in with is stored, showing that the pasted address ran the whole
    // flow.
    EXPECT_EQ(direct.profile->googleDirectUsername(), "me@example.com");
}

TEST(GoogleSignIn, OldPlatformVersionsTakeTheSameFlowWithoutAPasswordField)
{
    // SavedEnvironment puts the variable's earlier value back when the test ends.
    const testsupport::SavedEnvironment savedVersion({"HM_PLATFORM_VERSION"});
    qputenv("HM_PLATFORM_VERSION", "10.9");
    SignInFixture fixture;
    Sheet direct;
    // The variable is removed right after the sheet is built, yet isOldOSXVersion still holds, so
    // the version is not read again after construction.
    qunsetenv("HM_PLATFORM_VERSION");
    EXPECT_TRUE(direct.sheet->isOldOSXVersion());
    direct.sheet->showPanel();
    // No line edit in the window masks its text, before or after the sign-in.
    for (const QLineEdit *field : direct.sheet->window()->findChildren<QLineEdit *>())
        EXPECT_NE(field->echoMode(), QLineEdit::Password);
    ASSERT_TRUE(browse(fixture.openedUrl(), fixture.caFile(), true).reachedListener);
    ASSERT_TRUE(direct.waitForPanelClosed());
    EXPECT_EQ(direct.profile->googleRefreshToken(), "1//rt");
    for (const QLineEdit *field : direct.sheet->window()->findChildren<QLineEdit *>())
        EXPECT_NE(field->echoMode(), QLineEdit::Password);
}

TEST(GoogleDirectSheet, StoredAccountShowsWithoutTheBrowserAndKeysReachEveryControl)
{
    SignInFixture fixture;
    Sheet direct;
    // Two calendars are listed, with "b" as primary. Only "a" is synced, and the write target
    // "gone" is not in the list.
    direct.profile->setAllGoogleCalendars({QVariantMap{{"id", "a"}, {"name", "A"}},
                                           QVariantMap{{"id", "b"}, {"name", "B"}, {"primary", true}}});
    direct.profile->setGoogleCalendarIdentifiersToSync({"a"});
    direct.profile->setGoogleCalendarIdentifierToWriteTo("gone");
    direct.profile->setGoogleDirectUsername("me@example.com");
    direct.sheet->showPanel();
    // With a stored username the sheet shows the calendar list directly, so the browser panel
    // stays hidden and nothing is opened.
    EXPECT_FALSE(direct.sheet->isBrowserPanelShown());
    EXPECT_EQ(fixture.openCount(), 0);
    auto *popup = direct.sheet->outlet<QComboBox>("defaultCalendarPopupButton");
    // Because "gone" is missing from the list, the popup falls back to index 0, but the profile
    // keeps "gone" until OK.
    EXPECT_EQ(popup->currentIndex(), 0) << "a default no longer listed shows the first entry";
    EXPECT_EQ(direct.profile->googleCalendarIdentifierToWriteTo(), "gone");
    EXPECT_EQ(direct.sheet->outlet<QTableWidget>("googleCalendarsTable")->item(0, 0)->checkState(), Qt::Checked);

    // Tab walks through every control in order; Escape cancels and stores nothing.
    QWidget *window = direct.sheet->window();
    window->activateWindow();
    direct.sheet->outlet<QPushButton>("nextButton")->setFocus();
    QStringList visited;
    // Five Tab presses from Next. Each step records the focused widget's object name and then
    // moves focus on.
    for (int step = 0; step < 5; ++step) {
        QWidget *focused = window->focusWidget();
        ASSERT_NE(focused, nullptr);
        visited << focused->objectName();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, QStringList({"nextButton", "googleCalendarsTable", "defaultCalendarPopupButton", "cancelButton", "okButton"}));
    // Escape closes without storing, so the write target is still "gone".
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(direct.sheet->isSheetOpen());
    EXPECT_EQ(direct.profile->googleCalendarIdentifierToWriteTo(), "gone");

    // Return is OK: the choices are stored.
    direct.sheet->showPanel();
    direct.sheet->outlet<QTableWidget>("googleCalendarsTable")->setFocus();
    // Return with the table focused acts as OK. The popup's shown first entry "a", not the primary
    // "b", becomes the write target, and the sync list stays {"a"}.
    QTest::keyClick(direct.sheet->window(), Qt::Key_Return);
    EXPECT_FALSE(direct.sheet->isSheetOpen());
    EXPECT_EQ(direct.profile->googleCalendarIdentifierToWriteTo(), "a");
    EXPECT_EQ(direct.profile->googleCalendarIdentifiersToSync(), QStringList({"a"}));
}

TEST(GoogleDirectSheet, TheMainWindowsAutomaticLaunchStartsOneSignIn)
{
    SignInFixture fixture;
    QWidget parent;
    parent.resize(700, 560);
    parent.show();
    // Without a stored list the sheet starts the sign-in itself; the launch's second start is ignored.
    auto fresh = std::make_shared<HMProfile>();
    std::unique_ptr<QObject> first =
        HMAccountSheets::open(HMMainWindowController::AccountSheet::GoogleDirectSignIn, &parent, fresh);
    EXPECT_EQ(fixture.openCount(), 1);
    first.reset();
    // With a stored list: the list shows and the browser opens at once.
    auto stored = std::make_shared<HMProfile>();
    // With one stored calendar the sheet fills its table from the list and still opens the browser
    // at once, taking openCount to 2.
    stored->setAllGoogleCalendars({QVariantMap{{"id", "a"}, {"name", "A"}, {"primary", true}}});
    std::unique_ptr<QObject> second =
        HMAccountSheets::open(HMMainWindowController::AccountSheet::GoogleDirectSignIn, &parent, stored);
    EXPECT_EQ(fixture.openCount(), 2);
    auto *sheet = qobject_cast<GoogleDirectWindowController *>(second.get());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->outlet<QTableWidget>("googleCalendarsTable")->rowCount(), 1);
    EXPECT_TRUE(sheet->isBrowserPanelShown());
    // The plain sheet of a stored list opens no browser; the cloud sheet waits for its button.
    second.reset();
    // The plain direct sheet and the cloud sheet open no browser for the same profile, so the
    // count stays at 2.
    std::unique_ptr<QObject> plain = HMAccountSheets::open(HMMainWindowController::AccountSheet::GoogleDirect, &parent, stored);
    std::unique_ptr<QObject> cloud = HMAccountSheets::open(HMMainWindowController::AccountSheet::CloudGoogle, &parent, stored);
    EXPECT_EQ(fixture.openCount(), 2);
}
