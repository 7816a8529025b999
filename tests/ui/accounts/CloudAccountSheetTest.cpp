// The cloud account sheet against the cloud peer (and the Google peer for the connector's sign-in):
// the operations are the main window's, made here the way the main window makes them.
#include "CloudTestSupport.h"
#include "SignInTestSupport.h"

#include "foundation/GlobalVariables.h"
#include "platform/appkit/Alert.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/network/NetworkReachability.h"
#include "platform/restkit/RKClient.h"
#include "platform/appkit/Screenshot.h"
#include "platform/appkit/ScriptedAlertResponder.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/NotificationCenter.h"
#include "push/Utilities/Reachability.h"
#include "support/TestSupport.h"
#include "sync/HMProfile.h"
#include "ui/accounts/HMCloudAccountOperations.h"
#include "ui/accounts/HMQuillnestGoogleWindowController.h"

#include <QCryptographicHash>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <map>

namespace {

using platform::NSAlertFirstButtonReturn;
using platform::NSAlertSecondButtonReturn;
using platform::ScriptedAlertResponder;

// The main window's cloud operations for one profile: a fresh cloud client per operation, kept
// until the next of its kind.
class PeerOperations final : public HMCloudAccountOperations
{
public:
    explicit PeerOperations(std::shared_ptr<HMProfile> profile) : m_profile(std::move(profile)) {}

    QString validateQuillnestCredentials() override { return client("verify").validateConfiguration(); }
    QString hasQuillnestUsernameAndPassword() override
    {
        ++silentChecks;
        return client("silent").validateConfigurationWithSilentNotification();
    }
    QString createNewQuillnestUser() override { return client("create").createNewUser(); }
    void checkForGoogleConnector() override { client("connectors").checkConnectorStatus(); }
    void makeNewGoogleConnector(const QString &refreshToken, const QString &email) override
    {
        // Sets the enabled conduits before the connector request is built. The connect test then
        // expects the connector stored at the peer to carry exactly "AD", so this call must come
        // before makeNewQuillnestConnector.
        GlobalVariables::setEnabledConduitsForQuillnestConnector(QStringLiteral("AD"));
        client("connector").makeNewQuillnestConnector(refreshToken, email);
    }
    // Returns the public flag rather than probing the network. Tests set it false to drive the
    // sheet's unavailable path, and no request reaches the peer.
    bool isNetworkReachable() override { return reachable; }

    bool reachable = true;
    // Counts calls to hasQuillnestUsernameAndPassword. It goes up before the client is built, so a
    // check whose request later fails still counts. Tests read it to tell whether a reachability
    // report reached the sheet.
    int silentChecks = 0;

private:
    // Builds a new client for every call. Assigning into the slot destroys the previous client
    // under the same name, so at most one client per operation name stays alive. The returned
    // reference is valid until the next call with that name.
    HMQuillnestSync &client(const char *operation)
    {
        std::unique_ptr<HMQuillnestSync> &slot = m_clients[operation];
        // Reads the user id and password from the shared profile at call time. Edits typed into
        // the sheet's fields therefore reach the next request without rebuilding the operations.
        slot = HMQuillnestSync::initWithConfiguration(std::make_shared<FakeCloudConfiguration>(
            5, m_profile->hhUserId(), m_profile->quillnestPassword(), QStringLiteral("profile-1")));
        return *slot;
    }

    std::shared_ptr<HMProfile> m_profile;
    // Keyed by the operation name passed to client(); the keys only separate the slots and are not
    // sent anywhere.
    std::map<std::string, std::unique_ptr<HMQuillnestSync>> m_clients;
};

// Both peers over one test CA, the sheet on a parent window for a profile of user and password.
struct CloudSheet
{
    // The initializer list gives google a pointer to cloud's certificates. This works only because
    // cloud is declared before google, so it is already built when google is initialized.
    explicit CloudSheet(const QString &user = kUser, const QString &password = kPassword)
        : google(&cloud.certificates)
    {
        // Points every client made later at the local cloud peer. It has to be set before
        // showPanel, since the sheet may start requests as soon as it opens.
        qputenv("HM_QUILLNEST_HOST", cloud.httpsHost().toUtf8());
        // Makes the test CA acceptable to the REST client, so TLS to both peers can verify.
        platform::RKClient::setDefaultExtraCACertificatesFile(cloud.certificates.caFile);
        parent.resize(760, 520);
        parent.show();
        profile = std::make_shared<HMProfile>();
        profile->setHhUserId(user);
        profile->setQuillnestPassword(password);
        // The operations and the sheet share one HMProfile object, so a field edit seen by one is
        // seen by the other.
        operations = std::make_shared<PeerOperations>(profile);
        sheet = std::make_unique<HMQuillnestGoogleWindowController>();
        sheet->setParentWindow(&parent);
        sheet->setProfile(profile);
        sheet->setOperations(operations);
        // The parent window, profile and operations are all set before showPanel, so the panel
        // opens with everything it uses already in place.
        sheet->showPanel();
    }
    ~CloudSheet()
    {
        // Answered alerts hand their end to the event loop; it runs before the sheet and alerts go.
        testsupport::waitUntil([] { return false; }, std::chrono::milliseconds(200));
    }

    // Returns an empty string while the status field is hidden. A test waiting for "empty" is
    // therefore satisfied both by a hidden line and by a blank one.
    QString statusLine() { return sheet->connectorStatusField()->isVisible() ? sheet->connectorStatusField()->text() : QString(); }
    bool waitForStatus(const QString &start)
    {
        // Matches by prefix, polling up to 20 seconds. It returns false on timeout, which callers
        // turn into an ASSERT failure.
        return testsupport::waitUntil([&] { return statusLine().startsWith(start); }, std::chrono::seconds(20));
    }
    QStringList accountActions() const
    {
        QStringList actions;
        // Reads the requests in the order the peer recorded them. Only the first "Action" in each
        // body is taken, and bodies without one are skipped.
        for (const cloudpeer::ReceivedRequest &request : cloud.peer->requests()) {
            const qsizetype at = request.body.indexOf("\"Action\":\"");
            if (at >= 0)
                actions << QString::fromUtf8(request.body.mid(at + 10)).section(u'"', 0, 0);
        }
        return actions;
    }
    void screenshot(const QString &name)
    {
        // Uses EXPECT, so a failed screenshot is reported but the test keeps running.
        EXPECT_TRUE(platform::saveScreenshot(*sheet->window(), accountScreenshotFolder(), name).ok());
    }

    // Members are destroyed in reverse order. The sheet goes first, then the operations and
    // profile, and the peers last, so nothing the sheet holds outlives the services it talks to.
    PeerFixture cloud;
    SignInFixture google;
    QWidget parent;
    std::shared_ptr<HMProfile> profile;
    std::shared_ptr<PeerOperations> operations;
    std::unique_ptr<HMQuillnestGoogleWindowController> sheet;
};

// The green line is this prefix, then the Google email, then "\nLast Connector Sync: " followed by
// a date or "Never".
const QString kGreenActive = QStringLiteral("Connector is active for Google account: ");

// Counts the reachability notifications one monitor posts.
struct MonitorNotifications
{
    // The observer is restricted to this monitor as sender and captures this. The object must
    // therefore keep one address for as long as the observer can fire. count is declared before
    // token, so it is already zero when the observer is registered.
    explicit MonitorNotifications(const std::shared_ptr<Reachability> &monitor)
        : token(platform::NotificationCenter::defaultCenter().addObserver(
              QString::fromLatin1(kReachabilityChangedNotification), monitor.get(), [this](const platform::Notification &) { ++count; }))
    {
    }
    // The monitor reports the link up; answers once the notification and whatever observers queued
    // in answer to it have run on the main queue.
    bool deliverChange(Reachability &monitor)
    {
        const int before = count;
        // Feeds the monitor a reachable report directly, as if the system had signalled a change.
        monitor.reachabilityChanged(platform::net::kReachabilityFlagsReachable);
        // Returns false if the notification never arrives, before any flush is attempted.
        if (!testsupport::waitUntil([&] { return count > before; }))
            return false;
        bool flushed = false;
        // The main queue runs its blocks in order. Once this marker block has run, every block
        // that observers queued in answer to the notification has run too.
        platform::DispatchQueue::main()->async([&flushed] { flushed = true; });
        return testsupport::waitUntil([&] { return flushed; });
    }

    int count = 0;
    platform::ObserverToken token;
};

} // namespace

TEST(CloudAccountSheet, LocalErrorsWrongPasswordAndTheCreationQuestion)
{
    {
        // Both credentials are empty. The alert asks for the password, so the password is checked
        // before the username.
        CloudSheet sheet{QString(), QString()};
        // Each scripted return code answers one alert. The loop below appends one code per further
        // alert it expects.
        ScriptedAlertResponder responder({NSAlertFirstButtonReturn});
        sheet.screenshot(QStringLiteral("cloud-empty"));
        QTest::mouseClick(sheet.sheet->window()->findChild<QPushButton *>("connectButton"), Qt::LeftButton);
        ASSERT_TRUE(testsupport::waitUntil([&] { return !responder.recordedAlerts().isEmpty(); }));
        EXPECT_EQ(responder.recordedAlerts().first().messageText, "Enter a password.");
        EXPECT_EQ(sheet.statusLine(), "Checking connector status ...") << "the checking line stays";
        // With a password set, an empty user gets the username prompt, and "@x.com", which has
        // nothing before the @, gets the format error.
        for (const auto &[user, expected] : {std::pair{QString(), QStringLiteral("Enter a username.")},
                                             std::pair{QStringLiteral("@x.com"), QStringLiteral("Invalid user name. User name must be formatted as an email address.")}}) {
            sheet.profile->setHhUserId(user);
            sheet.profile->setQuillnestPassword(QStringLiteral("secret"));
            responder.appendReturnCode(NSAlertFirstButtonReturn);
            sheet.sheet->nextPushed();
            // recordedAlerts keeps every alert, so the last one is compared. The init-capture
            // copies the structured binding into the lambda.
            ASSERT_TRUE(testsupport::waitUntil([&, expected = expected] { return responder.recordedAlerts().last().messageText == expected; }));
        }
        // Every error so far was caught before any request was sent.
        EXPECT_TRUE(sheet.accountActions().isEmpty()) << "local errors ask nothing";
    }
    {
        // The peer answers a wrong password as an unknown user (1); a service answering 2 gets this.
        CloudSheet sheet;
        ScriptedAlertResponder responder({NSAlertFirstButtonReturn});
        // Feeds a reply straight to the handler, bypassing the network, to reach the Result 2
        // branch the peer never produces.
        sheet.sheet->credentialsValidated(QVariantMap{{"Result", 2}});
        ASSERT_TRUE(testsupport::waitUntil([&] { return !responder.recordedAlerts().isEmpty(); }));
        EXPECT_EQ(responder.recordedAlerts().first().messageText, "Invalid password.");
        // A non-map reply and an unknown Result 7 are handed in as well. The only check afterwards
        // is that neither led to a request to the peer.
        sheet.sheet->credentialsValidated(QStringLiteral("not a reply"));
        sheet.sheet->credentialsValidated(QVariantMap{{"Result", 7}});
        EXPECT_TRUE(sheet.accountActions().isEmpty());
    }
    {
        // An unknown user: "No" removes the checking line; "Yes" creates the account, whose
        // connector status then starts the Google sign-in.
        CloudSheet sheet(QStringLiteral("new@x.com"), QStringLiteral("secret1"));
        // The first alert is answered with the second button, "No" given the titles Yes, No. The
        // second is answered with "Yes".
        ScriptedAlertResponder responder({NSAlertSecondButtonReturn, NSAlertFirstButtonReturn});
        sheet.sheet->nextPushed();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !responder.recordedAlerts().isEmpty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(responder.recordedAlerts().first().messageText,
                  "Quillnest user new@x.com does not exist. Would you like to create this user account?");
        EXPECT_EQ(responder.recordedAlerts().first().buttonTitles, QStringList({"Yes", "No"}));
        // After "No" the checking line goes away, and no create request is sent.
        ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.statusLine().isEmpty(); }));
        // The second press verifies again, meets the same unknown user and answers "Yes". That
        // leads to create, then the connector check.
        sheet.sheet->nextPushed();
        ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.google.openCount() == 1; }, std::chrono::seconds(20)));
        // One verify per press, then create, then connectors. This order shows the connector check
        // follows the account creation.
        EXPECT_EQ(sheet.accountActions(), QStringList({"verify", "verify", "create", "connectors"}));
        // A new account has no connector, so the sheet answers "no" and opens the Google sign-in
        // in the browser panel.
        EXPECT_EQ(sheet.sheet->hasValidGoogleConnector(), "no");
        EXPECT_TRUE(sheet.sheet->isBrowserPanelShown());
    }
}

TEST(CloudAccountSheet, ConnectsTheGoogleAccountAndShowsTheActiveConnector)
{
    CloudSheet sheet;
    sheet.sheet->nextPushed();
    // An openCount of 1 means the sign-in URL was handed to the browser exactly once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.google.openCount() == 1; }, std::chrono::seconds(20)));
    sheet.screenshot(QStringLiteral("cloud-waiting-for-browser"));
    ASSERT_TRUE(browse(sheet.google.openedUrl(), sheet.google.caFile(), true).reachedListener);
    // "Success!" appears once the connector has been created at the cloud peer from the sign-in's
    // result.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.sheet->statusField()->text() == "Success!"; }, std::chrono::seconds(20)));
    sheet.screenshot(QStringLiteral("cloud-connector-made"));
    ASSERT_TRUE(sheet.waitForStatus(kGreenActive));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.sheet->isBrowserPanelShown(); }));
    // The email comes from the Google peer's user information. "Never" means the new connector has
    // not synced yet.
    EXPECT_EQ(sheet.statusLine(), kGreenActive + "me@example.com\nLast Connector Sync: Never");
    sheet.screenshot(QStringLiteral("cloud-connector-active"));

    const QList<cloudpeer::Connector> connectors = sheet.cloud.peer->connectors(kUser);
    ASSERT_EQ(connectors.size(), 1);
    EXPECT_EQ(connectors.first().type, "Google");
    EXPECT_EQ(connectors.first().email, "me@example.com");
    // The stored token and email are the values handed to makeNewGoogleConnector; conduits come
    // from the global set there.
    EXPECT_EQ(connectors.first().token, "1//rt");
    EXPECT_EQ(connectors.first().conduits, "AD");
    EXPECT_TRUE(connectors.first().source.startsWith("HMM "));
    // verify and connectors come from the press, and updateConnector creates the connector. The
    // final verify and connectors are the re-check that produces the green line.
    EXPECT_EQ(sheet.accountActions(), QStringList({"verify", "connectors", "updateConnector", "verify", "connectors"}));

    // Connecting again: the notice, then the green line; no browser.
    ScriptedAlertResponder responder({NSAlertFirstButtonReturn});
    // A second press with a valid connector shows only the notice.
    sheet.sheet->nextPushed();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !responder.recordedAlerts().isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(responder.recordedAlerts().first().messageText, "Your account is already connected with Google. Nothing to do here.");
    // Still 1, so no second browser window was opened.
    EXPECT_EQ(sheet.google.openCount(), 1);
    EXPECT_EQ(sheet.sheet->hasValidGoogleConnector(), "yes");

    // The interface file's add action: the customer sign-in page for the validated account, with the
    // checking line shown and the check armed for the next focus.
    sheet.sheet->addConnector();
    // addConnector opens its page through the same opener the Google fixture records.
    const QUrl page = sheet.google.openedUrl();
    EXPECT_EQ(page.toString(QUrl::RemoveQuery), "https://www.quillnest.com/customer/signin");
    const QUrlQuery query(page);
    EXPECT_EQ(query.queryItemValue("email", QUrl::FullyDecoded), kUser);
    // The token is the MD5 of the password as lowercase hex, never the password itself.
    EXPECT_EQ(query.queryItemValue("token", QUrl::FullyDecoded),
              QString::fromLatin1(QCryptographicHash::hash(kPassword.toUtf8(), QCryptographicHash::Md5).toHex()));
    // Checks the raw encoding: email comes before token, and the @ is percent-encoded.
    EXPECT_TRUE(page.toEncoded().contains("email=u%40x.com&token=")) << page.toEncoded().toStdString();
    // The checking line is shown at once, before any focus change.
    EXPECT_EQ(sheet.statusLine(), "Checking connector status ...");
}

TEST(CloudAccountSheet, FailedConnectorAndMissingAddressShowTheirTexts)
{
    CloudSheet sheet;
    // The user information answers without the address: the manual set-up help.
    sheet.google.peer().addSwitch(googlepeer::Switch{googlepeer::SwitchKind::Expired401, QStringLiteral("/oauth2/v1/userinfo"), 1});
    sheet.sheet->nextPushed();
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.google.openCount() == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(browse(sheet.google.openedUrl(), sheet.google.caFile(), true).reachedListener);
    // helpButton can be null before the failure path creates it, so the pointer is tested before
    // visibility.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.sheet->helpButton() && sheet.sheet->helpButton()->isVisible(); },
                                       std::chrono::seconds(20)));
    EXPECT_TRUE(sheet.sheet->statusField()->text().startsWith("Sorry, for some reason"));
    sheet.screenshot(QStringLiteral("cloud-manual-help"));
    QTest::mouseClick(sheet.sheet->helpButton(), Qt::LeftButton);
    // The help button opens the service's own page, recorded by the same opener as the sign-in
    // URL.
    EXPECT_EQ(sheet.google.openedUrl().host(), "www.quillnest.com");
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.sheet->isBrowserPanelShown(); }, std::chrono::seconds(20)));
    // No connector was stored, because the connector request needs the missing address.
    EXPECT_TRUE(sheet.cloud.peer->connectors(kUser).isEmpty()) << "nothing was sent";
    // The re-check after the help only empties the line.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.accountActions().endsWith("connectors") && sheet.statusLine().isEmpty(); },
                                       std::chrono::seconds(20)));

    // A connector answer with a blank before the 0 is a failure.
    sheet.sheet->didReceiveCreateConnectorResponse(QStringLiteral("{\"Result\": 0}"));
    // Only an exact 0 result counts as success, so this reply shows the failure text.
    EXPECT_EQ(sheet.sheet->statusField()->text(), "Unable to create Google connector.");
}

TEST(CloudAccountSheet, UnreachableNetworkAndTheRecheckOnActivation)
{
    CloudSheet sheet;
    sheet.operations->reachable = false;
    sheet.sheet->nextPushed();
    // Checked right after the press without waiting, so the unavailable line is set synchronously,
    // and no operation is called.
    EXPECT_EQ(sheet.statusLine(), "Google connector status unavailable (network connection not available).");
    EXPECT_TRUE(sheet.accountActions().isEmpty());
    sheet.screenshot(QStringLiteral("cloud-unavailable"));
    // The network is back; activation asks for the connector status only.
    sheet.operations->reachable = true;
    // Posting the activation notification stands in for the application becoming active again.
    platform::NotificationCenter::defaultCenter().postNotificationName(QStringLiteral("kApplicationDidBecomeActive"));
    // Exactly one connectors action and no verify: activation asks for the connector status alone.
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.accountActions() == QStringList({"connectors"}); }, std::chrono::seconds(20)));
    // A reachability change runs the silent re-check once armed.
    sheet.operations->reachable = false;
    // The silent check shows the unavailable line at once. It then still sends a verify and a
    // connectors, which the wait for three actions below picks up.
    sheet.sheet->checkForConnectorStatusSilent();
    EXPECT_EQ(sheet.statusLine(), "Google connector status unavailable (network connection not available).");
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.accountActions().size() == 3; }, std::chrono::seconds(20)));
    sheet.operations->reachable = true;
    // Posted without a sender, this reaches the sheet's armed re-check, which sends another verify
    // and connectors.
    platform::NotificationCenter::defaultCenter().postNotificationName(QStringLiteral("kReachabilityChangedNotification"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.accountActions().size() >= 5; }, std::chrono::seconds(20)))
        << sheet.accountActions().join(u' ').toStdString();
    // The full sequence: activation's check, the silent check's pair, and the reachability
    // re-check's pair.
    EXPECT_EQ(sheet.accountActions(), QStringList({"connectors", "verify", "connectors", "verify", "connectors"}));
}

// The sheet runs its own internet monitor while open: a change it reports runs the armed re-check;
// once the sheet closes or goes, the monitor is stopped and its reports reach nothing.
TEST(CloudAccountSheet, InternetMonitorRunsWhileTheSheetIsOpen)
{
    // Outlives both blocks, so the final check can see whether the second monitor was freed.
    std::weak_ptr<Reachability> gone;
    {
        CloudSheet sheet;
        const std::shared_ptr<Reachability> monitor = sheet.sheet->internetReachability();
        ASSERT_TRUE(monitor);
        // While running, the monitor returns itself as its reachability object. After it is
        // stopped, that object is empty.
        EXPECT_EQ(monitor->reachabilityObject(), monitor) << "the notifier runs";
        MonitorNotifications notifications(monitor);
        sheet.operations->reachable = false;
        sheet.sheet->nextPushed();
        EXPECT_EQ(sheet.statusLine(), "Google connector status unavailable (network connection not available).");
        sheet.operations->reachable = true;
        // Reachable is true again before the change is delivered, so the re-check can reach the
        // peer.
        ASSERT_TRUE(notifications.deliverChange(*monitor));
        // One call shows the sheet's observer ran within the flush that deliverChange waits for.
        EXPECT_EQ(sheet.operations->silentChecks, 1);
        // The silent check's requests reach the peer as verify then connectors.
        ASSERT_TRUE(testsupport::waitUntil([&] { return sheet.accountActions() == QStringList({"verify", "connectors"}); },
                                           std::chrono::seconds(20)))
            << sheet.accountActions().join(u' ').toStdString();

        // Closed: the notifier stops, and a change armed and reported afterwards is not handled.
        sheet.sheet->okPushed();
        // Closing the sheet stops the monitor: its object and serial queue are both cleared.
        EXPECT_FALSE(monitor->reachabilityObject());
        EXPECT_FALSE(monitor->reachabilitySerialQueue());
        sheet.operations->reachable = false;
        sheet.sheet->nextPushed();
        sheet.operations->reachable = true;
        // The monitor still posts, which the notification count confirms, but the closed sheet no
        // longer answers.
        ASSERT_TRUE(notifications.deliverChange(*monitor));
        // Still 1: the press after closing armed nothing that runs.
        EXPECT_EQ(sheet.operations->silentChecks, 1);
    }
    {
        // Destroyed while open, its answer to a change already queued: nothing runs on the gone
        // sheet, later changes reach nothing, and the monitor, stopped, is freed with its last owner.
        CloudSheet sheet;
        std::shared_ptr<Reachability> monitor = sheet.sheet->internetReachability();
        ASSERT_TRUE(monitor);
        gone = monitor;
        MonitorNotifications notifications(monitor);
        sheet.operations->reachable = false;
        sheet.sheet->nextPushed();
        sheet.operations->reachable = true;
        platform::NotificationCenter::defaultCenter().postNotificationName(QString::fromLatin1(kReachabilityChangedNotification),
                                                                           monitor.get());
        // Delivery to observers is synchronous, so the count is 1 without waiting, while the
        // sheet's answer stays queued.
        ASSERT_EQ(notifications.count, 1);
        // Destroys the sheet while its answer to the change is still queued on the main queue.
        sheet.sheet.reset();
        EXPECT_FALSE(monitor->reachabilityObject());
        ASSERT_TRUE(notifications.deliverChange(*monitor));
        EXPECT_EQ(notifications.count, 2);
        // Zero silent checks: the queued answer found the sheet gone and did nothing.
        EXPECT_EQ(sheet.operations->silentChecks, 0);
        // Drops the test's own reference, then drains the main queue so no queued block can keep
        // the monitor alive.
        monitor.reset();
        platform::DispatchQueue::runMainQueueUntilEmpty();
    }
    // The monitor was freed once its last owner let go.
    EXPECT_TRUE(gone.expired());
}

TEST(CloudAccountSheet, ConnectorTextsOfTheReply)
{
    // A fixed locale keeps the formatted sync date stable across machines.
    platform::Locale::setCurrent(platform::Locale(QStringLiteral("en_US")));
    // A reply without a Google connector yields no line at all.
    EXPECT_EQ(HMQuillnestGoogleWindowController::connectorStatusText(QStringLiteral("[{\"Type\":\"Exchange\"}]")), QString());
    EXPECT_EQ(HMQuillnestGoogleWindowController::connectorStatusText(QVariant()), QString());
    // An all-zero sync date shows "Never". With no email, nothing follows the prefix.
    EXPECT_EQ(HMQuillnestGoogleWindowController::connectorStatusText(QStringLiteral("[{\"Type\":\"Google\",\"LastSync\":\"0000-00-00 00:00:00\"}]")),
              kGreenActive + "\nLast Connector Sync: Never");
    // The Google entry is found even when it is not first in the array.
    EXPECT_EQ(HMQuillnestGoogleWindowController::connectorStatusText(
                  QStringLiteral("[{\"Type\":\"Other\",\"LastSync\":\"2024-01-02 03:04:05\"},"
                                 "{\"Type\":\"Google\",\"Email\":\"me@example.com\",\"LastSync\":\"0000\"}]")),
              kGreenActive + "me@example.com\nLast Connector Sync: Jan 2, 2024 03:04:05");
    // Restores the default locale so later tests are unaffected.
    platform::Locale::setCurrent(std::nullopt);
}

TEST(CloudAccountSheet, TabReachesEveryControlAndReturnIsOk)
{
    CloudSheet sheet;
    QWidget *window = sheet.sheet->window();
    window->findChild<QLineEdit *>("userNameField")->setFocus();
    QStringList visited;
    // Seven presses of Tab visit the seven controls listed below, in order.
    for (int step = 0; step < 7; ++step) {
        QWidget *focused = window->focusWidget();
        ASSERT_NE(focused, nullptr);
        visited << focused->objectName();
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, QStringList({"userNameField", "passwordField", "createQuillnestAccountButton",
                                    "manageQuillnestAccountButton", "connectButton", "cancelButton", "okButton"}));
    // Typing edits the profile; Return is OK.
    QLineEdit *name = window->findChild<QLineEdit *>("userNameField");
    name->setFocus();
    name->selectAll();
    // Replaces the selected text. The profile is checked right after with no wait, so each edit
    // reaches it at once.
    QTest::keyClicks(name, "me@x.com");
    EXPECT_EQ(sheet.profile->hhUserId(), "me@x.com");
    QTest::keyClick(name, Qt::Key_Return);
    // Return triggers OK, which closes the sheet without sending any request.
    EXPECT_FALSE(sheet.sheet->isSheetOpen());
    EXPECT_TRUE(sheet.accountActions().isEmpty());
}

// A service that holds the check's requests is answered by the check's deadline, which says what to do.
// A refused connection is known at once: the check ends in an error naming it, long before its
// deadline. Cancel then ends the sheet, puts back the credentials it opened with and no later answer
// reaches it.
TEST(CloudAccountSheet, ASilentCheckEndsAtItsDeadlineARefusedOneAtOnceAndCancelKeepsTheOldPassword)
{
    {
        CloudSheet silent;
        // Holds every account request without answering, so only the sheet's own deadline can end
        // the check.
        silent.cloud.peer->addSwitch({cloudpeer::SwitchKind::Stall, QStringLiteral("/v1/account.php")});
        // Shortens the deadline so the test does not wait the full default.
        silent.sheet->setConnectorCheckTimeout(std::chrono::milliseconds(300));
        QTest::mouseClick(silent.sheet->window()->findChild<QPushButton *>("connectButton"), Qt::LeftButton);
        EXPECT_EQ(silent.statusLine(), "Checking connector status ...");
        ASSERT_TRUE(silent.waitForStatus(QString::fromLatin1(HMQuillnestGoogleWindowController::kNoAnswerText)))
            << "the line shows " << silent.statusLine().toStdString();
        // The indicator is hidden again once the deadline has answered the check.
        EXPECT_FALSE(silent.sheet->indicator()->isVisible()) << "the spinner stopped";
        silent.screenshot(QStringLiteral("cloud-no-answer"));
    }
    CloudSheet sheet;
    // With the peer stopped, connections are refused at once instead of hanging.
    sheet.cloud.peer->stop();
    QLineEdit *password = sheet.sheet->window()->findChild<QLineEdit *>("passwordField");
    password->selectAll();
    QTest::keyClicks(password, "unchecked");
    // The typed password is in the profile before any check runs. Cancel must later undo it.
    EXPECT_EQ(sheet.profile->quillnestPassword(), "unchecked");
    const auto clicked = std::chrono::steady_clock::now();
    QTest::mouseClick(sheet.sheet->window()->findChild<QPushButton *>("connectButton"), Qt::LeftButton);
    EXPECT_EQ(sheet.statusLine(), "Checking connector status ...");
    const QString unreachable =
        QString::fromLatin1(HMQuillnestGoogleWindowController::kUnreachableText).section(u'(', 0, 0);
    ASSERT_TRUE(sheet.waitForStatus(unreachable)) << "the line shows " << sheet.statusLine().toStdString();
    // Finishing within 5 seconds shows the refusal was reported by the failed connection, not by
    // the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(5))
        << "the check's deadline is " << HMQuillnestGoogleWindowController::kConnectorCheckTimeout.count() << " ms";
    EXPECT_FALSE(sheet.sheet->indicator()->isVisible()) << "the spinner stopped";
    const QString refused = sheet.statusLine();
    sheet.screenshot(QStringLiteral("cloud-unreachable"));

    QTest::mouseClick(sheet.sheet->window()->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
    EXPECT_FALSE(sheet.sheet->isSheetOpen());
    // Cancel restores the credentials the sheet opened with, dropping the unchecked password.
    EXPECT_EQ(sheet.profile->quillnestPassword(), kPassword);
    EXPECT_EQ(sheet.profile->hhUserId(), kUser);
    // A late answer finds the sheet no longer listening.
    platform::NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(HMQuillnestSync::kValidateQuillnestConnectorStatus), &sheet,
        {{QStringLiteral("object"), QStringLiteral("[]")}});
    // The wait always times out; it only gives any late handler time to run.
    testsupport::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    // The line still shows the refusal text, so the posted status reply was not handled.
    EXPECT_EQ(sheet.sheet->connectorStatusField()->text(), refused);
}
