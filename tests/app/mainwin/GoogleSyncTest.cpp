// The main window's Google road: Synchronize on a Google-direct profile runs the Google sync against
// the Google peer as a program, with the progress sheet over the window.
#include "GooglePeerProcess.h"
#include "MainWindowTestSupport.h"

#include "app/HMSyncProgressController.h"
#include "foundation/GlobalVariables.h"
#include "platform/restkit/RKClient.h"
#include "support/TestSupport.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QPushButton>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

// Fills a Google-direct profile with contact, calendar and task sync all off, so a run only
// refreshes the access token from the given refresh token; the reread flag starts set so a test
// can see the run clear it.
void makeGoogleProfile(HMProfile &profile, const QString &refreshToken)
{
    profile.setContactManagerName(QStringLiteral("ContactManagerOutlook15"));
    profile.setContactManager(HMContactManager::Outlook15);
    profile.setDeviceTypeName(QStringLiteral("google_devicetype"));
    profile.setSyncMethodName(QStringLiteral("direct_sync_method"));
    profile.setSyncMethod(HMSyncMethod::GoogleDirect);
    profile.setGoogleDirectUsername(kEmail);
    profile.setGoogleAccessToken(QStringLiteral("ya29.old"));
    profile.setGoogleRefreshToken(refreshToken);
    profile.setContactSyncEnabled(false);
    profile.setCalendarSyncEnabled(false);
    profile.setTaskSyncEnabled(false);
    profile.setRereadAppleOnNextSync(true);
}

class GoogleMainWindow : public MainWindowTest
{
protected:
    // Each test starts its own Google peer in a fresh temporary folder and points the client at it
    // over https on the peer's port, adding the peer's CA file so its certificate is accepted.
    void SetUp() override
    {
        MainWindowTest::SetUp();
        m_peer = std::make_unique<GooglePeerProcess>(m_peerFolder.path(), QStringLiteral(HM_GOOGLE_PEER_PATH));
        ASSERT_GT(m_peer->port, 0);
        qputenv("HM_GOOGLE_API_HOST", QStringLiteral("https://127.0.0.1:%1/").arg(m_peer->port).toLatin1());
        platform::RKClient::setDefaultExtraCACertificatesFile(m_peer->caFile);
        m_outlook->version = QStringLiteral("16.43");
    }
    // Undoes SetUp after the base teardown has run: the CA file and the API host variable are
    // cleared, then the peer process is released.
    void TearDown() override
    {
        MainWindowTest::TearDown();
        platform::RKClient::setDefaultExtraCACertificatesFile(QString());
        qunsetenv("HM_GOOGLE_API_HOST");
        m_peer.reset();
    }

    // Clicks Synchronize and waits until the sheet reads the overall text.
    std::shared_ptr<HMSyncProgressController> synchronizeUntil(const QString &overall)
    {
        // The sheet is read straight after the click, so it must already exist once the click
        // returns; without it a failure is recorded and null returned.
        window().outlet<QPushButton>(QStringLiteral("synchronizeButton"))->click();
        const std::shared_ptr<HMSyncProgressController> sheet = window().syncProgressController();
        EXPECT_NE(sheet, nullptr);
        if (!sheet)
            return nullptr;
        // Polls for up to 20 seconds; on timeout both sheet lines are printed to show where the
        // run stopped.
        EXPECT_TRUE(testsupport::waitUntil([&] { return sheet->overallText() == overall; }, 20s))
            << "the sheet reads " << sheet->overallText().toStdString() << " / " << sheet->stepText().toStdString();
        return sheet;
    }

    // Declared before the peer so that, destroyed in reverse order, the folder outlives any peer
    // still held.
    QTemporaryDir m_peerFolder;
    std::unique_ptr<GooglePeerProcess> m_peer;
};

} // namespace

// With every conduit off, the only request the peer should see is the token refresh; the method
// setting is expected to read "direct" and no alert to appear.
TEST_F(GoogleMainWindow, SynchronizeRunsTheGoogleSyncAndSavesTheProfile)
{
    saveWindowProfile(QStringLiteral("Google"), [](HMProfile &profile) { makeGoogleProfile(profile, "1//rt"); });
    launchWindow();
    const std::shared_ptr<HMSyncProgressController> sheet = synchronizeUntil(QStringLiteral("Sync Complete"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(GlobalVariables::getIsGoogleDirect());
    EXPECT_EQ(m_peer->requestPaths(), QStringList({"/oauth2/v4/token"}));
    EXPECT_EQ(m_defaults->stringForKey(QStringLiteral("SyncMethodSetting")), QStringLiteral("direct"));
    EXPECT_TRUE(alertTexts().isEmpty());
    // The run writes the profile as it ends, which may be just after the sheet reads "Sync Complete":
    // its reread flag goes from the file.
    EXPECT_TRUE(testsupport::waitUntil([] {
        // A fresh manager on each poll reads the profile as last written, not a copy held by the
        // window.
        HMProfileManager manager;
        const auto profiles = manager.loadProfiles();
        return profiles && profiles->size() == 1 && !profiles->first()->rereadAppleOnNextSync();
    })) << "awaited the profile saved without its reread flag";
}

TEST_F(GoogleMainWindow, ARevokedGrantOffersTheReauthorizeButtons)
{
    // The refresh token "1//revoked" makes the peer refuse the grant, so the sheet ends in
    // failure.
    saveWindowProfile(QStringLiteral("Google"), [](HMProfile &profile) { makeGoogleProfile(profile, "1//revoked"); });
    launchWindow();
    const std::shared_ptr<HMSyncProgressController> sheet = synchronizeUntil(QStringLiteral("Sync did not finish"));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->stepText(), QStringLiteral("Your Google account is inaccessible.\nClick below to reauthorize "
                                                "access to your Google account."));
    // The reauthorize button may show after the failure text, so its visibility is awaited for up
    // to 10 seconds.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const QPushButton *button = sheet->outlet<QPushButton>(QStringLiteral("reauthorizeButton"));
        return button != nullptr && button->isVisible();
    }, 10s));
}
