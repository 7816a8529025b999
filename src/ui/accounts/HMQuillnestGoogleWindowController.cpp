/*
 * Runs the sheet where a user enters cloud-service credentials and connects a Google account to
 * them, built on HMGoogleSignInSheet. The connect button validates the credentials through
 * HMCloudAccountOperations. Answers come back as notifications, which observeNotifications hands
 * to methods on the main thread, and these move the status line from checking to an error, an
 * offer to create the user, or the connector's state. When no connector exists, the browser
 * sign-in opens; its tokens yield the account's address from Google's user information, a
 * connector is requested with the refresh token, and closing the panel checks the status again.
 * Each check carries a numbered deadline, so a silent service ends in an error rather than an
 * endless spinner.
 */
#include "ui/accounts/HMQuillnestGoogleWindowController.h"

#include "ui_HMQuillnestGoogleWindowController.h"

#include "app/HMAppDelegate.h"
#include "app/HMMainWindowController.h"
#include "cloud/HMQuillnestSync.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "google/HMGoogleSync.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/ErrorPresentation.h"
#include "platform/appkit/Fade.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Workspace.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/ProcessInfo.h"
#include "push/Utilities/Reachability.h"
#include "sync/HMProfile.h"
#include "ui/accounts/HMCloudAccountOperations.h"
#include "ui/accounts/QuillnestPages.h"

#include <QTimer>
#include <QUrlQuery>

namespace {

// The cloud service's web pages.
const QUrl kCreateAccountPage = QuillnestPages::createAccount();
const QUrl kAccountPage = QuillnestPages::account();
const QUrl kCustomerSignInPage = QuillnestPages::customerSignIn();
const QUrl kManualConnectorPage(QStringLiteral("https://www.quillnest.com/support/google-connector"));

const QColor kGreen(10, 142, 10);
const QColor kRed(204, 0, 0);
const QColor kDarkGrey(64, 64, 64);
const QString kInvalidObject = QStringLiteral("Invalid Object");
constexpr int kInputErrorCode = 200;
const QString kNever = QStringLiteral("Never");
// Marks the Google entry in the connector status reply; connectorStatusText returns an empty text
// without it.
const QString kGoogleMarker = QStringLiteral("\"Type\":\"Google\"");

// The text after the marker's first occurrence (at or after the position) up to the next double
// quote, or to the end; nothing without the marker.
std::optional<QString> quotedAfter(const QString &text, const QString &marker, qsizetype from = 0)
{
    // Example: marker "K":" in {"K":"abc","L":1} gives abc, and in {"K":"abc with no closing quote
    // it also gives abc.
    const qsizetype at = text.indexOf(marker, from);
    if (at < 0)
        return std::nullopt;
    // Starts past the marker, so a quote that ends the marker itself is not taken as the end.
    const qsizetype start = at + marker.size();
    const qsizetype end = text.indexOf(u'"', start);
    return text.mid(start, end < 0 ? -1 : end - start);
}

} // namespace

HMQuillnestGoogleWindowController::HMQuillnestGoogleWindowController()
    : HMGoogleSignInSheet(QStringLiteral("HMQuillnestGoogleWindowController")),
      m_ui(std::make_unique<Ui::HMQuillnestGoogleWindowController>())
{
}

// A running monitor keeps itself alive until its notifier stops: the sheet stops it as it goes.
HMQuillnestGoogleWindowController::~HMQuillnestGoogleWindowController()
{
    stopObserving();
}

HMCloudAccountOperations &HMQuillnestGoogleWindowController::operations()
{
    // Looked up on first use and kept, so every call works on the same operations object.
    if (!m_operations)
        m_operations = HMCloudAccountOperations::mainWindowOperations();
    return *m_operations;
}

void HMQuillnestGoogleWindowController::setProfile(std::shared_ptr<HMProfile> profile)
{
    // The values at opening are kept so cancelPushed can restore them after the fields' live
    // edits.
    m_profile = std::move(profile);
    m_openedUserId = m_profile ? m_profile->hhUserId() : QString();
    m_openedPassword = m_profile ? m_profile->quillnestPassword() : QString();
    // Before the window loads the fields don't exist; windowDidLoad calls setProfile again to fill
    // them.
    if (isWindowLoaded() && m_profile) {
        m_ui->userNameField->setText(m_profile->hhUserId());
        m_ui->passwordField->setText(m_profile->quillnestPassword());
    }
}

void HMQuillnestGoogleWindowController::loadInterface(QDialog &window)
{
    m_ui->setupUi(&window);
    // The spinner and status line stay hidden until a check starts.
    m_ui->indicator->hide();
    m_ui->connectorStatusField->hide();
    // The fields edit the profile as they change: there is nothing pending to commit later.
    connect(m_ui->userNameField, &QLineEdit::textEdited, this, [this](const QString &text) {
        // With no profile the edit stays in the field only.
        if (m_profile)
            m_profile->setHhUserId(text);
    });
    connect(m_ui->passwordField, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (m_profile)
            m_profile->setQuillnestPassword(text);
    });
    connect(m_ui->connectButton, &QPushButton::clicked, this, [this] { nextPushed(); });
    connect(m_ui->okButton, &QPushButton::clicked, this, [this] { okPushed(); });
    connect(m_ui->cancelButton, &QPushButton::clicked, this, [this] { cancelPushed(); });
    connect(m_ui->manageQuillnestAccountButton, &QPushButton::clicked, this, [this] { manageAccountButtonClicked(); });
}

void HMQuillnestGoogleWindowController::windowDidLoad()
{
    m_ui->createQuillnestAccountButton->setHyperlinkTitle(QStringLiteral("Create an Account"));
    m_ui->createQuillnestAccountButton->setHyperlinkUrl(kCreateAccountPage);
    m_ui->manageQuillnestAccountButton->setHyperlinkTitle(QStringLiteral("Manage Account"));
    m_ui->manageQuillnestAccountButton->setHyperlinkUrl(kAccountPage);
    localizeXib();
    // Observers start when the window loads; okPushed, cancelPushed, didEndSheet and the
    // destructor stop them.
    observeNotifications();
    // Credentials from an earlier opening are dropped; readCredentials fills them from the next
    // check's answer.
    m_qnsUsername.clear();
    m_md5Password.clear();
    // Run again now that the widgets exist, so the fields show the profile.
    setProfile(m_profile);
}

void HMQuillnestGoogleWindowController::localizeXib()
{
    localizeLabels({{1001, "password"}, {1002, "user_name"}, {1003, "quill_nest_instructions"}});
    setButtonColor();
}

// The link to the account page: blue, underlined, 10 points.
void HMQuillnestGoogleWindowController::setButtonColor()
{
    // The button is found by its tag; if no view carries that tag, nothing changes.
    auto *button = qobject_cast<QPushButton *>(viewWithTag(1905));
    if (button == nullptr)
        return;
    // A link in the theme's link colour and the sheet's own font, readable in a dark theme and at any
    // font size.
    QFont font = button->font();
    font.setUnderline(true);
    button->setFont(font);
    button->setText(QStringLiteral("Manage Account"));
    button->setStyleSheet(QStringLiteral("color: palette(link); border: none; text-align: center;"));
}

// Each answer is copied where it is posted (any thread) and handled on the main thread.
void HMQuillnestGoogleWindowController::observeNotifications()
{
    using Handler = void (HMQuillnestGoogleWindowController::*)(const QVariant &);
    // Nine names: seven map to handlers, and the two with a null handler are told apart by name
    // inside the task below.
    const std::pair<const char *, Handler> answers[] = {
        {HMQuillnestSync::kValidateQuillnestCredentials, &HMQuillnestGoogleWindowController::credentialsValidated},
        {HMQuillnestSync::kValidateQuillnestCredentialsSilent, &HMQuillnestGoogleWindowController::credentialsValidatedSilent},
        {HMQuillnestSync::kValidateQuillnestConnectorStatus, &HMQuillnestGoogleWindowController::showConnectorStatus},
        {HMQuillnestSync::kCreateQuillnestUser, &HMQuillnestGoogleWindowController::userCreated},
        {kErrorCreatingQuillnestUser, &HMQuillnestGoogleWindowController::errorCreatingUser},
        {HMQuillnestSync::kCreateConnectorResponseRecieved, &HMQuillnestGoogleWindowController::didReceiveCreateConnectorResponse},
        {HMQuillnestSync::kAccountRequestFailed, &HMQuillnestGoogleWindowController::accountRequestFailed},
        {HMAppDelegate::kApplicationDidBecomeActive, nullptr},
        {kReachabilityChangedNotification, nullptr}};
    // Earlier observers are removed first, so a second call does not deliver each answer twice.
    stopObserving();
    platform::NotificationCenter &centre = platform::NotificationCenter::defaultCenter();
    // A guarded pointer: a task that runs after the sheet is gone does nothing.
    const QPointer<HMQuillnestGoogleWindowController> self(this);
    for (const auto &answer : answers) {
        const auto handler = answer.second;
        const QString notificationName = QString::fromLatin1(answer.first);
        m_observers.push_back(centre.addObserver(notificationName, nullptr, [self, handler, notificationName](const platform::Notification &notification) {
            // The object is read from userInfo under "object", and only when the notification has
            // a sender; otherwise the handler gets an empty QVariant.
            const QVariant object = notification.object != nullptr ? notification.userInfo.value(QStringLiteral("object")) : QVariant();
            platform::DispatchQueue::main()->async([self, handler, notificationName, object] {
                if (!self)
                    return;
                if (handler != nullptr)
                    (self->*handler)(object);
                else if (notificationName == QLatin1String(HMAppDelegate::kApplicationDidBecomeActive))
                    self->gainedFocus();
                else
                    self->reachabilityChanged();
            });
        }));
    }
    startInternetMonitor();
}

// Without a running monitor nothing posts reachability changes; the sheet runs its own while open.
void HMQuillnestGoogleWindowController::startInternetMonitor()
{
    // Created once and reused; each observeNotifications starts its notifier again.
    if (!m_internetReachability)
        m_internetReachability = Reachability::reachabilityForInternetConnection();
    // A monitor that could not be made is passed over silently; only a failed start is logged.
    if (m_internetReachability && !m_internetReachability->startNotifier())
        DDLogError(QStringLiteral("Unable to watch the network for reachability changes"));
}

void HMQuillnestGoogleWindowController::stopObserving()
{
    if (m_internetReachability)
        m_internetReachability->stopNotifier();
    m_observers.clear();
}

void HMQuillnestGoogleWindowController::showPanel()
{
    window();
    // Raised for the sheet's lifetime and lowered in didEndSheet.
    GlobalVariables::setAdvancedSettingsIsOpen(true);
    beginSheet(m_parentWindow);
}

void HMQuillnestGoogleWindowController::didEndSheet(int)
{
    GlobalVariables::setAdvancedSettingsIsOpen(false);
    stopObserving();
    // A run still waiting in the browser is cancelled however the sheet ended.
    signIn().cancel();
    window()->hide();
}

void HMQuillnestGoogleWindowController::okPushed()
{
    stopObserving();
    // Edits were applied to the profile as typed, so OK only ends the sheet.
    endSheet(platform::NSModalResponseOK);
}

void HMQuillnestGoogleWindowController::cancelPushed()
{
    stopObserving();
    // So a pending timeout finds no live check once the sheet is gone.
    disarmCheckDeadline();
    if (m_profile) {
        // Undoes the live edits with the values captured in setProfile.
        m_profile->setHhUserId(m_openedUserId);
        m_profile->setQuillnestPassword(m_openedPassword);
    }
    endSheet(platform::NSModalResponseCancel);
}

void HMQuillnestGoogleWindowController::manageAccountButtonClicked()
{
    if (!platform::Workspace::sharedWorkspace().openURL(kCustomerSignInPage))
        DDLogError(QStringLiteral("Failed to open url: %1").arg(kCustomerSignInPage.toString()));
}

void HMQuillnestGoogleWindowController::addConnector()
{
    // The browser takes the focus; on return gainedFocus sees this flag and checks the connector
    // once.
    m_shouldCheckForGoogleConnectorOnFocus = true;
    showStatusCheckMessage();
    // Both values are percent-encoded whole, so a "+" or "&" in the address stays part of it.
    const QUrl page = QUrl::fromEncoded(kCustomerSignInPage.toEncoded() + "?email=" + QUrl::toPercentEncoding(m_qnsUsername)
                                        + "&token=" + QUrl::toPercentEncoding(m_md5Password));
    if (!platform::Workspace::sharedWorkspace().openURL(page))
        DDLogError(QStringLiteral("Failed to open url: %1").arg(page.toString()));
}

QLabel *HMQuillnestGoogleWindowController::connectorStatusField()
{
    window();
    return m_ui->connectorStatusField;
}

QProgressBar *HMQuillnestGoogleWindowController::indicator()
{
    window();
    return m_ui->indicator;
}

// The connect button: verify the credentials, then the connector status answers.
void HMQuillnestGoogleWindowController::nextPushed()
{
    // Marks the check as started by the user, so showConnectorStatus opens the sign-in panel when
    // no connector exists; browserWindowWillClose clears it.
    m_shouldUseWebView = true;
    // Without a network only the unavailable line shows, and the flag lets the next reachability
    // change retry silently.
    if (!operations().isNetworkReachable()) {
        setConnectorStatusNotAvailable();
        m_shouldCheckForGoogleConnectorOnReachabilityChange = true;
        return;
    }
    showStatusCheckMessage();
    // A text starting with "OK" carries the username and digest that readCredentials keeps; any
    // other text is turned by refusalText, with the messages below, into the error shown.
    const QString text = operations().validateQuillnestCredentials();
    if (text.startsWith(QLatin1String("OK"))) {
        readCredentials(text);
        return;
    }
    const HMQuillnestSync::CredentialRefusalTexts refusals{
        QStringLiteral("Enter a password."), QStringLiteral("Enter a username."),
        QStringLiteral("Invalid user name. User name must be formatted as an email address."), QString()};
    // Nothing was sent, so nothing will answer; the line stays as the check left it.
    disarmCheckDeadline();
    platform::presentError(window(), kInvalidObject, kInputErrorCode, HMQuillnestSync::refusalText(text, refusals));
}

// A marker the answer lacks changes nothing.
void HMQuillnestGoogleWindowController::readCredentials(const QString &text)
{
    const HMQuillnestSync::CheckedCredentials checked = HMQuillnestSync::credentialsOfAnswer(text);
    // Example: an answer with a username but no digest replaces m_qnsUsername and keeps the
    // previous m_md5Password.
    m_qnsUsername = checked.username.value_or(m_qnsUsername);
    m_md5Password = checked.passwordDigest.value_or(m_md5Password);
}

void HMQuillnestGoogleWindowController::setStatusLine(const QString &text, const QColor &colour)
{
    QLabel *line = connectorStatusField();
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, colour);
    line->setPalette(palette);
    line->setText(text);
    line->show();
}

void HMQuillnestGoogleWindowController::showStatusCheckMessage()
{
    // Every check starts with this grey line and the spinner, and arms a fresh deadline.
    setStatusLine(QStringLiteral("Checking connector status ..."), kDarkGrey);
    indicator()->show();
    armCheckDeadline();
}

// A request that fails posts nothing: without a deadline the checking line would spin for good.
void HMQuillnestGoogleWindowController::armCheckDeadline()
{
    // Each arm takes a new number: arming twice gives 1, then 2, and when the first timer fires
    // giveUpCheck sees 1 against 2 and leaves the newer check alone.
    const quint64 deadline = ++m_checkDeadline;
    // While the two are equal isChecking counts this deadline as live.
    m_armedDeadline = deadline;
    const QPointer<HMQuillnestGoogleWindowController> self(this);
    // With this as the timer's context, the call is dropped if the sheet is destroyed first.
    QTimer::singleShot(m_connectorCheckTimeout, this, [self, deadline] {
        if (self)
            self->giveUpCheck(deadline);
    });
}

void HMQuillnestGoogleWindowController::giveUpCheck(quint64 deadline)
{
    // Ignores a timer overtaken by a newer check, or a check already answered or hidden.
    if (deadline != m_checkDeadline || !isChecking())
        return;
    // count() / 1000.0 turns the timeout's milliseconds into seconds: 15000 logs as 15.
    DDLogError(QStringLiteral("The connector check got no answer within %1 s").arg(m_connectorCheckTimeout.count() / 1000.0));
    endCheckWithError(QString::fromLatin1(kNoAnswerText));
}

// A failure known at once (no route, no such host, refused) ends the check now; a service that stays
// silent is answered by the check's own deadline.
void HMQuillnestGoogleWindowController::accountRequestFailed(const QVariant &object)
{
    const QVariantMap failure = object.toMap();
    // Timeouts are left to the check's own deadline, and a failure arriving when no check is live
    // changes nothing.
    if (failure.value(QStringLiteral("TimedOut")).toBool() || !isChecking())
        return;
    QString description = failure.value(QStringLiteral("Description")).toString();
    // The text goes in parentheses inside a sentence of its own.
    if (description.endsWith(u'.'))
        description.chop(1);
    DDLogError(QStringLiteral("The connector check failed: %1").arg(description));
    endCheckWithError(QString::fromLatin1(kUnreachableText).arg(description));
}

bool HMQuillnestGoogleWindowController::isChecking()
{
    // Live means a deadline is armed and the line is on screen, so hiding the line in
    // removeStatusLine also ends the check.
    return m_armedDeadline == m_checkDeadline && connectorStatusField()->isVisible();
}

void HMQuillnestGoogleWindowController::endCheckWithError(const QString &text)
{
    disarmCheckDeadline();
    indicator()->hide();
    setStatusLine(text, kRed);
}

void HMQuillnestGoogleWindowController::setConnectorStatusNotAvailable()
{
    // Sets the focus flag too, so coming back to the application also retries.
    m_shouldCheckForGoogleConnectorOnFocus = true;
    disarmCheckDeadline();
    setStatusLine(QStringLiteral("Google connector status unavailable (network connection not available)."), kDarkGrey);
    indicator()->hide();
}

void HMQuillnestGoogleWindowController::removeStatusLine()
{
    disarmCheckDeadline();
    connectorStatusField()->hide();
    indicator()->hide();
}

void HMQuillnestGoogleWindowController::checkForValidGoogleConnector()
{
    operations().checkForGoogleConnector();
}

void HMQuillnestGoogleWindowController::checkForConnectorStatusSilent()
{
    const QString text = operations().hasQuillnestUsernameAndPassword();
    // A null text ends the silent check without showing anything.
    if (text.isNull())
        return;
    showStatusCheckMessage();
    readCredentials(text);
    if (!operations().isNetworkReachable()) {
        setConnectorStatusNotAvailable();
        m_shouldCheckForGoogleConnectorOnReachabilityChange = true;
    }
}

void HMQuillnestGoogleWindowController::handleAccountReply(const QVariant &object)
{
    // Only a map with a numeric Result is acted on; any other reply leaves the check to its
    // deadline.
    if (object.typeId() != QMetaType::QVariantMap)
        return;
    const QVariant result = object.toMap().value(QStringLiteral("Result"));
    bool isNumber = false;
    const int code = result.toInt(&isNumber);
    if (!isNumber)
        return;
    // 0 accepts the credentials and asks for the connector, 1 refuses the user name, 2 the
    // password; any other number is ignored.
    if (code == 0)
        checkForValidGoogleConnector();
    else if (code == 1)
        invalidUserName();
    else if (code == 2)
        invalidPassword();
}

void HMQuillnestGoogleWindowController::credentialsValidated(const QVariant &object)
{
    handleAccountReply(object);
}

void HMQuillnestGoogleWindowController::userCreated(const QVariant &object)
{
    handleAccountReply(object);
}

void HMQuillnestGoogleWindowController::credentialsValidatedSilent(const QVariant &object)
{
    // An integer 0 and a string "0" both compare as "0"; a refusal is not reported on this path.
    if (object.typeId() == QMetaType::QVariantMap && object.toMap().value(QStringLiteral("Result")).toString() == QLatin1String("0"))
        checkForValidGoogleConnector();
}

void HMQuillnestGoogleWindowController::invalidPassword()
{
    // The check ends here; the status line keeps its current text behind the error.
    disarmCheckDeadline();
    indicator()->hide();
    platform::presentError(window(), kInvalidObject, kInputErrorCode, QStringLiteral("Invalid password."));
}

void HMQuillnestGoogleWindowController::invalidUserName()
{
    // The question waits for the user, not the service; "Yes" sends a request and arms it again.
    disarmCheckDeadline();
    askToCreateUser();
}

// The creation question: a sheet on the window from 10.8 on, else an application-modal alert.
void HMQuillnestGoogleWindowController::askToCreateUser()
{
    const QString question =
        QStringLiteral("Quillnest user %1 does not exist. Would you like to create this user account?").arg(m_qnsUsername);
    auto alert = std::make_shared<platform::Alert>();
    const platform::OperatingSystemVersion version = platform::ProcessInfo::operatingSystemVersion();
    // Example: 10.7 gives an application-modal alert, while 10.8, 10.14 or 11.0 give a sheet.
    const bool asSheet = version.majorVersion > 10 || (version.majorVersion == 10 && version.minorVersion >= 8);
    if (asSheet) {
        // On a sheet the question is the main message; in the modal alert it is the informative
        // text.
        alert->setMessageText(question);
    } else {
        alert->setInformativeText(question);
        alert->setAlertStyle(platform::AlertStyle::Informational);
    }
    alert->addButtonWithTitle(QStringLiteral("Yes"));
    alert->addButtonWithTitle(QStringLiteral("No"));
    const QPointer<HMQuillnestGoogleWindowController> self(this);
    // The callback holds the alert through this shared slot, so it outlives the method until it is
    // answered.
    auto keep = std::make_shared<std::shared_ptr<platform::Alert>>(alert);
    const auto answered = [self, keep](int returnCode) {
        // The hold moves into an empty main-queue task, so the alert is released only after this
        // callback has returned, not inside its own completion.
        platform::DispatchQueue::main()->async([held = std::move(*keep)] {});
        if (!self)
            return;
        // Any answer but the first button, "Yes", drops the status line.
        if (returnCode != platform::NSAlertFirstButtonReturn) {
            self->removeStatusLine();
            return;
        }
        // The creation request gets a new deadline, since invalidUserName disarmed the last one.
        self->armCheckDeadline();
        const QString text = self->operations().createNewQuillnestUser();
        // A reply containing "Error" is posted as the creation-error notification, so
        // errorCreatingUser shows it on the main thread like one from the service.
        if (text.contains(QLatin1String("Error")))
            platform::NotificationCenter::defaultCenter().postNotificationName(
                QString::fromLatin1(kErrorCreatingQuillnestUser), &text, {{QStringLiteral("object"), text}});
    };
    if (asSheet)
        alert->beginSheetModalForWindow(window(), answered);
    else
        answered(alert->runModal());
}

void HMQuillnestGoogleWindowController::errorCreatingUser(const QVariant &object)
{
    removeStatusLine();
    // The line is cleared first, so even an object that is not text ends the check.
    if (object.typeId() != QMetaType::QString)
        return;
    DDLogError(object.toString());
    platform::presentError(window(), QString(), 0, object.toString());
}

QString HMQuillnestGoogleWindowController::lastSyncText(const QString &value)
{
    // A value starting with "0000" means no sync yet.
    if (value.startsWith(QLatin1String("0000")))
        return kNever;
    // The text after the first blank is kept as written; the whole value, after correctedString,
    // is parsed and shown as a medium date with no time, then joined by a blank to the kept part.
    // A value with no blank ends in a bare blank, and one that fails to parse starts with one.
    const qsizetype blank = value.indexOf(u' ');
    const QString timePart = blank >= 0 ? value.mid(blank + 1) : QString();
    const platform::DateFormatter reader(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const platform::Result<QDateTime> date = reader.parse(HMMainWindowController::correctedString(value));
    const platform::DateFormatter medium(platform::DateStyle::Medium, platform::DateStyle::None);
    return (date ? medium.format(*date) : QString()) + u' ' + timePart;
}

QString HMQuillnestGoogleWindowController::connectorStatusText(const QVariant &reply)
{
    const QString text = reply.typeId() == QMetaType::QString ? reply.toString() : QString();
    // Email is searched from the Google marker onward, so it belongs to the Google entry; LastSync
    // is searched from the start of the text.
    const qsizetype google = text.indexOf(kGoogleMarker);
    if (google < 0)
        return {};
    const QString email = quotedAfter(text, QStringLiteral("\"Email\":\""), google).value_or(QString());
    const std::optional<QString> lastSync = quotedAfter(text, QStringLiteral("\"LastSync\":\""));
    return QStringLiteral("Connector is active for Google account: %1\nLast Connector Sync: %2")
        .arg(email, lastSync ? lastSyncText(*lastSync) : kNever);
}

void HMQuillnestGoogleWindowController::showConnectorStatus(const QVariant &object)
{
    disarmCheckDeadline();
    // Set by helpButtonPressed: the status answer after the manual-help close blanks the line,
    // once.
    if (m_hideConnectorStatusDueToError) {
        connectorStatusField()->setText(QString());
        m_hideConnectorStatusDueToError = false;
        return;
    }
    const QString active = connectorStatusText(object);
    // Only the user's connect flow goes beyond the status line: with no connector it opens the
    // sign-in panel and skips the line; with one it says there is nothing to do and then shows the
    // line.
    if (m_shouldUseWebView) {
        // Kept as the text "yes" or "no".
        m_hasValidGoogleConnector = active.isEmpty() ? QStringLiteral("no") : QStringLiteral("yes");
        if (active.isEmpty()) {
            openBrowserWindow();
            return;
        }
        platform::presentError(window(), QString(), 0,
                               QStringLiteral("Your account is already connected with Google. Nothing to do here."));
    }
    indicator()->hide();
    if (active.isEmpty())
        setStatusLine(QStringLiteral("Google connector is not set up for this Quillnest account. Click \"Connect With My "
                                     "Google Account\" to set one up."),
                      kRed);
    else
        setStatusLine(active, kGreen);
}

void HMQuillnestGoogleWindowController::gainedFocus()
{
    if (!m_shouldCheckForGoogleConnectorOnFocus)
        return;
    m_shouldCheckForGoogleConnectorOnFocus = false;
    // A check still spinning gets a fresh deadline, since the user may have been in the browser
    // longer than the last one.
    if (connectorStatusField()->isVisible() && indicator()->isVisible())
        armCheckDeadline();
    checkForValidGoogleConnector();
}

void HMQuillnestGoogleWindowController::reachabilityChanged()
{
    if (!m_shouldCheckForGoogleConnectorOnReachabilityChange)
        return;
    // One-shot: set when a check found no network, and cleared here before the silent retry.
    m_shouldCheckForGoogleConnectorOnReachabilityChange = false;
    checkForConnectorStatusSilent();
}

// The connector set-up -------------------------------------------------------------------------------

QString HMQuillnestGoogleWindowController::receivingText() const
{
    // Replaces the panel's prompts once the browser has answered.
    return QStringLiteral("Contacting Quillnest ...");
}

// The account's address comes from Google's user information, asked on a worker with this run's
// access token.
void HMQuillnestGoogleWindowController::handOverTokens()
{
    // Kept for creating the connector once the address arrives; the access token serves only this
    // lookup.
    m_connectorRefreshToken = refreshToken();
    m_emailString.clear();
    const std::shared_ptr<HMGoogleSync> sync = HMGoogleSync::create();
    sync->setAccessToken(accessToken());
    const QPointer<HMQuillnestGoogleWindowController> self(this);
    // The lookup runs on a worker; the delegate lives on that task's stack and is detached before
    // it ends, and only the copied address goes back to the main thread.
    platform::DispatchQueue::global()->async([sync, self] {
        struct NameOnly final : GoogleSyncControllerDelegate
        {
            void googleSyncControllerReturnedWithCalendarList(const QVariantList &) override {}
            void googleSyncControllerReturnedWithUserName(const QString &name) override { email = name; }
            void googleSyncControllerReturnedWithUserImage(const QByteArray &) override {}
            QString email;
        } delegate;
        sync->setGoogleSyncControllerDelegate(&delegate);
        sync->getUserInfo();
        sync->setGoogleSyncControllerDelegate(nullptr);
        platform::DispatchQueue::main()->async([self, email = delegate.email] {
            if (self)
                self->gotUserInformation(email);
        });
    });
}

void HMQuillnestGoogleWindowController::gotUserInformation(const QString &email)
{
    // An answer that arrives after the panel closed is dropped.
    if (!isBrowserPanelShown())
        return;
    // With no address the connector can't be made, so manual set-up help is offered instead.
    if (email.isEmpty()) {
        showManualSetUpHelp();
        return;
    }
    m_emailString = email;
    setStatusText(QStringLiteral("Creating Google Connector for %1").arg(email));
    // Its reply comes back as a notification handled by didReceiveCreateConnectorResponse.
    operations().makeNewGoogleConnector(m_connectorRefreshToken, m_emailString);
}

void HMQuillnestGoogleWindowController::showManualSetUpHelp()
{
    DDLogError(QStringLiteral("Unable to parse page content: the account's user information holds no e-mail address"));
    setStatusText(QStringLiteral("Sorry, for some reason we weren't able to get all the information we need to set up "
                                 "your connector. Please set it up manually instead.\n\nClick below for instructions."),
                  kRed);
    setSpinnerShown(false);
    // Made once and placed just under the status field; later failures reuse it.
    if (!m_helpButton) {
        m_helpButton = new QPushButton(QStringLiteral("How To Manually Set Up Google Connector"), panelContent());
        m_helpButton->setObjectName(QStringLiteral("helpButton"));
        m_helpButton->setMinimumSize(320, 40);
        connect(m_helpButton, &QPushButton::clicked, this, [this] { helpButtonPressed(); });
        if (auto *layout = qobject_cast<QBoxLayout *>(panelContent()->layout()))
            layout->insertWidget(layout->indexOf(statusField()) + 1, m_helpButton, 0, Qt::AlignHCenter);
    }
    m_helpButton->show();
    m_helpButton->setFocus();
}

void HMQuillnestGoogleWindowController::helpButtonPressed()
{
    if (!platform::Workspace::sharedWorkspace().openURL(kManualConnectorPage))
        DDLogError(QStringLiteral("Failed to open url: %1").arg(kManualConnectorPage.toString()));
    // The status answer set off by the close below is then blanked by showConnectorStatus.
    m_hideConnectorStatusDueToError = true;
    // Closes one second later, after the browser has been asked to open the page.
    platform::performAfterDelay(*this, 1.0, [this] { closeWebView(); });
}

void HMQuillnestGoogleWindowController::didReceiveCreateConnectorResponse(const QVariant &object)
{
    if (object.typeId() != QMetaType::QString)
        return;
    // Success is read as the reply text containing "Result":0.
    didCreateConnector(object.toString().contains(QLatin1String("\"Result\":0")));
}

void HMQuillnestGoogleWindowController::didCreateConnector(bool created)
{
    if (created)
        setStatusText(QStringLiteral("Success!"), kGreen);
    else
        setStatusText(QStringLiteral("Unable to create Google connector."), kRed);
    setSpinnerShown(false);
    // The result stays in view for a second before the panel fades.
    platform::performAfterDelay(*this, 1.0, [this] { closeWebView(); });
}

void HMQuillnestGoogleWindowController::browserWindowWillClose()
{
    // Ends the connect flow, so the status answer that follows only updates the line and does not
    // reopen the panel.
    m_shouldUseWebView = false;
    if (m_helpButton)
        m_helpButton->hide();
    // Reads the connector state again after every close, whatever ended the run.
    checkForConnectorStatusSilent();
}
