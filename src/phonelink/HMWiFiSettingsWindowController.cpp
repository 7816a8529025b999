/*
 * Runs the Wi-Fi pairing sheet around a UDP listener whose datagrams arrive on the controller's
 * own serial queue. Each Pair press replaces the listener and shows a modal instruction alert. The
 * datagram handler keeps only ASCII datagrams that carry a non-empty device id from a usable
 * sender address. It stores the id and address under the mutex, then waits on the main thread to
 * dismiss the alert and ask the pairing question. m_isClosing, closeListener and the destructor's
 * drain of the delegate queue make sure no reader touches the window after the sheet is gone.
 */
#include "phonelink/HMWiFiSettingsWindowController.h"

#include "ui_HMWiFiSettingsWindowController.h"

#include "phonelink/CocoaAsyncSocket/GCDAsyncUdpSocket.h"
#include "phonelink/DeviceAnnouncement.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/KeyRouting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/LockedField.h"
#include "sync/HMProfile.h"

#include <QAbstractButton>
#include <QLabel>

using platform::consoleLog;

namespace {

const QString kDelegateQueueLabel = QStringLiteral("com.harrowmere.wifisettings.queue");
// How long the sheet waits, when it goes away, for a datagram being read to stop.
constexpr auto kReaderStopTimeLimit = std::chrono::seconds(10);

// Any byte above 127 rejects the datagram; an empty payload passes.
bool isAscii(const QByteArray &payload)
{
    for (const char byte : payload) {
        if (static_cast<unsigned char>(byte) > 127)
            return false;
    }
    return true;
}

} // namespace

HMWiFiSettingsWindowController::HMWiFiSettingsWindowController()
    : FormWindowController(QStringLiteral("HMWiFiSettingsWindow")),
      m_delegateQueue(platform::DispatchQueue::createSerial(kDelegateQueueLabel))
{
}

HMWiFiSettingsWindowController::~HMWiFiSettingsWindowController()
{
    // Set first, so a reader that has already passed its first check still stops at the
    // main-thread step instead of touching a window being destroyed.
    m_isClosing = true;
    closeListener();
    // A datagram being read may be waiting for the main thread, which is here: run the main queue
    // until the reader has finished, so it neither deadlocks nor outlives the sheet.
    auto isDrained = std::make_shared<std::atomic<bool>>(false);
    // The queue is serial, so this block runs only after every datagram handler queued before it
    // has returned. isDrained is shared so the block can still write it if the wait below has
    // given up.
    m_delegateQueue->async([isDrained] { *isDrained = true; });
    // Pumping the main queue lets a handler blocked in MainQueue::sync finish; after
    // kReaderStopTimeLimit the destructor goes on regardless.
    platform::MainQueue::shared()->runUntil([&isDrained] { return isDrained->load(); },
                                            platform::deadlineAfter(kReaderStopTimeLimit));
}

void HMWiFiSettingsWindowController::setProfile(std::shared_ptr<HMProfile> profile)
{
    m_profile = std::move(profile);
    // With no window yet, windowDidLoad shows the profile instead.
    if (isWindowLoaded())
        showProfileInFields();
}

QString HMWiFiSettingsWindowController::devicePairName() const
{
    // The reader writes these fields on the delegate queue, so every read takes the same mutex.
    return platform::lockedCopy(m_devicePairMutex, m_devicePairName);
}

QString HMWiFiSettingsWindowController::devicePairIPAddress() const
{
    return platform::lockedCopy(m_devicePairMutex, m_devicePairIPAddress);
}

QPushButton *HMWiFiSettingsWindowController::pairDeviceButton()
{
    window();
    return m_ui->pairDeviceButton;
}

void HMWiFiSettingsWindowController::loadInterface(QDialog &window)
{
    FormWindowController::loadInterface(window);
    connect(m_ui->pairDeviceButton, &QPushButton::clicked, this, [this] { pairDevicePushed(); });
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { okPushed(); });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { cancelPushed(); });
    // Escape and a close request take the Cancel path, so they also restore the values the profile
    // had when the sheet opened.
    platform::routeEscapeAndClose(window, [this] { cancelPushed(); });
}

void HMWiFiSettingsWindowController::windowDidLoad()
{
    localizeXib();
    // The listener needs nothing the system might lack (on the original platform it needed a recent
    // system version), so pairing is always offered.
    m_ui->pairDeviceButton->setVisible(true);
    m_ui->pairDeviceButton->setEnabled(true);
    showProfileInFields();
}

void HMWiFiSettingsWindowController::localizeXib()
{
    localizeLabels({{1001, "device_name"}, {1002, "ip_address"}, {1003, "wifi_instructions"}});
}

void HMWiFiSettingsWindowController::showPanel()
{
    // The snapshot for Cancel; without a profile both are empty and Cancel has nothing to restore.
    m_openedPassword = m_profile ? m_profile->hhPassword() : QString();
    m_openedAddress = m_profile ? m_profile->hhIpAddress() : QString();
    beginSheet(m_parentWindow);
}

void HMWiFiSettingsWindowController::pairDevicePushed()
{
    // Cleared so that each Pair press may ask the pairing question once more.
    m_didShowPairingDialog = false;
    // The previous listener, if any, is closed before its replacement binds m_listenPort.
    closeListener();
    consoleLog(QStringLiteral("Udp port %1").arg(m_udpSocket ? m_udpSocket->localPort() : 0));

    m_udpSocket = GCDAsyncUdpSocket::create(this, m_delegateQueue);
    consoleLog(QStringLiteral("udpSocket %1").arg(reinterpret_cast<quintptr>(m_udpSocket.get()), 0, 16));
    // On failure the attempt only logs: no alert is shown and m_isRunning stays false.
    if (const std::optional<QString> failure = m_udpSocket->startListening(m_listenPort)) {
        consoleLog(*failure);
        return;
    }
    consoleLog(QStringLiteral("Udp Echo server started on port %1").arg(m_udpSocket->localPort()));
    m_isRunning = true;
    // Broadcast announcements are welcome, unicast ones arrive without it.
    static_cast<void>(m_udpSocket->enableBroadcast(true));

    m_pairingAlert = std::make_unique<platform::Alert>();
    m_pairingAlert->setMessageText(QStringLiteral("Press 'Sync' on Quillpad to pair with Harrowmere"));
    m_pairingAlert->setAlertStyle(platform::AlertStyle::Warning);
    // Kept as a QPointer so dismissInfoDialog finds null, and clicks nothing, once the button has
    // gone.
    m_alertOk = m_pairingAlert->addButtonWithTitle(QStringLiteral("OK"));
    m_pairingAlert->runModal();
}

void HMWiFiSettingsWindowController::udpSocketDidReceiveData(GCDAsyncUdpSocket *, const QByteArray &data,
                                                             const QByteArray &address, const QVariant &)
{
    if (m_isClosing)
        return;
    const QString host = GCDAsyncUdpSocket::hostFromAddress(address);
    // A non-ASCII datagram is logged only by sender host and port, never by its contents.
    if (!isAscii(data)) {
        QString senderHost;
        quint16 senderPort = 0;
        GCDAsyncUdpSocket::getHost(&senderHost, &senderPort, address);
        consoleLog(QStringLiteral("Unknown Message: %1:%2").arg(senderHost, QString::number(senderPort)));
        return;
    }
    // Only a bounded, escaped prefix is logged: datagrams come from anyone on the network.
    const QString loggedText = datagramForLog(data);
    consoleLog(QStringLiteral("msg %1").arg(loggedText));

    // A datagram without an id is not an announcement: it must neither replace the address of the
    // phone read before nor bring up a question about it.
    const std::optional<QString> deviceId = deviceIdFromAnnouncement(data);
    const std::optional<QString> deviceAddress = deviceAddressFromSenderHost(host);
    // Both the id and the address must be present, and the id must be non-empty, before anything
    // stored is replaced.
    if (!deviceId || deviceId->isEmpty() || !deviceAddress)
        return;
    {
        // Both fields change under one lock, so a reader never pairs the name of one announcement
        // with the address of another.
        const std::lock_guard lock(m_devicePairMutex);
        m_devicePairName = *deviceId;
        m_devicePairIPAddress = *deviceAddress;
    }
    consoleLog(QStringLiteral("addressString %1").arg(*deviceAddress));
    consoleLog(loggedText);

    // The reader blocks here until the main thread has run the block, which is why the destructor
    // keeps the main queue running. m_isClosing is checked again because the sheet may have begun
    // closing during the wait.
    platform::MainQueue::shared()->sync([this] {
        if (m_isClosing)
            return;
        dismissInfoDialog();
        showPairingDialog();
    });
}

void HMWiFiSettingsWindowController::dismissInfoDialog()
{
    platform::MainQueue::shared()->async([alertOk = m_alertOk] {
        if (alertOk)
            alertOk->click();
    });
}

void HMWiFiSettingsWindowController::showPairingDialog()
{
    const QString deviceName = devicePairName();
    const QString deviceAddress = devicePairIPAddress();
    // The flag is set only on a Yes or Cancel answer, so any other return code lets the next
    // announcement ask again.
    if (m_didShowPairingDialog || deviceName.isEmpty() || deviceAddress.isEmpty())
        return;
    platform::Alert question;
    question.setMessageText(
        QStringLiteral("Detected device '%1' from %2. Would you like to pair Harrowmere with this device?")
            .arg(deviceName, deviceAddress));
    question.setAlertStyle(platform::AlertStyle::Informational);
    question.addButtonWithTitle(QStringLiteral("Yes"));
    question.addButtonWithTitle(QStringLiteral("Cancel"));
    const int answer = question.runModal();
    if (answer == platform::NSAlertFirstButtonReturn) {
        consoleLog(QStringLiteral("User entered:"));
        yesButtonPushed();
        m_didShowPairingDialog = true;
    } else if (answer == platform::NSAlertSecondButtonReturn) {
        consoleLog(QStringLiteral("User cancelled"));
        m_didShowPairingDialog = true;
    }
}

void HMWiFiSettingsWindowController::yesButtonPushed()
{
    const QString deviceName = devicePairName();
    const QString deviceAddress = devicePairIPAddress();
    consoleLog(QStringLiteral("self.devicePairIPAddress %1").arg(deviceAddress));
    if (!m_profile)
        return;
    m_profile->setHhIpAddress(deviceAddress);
    // The device id is stored as the profile's password.
    m_profile->setHhPassword(deviceName);
    if (isWindowLoaded())
        showProfileInFields();
    // commitEditing then writes the just-refreshed fields back into the profile; without a loaded
    // window it changes nothing.
    commitEditing();
}

void HMWiFiSettingsWindowController::okPushed()
{
    // Closing first stops any further announcement from changing the profile after OK.
    closeListener();
    commitEditing();
    endSheet(platform::NSModalResponseOK);
}

void HMWiFiSettingsWindowController::cancelPushed()
{
    closeListener();
    // Restoring the snapshot also undoes a Yes given while the sheet was open.
    if (m_profile) {
        m_profile->setHhPassword(m_openedPassword);
        m_profile->setHhIpAddress(m_openedAddress);
    }
    if (isWindowLoaded())
        showProfileInFields();
    endSheet(platform::NSModalResponseCancel);
}

void HMWiFiSettingsWindowController::didEndSheet(int)
{
    // Every way the sheet ends passes through here, so the listener is always closed by then.
    closeListener();
    window()->hide();
}

void HMWiFiSettingsWindowController::commitEditing()
{
    if (!m_profile || !isWindowLoaded())
        return;
    m_profile->setHhPassword(m_ui->deviceNameField->text());
    m_profile->setHhIpAddress(m_ui->ipAddressField->text());
}

void HMWiFiSettingsWindowController::closeListener()
{
    if (!m_udpSocket)
        return;
    // Datagrams already queued for the old listener are dropped with its delegate.
    m_udpSocket->synchronouslySetDelegate(nullptr);
    m_udpSocket->close();
    m_isRunning = false;
}

void HMWiFiSettingsWindowController::showProfileInFields()
{
    m_ui->deviceNameField->setText(m_profile ? m_profile->hhPassword() : QString());
    m_ui->ipAddressField->setText(m_profile ? m_profile->hhIpAddress() : QString());
}
