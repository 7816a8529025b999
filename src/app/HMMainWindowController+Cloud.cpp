// The main window's cloud account work: the account operations the account sheets and the application
// delegate ask for, and the "Check Google Connector Status" link with the connector check behind it.
#include "app/HMMainWindowController.h"

#include "ui_HMMainWindowController.h"

#include "cloud/HMQuillnestSync.h"
#include "foundation/GlobalVariables.h"
#include "foundation/Lumberjack/DDLog.h"
#include "platform/appkit/Alert.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "sync/HMDataConfigurationSource.h"
#include "sync/HMProfile.h"
#include "sync/HMProfileManager.h"

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpression>

namespace {

// The key that holds the connector check's client in m_cloudClients; giveUpConnectorCheck releases
// the client under this same key, so the two must stay equal.
const QString kConnectorOperation = QStringLiteral("checkForGoogleConnector");
// The silent credentials answer counts as accepted only when it starts with this text; any other
// answer goes to refusalText as a refusal.
const QString kCredentialsPrefix = QStringLiteral("OK");
const QString kNeverSynced = QStringLiteral("Never");
// Handed to refusalText, which turns a refused credentials answer into the warning shown for the
// connector check.
const HMQuillnestSync::CredentialRefusalTexts kConnectorRefusalTexts{
    QStringLiteral("No Quillnest password."), QStringLiteral("No Quillnest username."),
    QStringLiteral("Invalid Quillnest user name. User name must be formatted as an email address."),
    QStringLiteral("The operation couldn\u2019t be completed. (Invalid Object error 200.)")};

// The operation whose cloud client a notification answers. The change poll's client is not among
// them: it sends its logout after posting its dates, so it stays until the next poll replaces it.
struct AnswerOfOperation
{
    const char *notification;
    const char *operation;
};
// observeCloudAnswers adds one observer for each row, and each observer releases the client stored
// under the row's operation. Each operation string must therefore equal the key its method passes
// to makeCloudClient: for example, "createNewQuillnestUser" releases the client made by
// createNewQuillnestUser. Otherwise that client is never released.
const AnswerOfOperation kAnswers[] = {
    {HMQuillnestSync::kValidateQuillnestCredentials, "validateQuillnestCredentials"},
    {HMQuillnestSync::kCreateQuillnestUser, "createNewQuillnestUser"},
    {HMQuillnestSync::kValidateQuillnestCredentialsSilent, "hasQuillnestUsernameAndPassword"},
    {HMQuillnestSync::kValidateQuillnestConnectorStatus, "checkForGoogleConnector"},
    {HMQuillnestSync::kCreateConnectorResponseRecieved, "makeNewGoogleConnector"},
};

// The quoted value of the key at or after the position, the key written as JSON writes it (blanks
// around the colon allowed); nothing when the text holds no such key there.
std::optional<QString> quotedValueAfter(const QString &text, const QString &key, qsizetype from)
{
    // The key is escaped, so it is matched literally. The capture stops at the next double quote,
    // so for text such as "Type": "Google" with key Type, the capture is Google.
    const QRegularExpression pattern(QStringLiteral("\"%1\"\\s*:\\s*\"([^\"]*)").arg(QRegularExpression::escape(key)));
    // The search begins at the given offset, and the first match found from there is the one used.
    const QRegularExpressionMatch match = pattern.match(text, from);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

// "Never" for a date of zeros; otherwise the medium-style date and the value's time part.
QString lastSyncText(const QString &value)
{
    // A value starting with zeros means no sync, so it shows "Never" without being parsed.
    if (value.startsWith(QLatin1String("0000")))
        return kNeverSynced;
    const QString cleaned = HMMainWindowController::correctedString(value);
    const platform::DateFormatter reader(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const platform::Result<QDateTime> date = reader.parse(cleaned);
    // The time part is whatever follows the first space, kept as written; a value without a space
    // gets an empty time part.
    const qsizetype blank = cleaned.indexOf(u' ');
    const QString timePart = blank >= 0 ? cleaned.mid(blank + 1) : QString();
    // A value that does not parse in the reader's format is shown as cleaned, without
    // reformatting.
    if (!date)
        return cleaned;
    const platform::DateFormatter medium(platform::DateStyle::Medium, platform::DateStyle::None);
    return medium.format(*date) + u' ' + timePart;
}

} // namespace

// The operations ---------------------------------------------------------------------------------------

HMQuillnestSync &HMMainWindowController::makeCloudClient(const QString &operation, bool commitEdits)
{
    // The answer observers are added with the first client; after that the list is no longer
    // empty, so they are never added twice.
    if (m_cloudAnswerObservers.empty())
        observeCloudAnswers();
    // The window's controls write the profile as they change; there are no pending edits to commit.
    Q_UNUSED(commitEdits);
    const std::shared_ptr<HMProfile> profile = selectedProfile();
    std::shared_ptr<HMSyncControllerConfigurationProtocol> configuration;
    // With no profile selected, the client is made with a null configuration.
    if (profile)
        configuration = std::make_shared<HMDataConfigurationSource>(m_profileManager, profile);
    // There is one slot for each operation: a new request replaces, and so destroys, an earlier
    // client for the same operation, even if its answer has not yet come.
    std::unique_ptr<HMQuillnestSync> &slot = m_cloudClients[operation];
    slot = HMQuillnestSync::initWithConfiguration(configuration);
    return *slot;
}

void HMMainWindowController::releaseCloudClient(const QString &operation)
{
    // Erasing destroys the client; when no client is stored under that operation, nothing happens.
    m_cloudClients.erase(operation);
}

// A client lives until its answer is posted. The answer comes on the REST framework's thread, where
// the client may not go: it goes on the main queue.
void HMMainWindowController::observeCloudAnswers()
{
    auto &center = platform::NotificationCenter::defaultCenter();
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    // Each observer captures only the weak lifetime token and the operation's name, so an answer
    // posted after the window has gone releases nothing.
    for (const AnswerOfOperation &answer : kAnswers) {
        const QString operation = QString::fromLatin1(answer.operation);
        m_cloudAnswerObservers.push_back(center.addObserver(
            QString::fromLatin1(answer.notification), nullptr, [lifetime, operation](const platform::Notification &) {
                // The release is moved to the main queue because the answer may be posted on
                // another thread.
                platform::DispatchQueue::main()->async([lifetime, operation] {
                    if (const auto window = lifetime.lock())
                        (*window)->releaseCloudClient(operation);
                });
            }));
    }
}

QString HMMainWindowController::validateQuillnestCredentials()
{
    // This is the only operation that passes true for commitEdits, and makeCloudClient ignores
    // that value.
    return makeCloudClient(QStringLiteral("validateQuillnestCredentials"), true).validateConfiguration();
}

QString HMMainWindowController::createNewQuillnestUser()
{
    return makeCloudClient(QStringLiteral("createNewQuillnestUser")).createNewUser();
}

QString HMMainWindowController::hasQuillnestUsernameAndPassword()
{
    HMQuillnestSync &client = makeCloudClient(QStringLiteral("hasQuillnestUsernameAndPassword"));
    return client.validateConfigurationWithSilentNotification();
}

void HMMainWindowController::checkForGoogleConnector()
{
    DDLogInfo(QStringLiteral("checkForGoogleConnector"));
    makeCloudClient(kConnectorOperation).checkConnectorStatus();
}

void HMMainWindowController::makeNewGoogleConnector(const QString &refreshToken, const QString &email)
{
    // The conduit letters come in a fixed order: A for contacts, D for calendars, T for tasks. For
    // example, contacts and tasks enabled give "AT"; with no selected profile the stored value is
    // empty.
    QString conduits;
    if (const std::shared_ptr<HMProfile> profile = selectedProfile()) {
        if (profile->contactSyncEnabled())
            conduits += u'A';
        if (profile->calendarSyncEnabled())
            conduits += u'D';
        if (profile->taskSyncEnabled())
            conduits += u'T';
    }
    // The conduits are stored globally before the connector request is made.
    GlobalVariables::setEnabledConduitsForQuillnestConnector(conduits);
    makeCloudClient(QStringLiteral("makeNewGoogleConnector")).makeNewQuillnestConnector(refreshToken, email);
}

void HMMainWindowController::shouldAutosyncQuillnest()
{
    DDLogInfo(QStringLiteral("shouldAutosyncQuillnest"));
    // This client is not listed in kAnswers, so it lives until the next call with the same key
    // replaces it.
    makeCloudClient(QStringLiteral("shouldAutosyncQuillnest")).autosyncCheckForChanges();
}

void HMMainWindowController::autosyncLogonCommandReturned(bool succeeded, const QVariantMap &dictionary)
{
    Q_UNUSED(succeeded);
    // The success flag is ignored; the answer is only logged as JSON.
    DDLogInfo(QStringLiteral("dictionary %1").arg(HMQuillnestSync::jsonStringFromDictionary(dictionary)));
}

// The link --------------------------------------------------------------------------------------------

// The link's look, its spinner beside it, and the decision 2.0 s after the window loads whether to
// show it. The row is built once; the loading sequence runs again after every sheet.
void HMMainWindowController::setUpConnectorStatusButton()
{
    // Without such a button in the window, nothing is set up and no delayed check is scheduled.
    QPushButton *const button = qobject_cast<QPushButton *>(viewWithTag(1593));
    if (button == nullptr)
        return;
    // This dynamic property marks the button as already wrapped. Later runs after a sheet
    // therefore add no second row, spinner, opacity effect or click connection.
    if (!button->property("hmConnectorRowBuilt").toBool()) {
        button->setProperty("hmConnectorRowBuilt", true);
        button->setText(QStringLiteral("Check Google Connector Status"));
        // The theme's link colour and the window's own font: a fixed blue is unreadable on a dark theme,
        // and a fixed size is too small next to a larger desktop font.
        button->setStyleSheet(
            QStringLiteral("QPushButton { color: palette(link); text-decoration: underline; border: none; }"));
        // The effect belongs to the button. Each run sets it to zero, and
        // addConnectorStatusButtonIfNecessary fades it in.
        auto *const effect = new QGraphicsOpacityEffect(button);
        button->setGraphicsEffect(effect);
        auto *const spinner = new QProgressBar(window());
        spinner->setObjectName(QStringLiteral("indicator"));
        // A range of 0 to 0 makes the bar indeterminate; setSpinnersAnimating finds spinners by
        // exactly this range.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(60, 10);
        spinner->setVisible(false);
        // The button moves into a new horizontal row at its old index, centred between stretches,
        // with the spinner on its right. When the parent's layout is not a box layout, no row is
        // built and the spinner stays outside any layout.
        if (auto *const layout = qobject_cast<QBoxLayout *>(button->parentWidget()->layout())) {
            const int index = layout->indexOf(button);
            auto *const row = new QHBoxLayout;
            layout->insertLayout(index, row);
            row->addStretch();
            row->addWidget(button);
            row->addWidget(spinner);
            row->addStretch();
        }
        connect(button, &QPushButton::clicked, this, [this] { checkConnectorStatusClicked(); });
    }
    // Every run hides and disables the link and sets it transparent. The decision is then taken
    // after kConnectorButtonDelay through m_scheduler, and the weak token skips it if the window
    // has gone.
    button->setEnabled(false);
    button->setVisible(false);
    static_cast<QGraphicsOpacityEffect *>(button->graphicsEffect())->setOpacity(0.0);
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    m_scheduler(kConnectorButtonDelay, [lifetime] {
        if (const auto window = lifetime.lock())
            (*window)->addConnectorStatusButtonIfNecessary();
    });
}

void HMMainWindowController::addConnectorStatusButtonIfNecessary()
{
    QPushButton *const button = qobject_cast<QPushButton *>(viewWithTag(1593));
    if (button == nullptr)
        return;
    // Each flag is ORed over all profiles, so the three conditions may be met by three different
    // profiles.
    bool hasContactManager = false;
    bool hasCloudPassword = false;
    bool hasGoogleDevice = false;
    for (const std::shared_ptr<HMProfile> &profile : std::as_const(m_profiles)) {
        hasContactManager = hasContactManager || !profile->contactManagerName().isEmpty();
        hasCloudPassword = hasCloudPassword || !profile->quillnestPassword().isEmpty();
        // The match is case-sensitive: only a device type name containing the lowercase text
        // counts.
        hasGoogleDevice = hasGoogleDevice || profile->deviceTypeName().contains(QLatin1String("google"));
    }
    auto *const effect = static_cast<QGraphicsOpacityEffect *>(button->graphicsEffect());
    // The link shows only when all three are found; otherwise it stays hidden and disabled, and no
    // animation starts.
    if (!hasContactManager || !hasCloudPassword || !hasGoogleDevice) {
        button->setEnabled(false);
        button->setVisible(false);
        return;
    }
    button->setEnabled(true);
    button->setVisible(true);
    // The animation belongs to the button and is deleted when it stops. It starts from the current
    // opacity, so a second run while the link is already at full opacity shows no change.
    auto *const fadeIn = new QPropertyAnimation(effect, "opacity", button);
    fadeIn->setDuration(int(kConnectorButtonFadeIn.count()));
    fadeIn->setStartValue(effect->opacity());
    fadeIn->setEndValue(1.0);
    fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
}

void HMMainWindowController::setSpinnersAnimating(bool isAnimating)
{
    // Before the window loads there are no spinners to change.
    if (!isWindowLoaded())
        return;
    // This shows or hides every indeterminate progress bar in the window, not only the connector's
    // spinner.
    for (QProgressBar *const spinner : window()->findChildren<QProgressBar *>()) {
        if (spinner->minimum() == 0 && spinner->maximum() == 0)
            spinner->setVisible(isAnimating);
    }
}

// The check ---------------------------------------------------------------------------------------------

void HMMainWindowController::checkConnectorStatusClicked()
{
    // A click while a check runs is ignored. The flag is cleared by giveUpConnectorCheck at once,
    // or by turnOffIsCheckingConnectorStatus after kTurnOffCheckingDelay.
    if (m_isCheckingConnectorStatus)
        return;
    m_isCheckingConnectorStatus = true;
    setSpinnersAnimating(true);
    const QDateTime now = platform::Clock::now();
    QDateTime previous;
    // The loop finds the latest earlier check of any profile and stamps every profile with now.
    // The spacing of the next click therefore counts from this click, even when this check waits.
    for (const std::shared_ptr<HMProfile> &profile : std::as_const(m_profiles)) {
        const QDateTime checked = profile->lastGoogleConnectorStatusCheck();
        if (checked.isValid() && (!previous.isValid() || checked > previous))
            previous = checked;
        profile->setLastGoogleConnectorStatusCheck(now);
    }
    // No earlier check counts as a full spacing, so the check runs at once, and a negative gap
    // does the same. For example, with a spacing of 10000 ms and an earlier check 4000 ms ago, the
    // check runs after the remaining 6000 ms.
    const qint64 sinceMs = previous.isValid() ? previous.msecsTo(now) : kConnectorCheckSpacing.count();
    if (sinceMs >= kConnectorCheckSpacing.count() || sinceMs < 0) {
        validateQuillnestCredentialsAndCheckConnectorStatus();
        return;
    }
    // Checks stay about 10 s apart: this one waits for the rest of the spacing.
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    m_scheduler(std::chrono::milliseconds(kConnectorCheckSpacing.count() - sinceMs), [lifetime] {
        if (const auto window = lifetime.lock())
            (*window)->validateQuillnestCredentialsAndCheckConnectorStatus();
    });
}

void HMMainWindowController::validateQuillnestCredentialsAndCheckConnectorStatus()
{
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    // Each check gets a new number; time-outs and failures carrying an older number are ignored by
    // giveUpConnectorCheck.
    const quint64 check = ++m_connectorCheck;
    // The observers are in place before any request for this check is sent.
    observeConnectorAnswers(check);
    const QString credentials = hasQuillnestUsernameAndPassword();
    // Only the first two lines of the answer go to the log.
    DDLogInfo(QStringLiteral("Credentials string %1").arg(credentials.section(u'\n', 0, 1)));
    if (credentials.startsWith(kCredentialsPrefix)) {
        const HMQuillnestSync::CheckedCredentials checked = HMQuillnestSync::credentialsOfAnswer(credentials);
        // Parts missing from the answer are kept as empty strings.
        m_qnsUsername = checked.username.value_or(QString());
        m_md5Password = checked.passwordDigest.value_or(QString());
        checkForGoogleConnector();
        // A service that stays silent posts nothing: the check gives up after a while rather than spin
        // for good.
        m_scheduler(kConnectorAnswerTimeout, [lifetime, check] {
            if (const auto window = lifetime.lock())
                (*window)->giveUpConnectorCheck(check, QString::fromLatin1(kConnectorNoAnswerMessage));
        });
        return;
    }
    // On a refusal the observers are dropped, so a late answer is ignored. The checking flag stays
    // set until kTurnOffCheckingDelay, so clicks in that time do nothing.
    m_connectorStatusObserver.reset();
    m_connectorFailureObserver.reset();
    setSpinnersAnimating(false);
    presentConnectorMessage(HMQuillnestSync::refusalText(credentials, kConnectorRefusalTexts), true);
    m_scheduler(kTurnOffCheckingDelay, [lifetime] {
        if (const auto window = lifetime.lock())
            (*window)->turnOffIsCheckingConnectorStatus();
    });
}

// The connector list, or a failure known at once (no route, no such host, refused), which ends the
// check now rather than at its time-out.
void HMMainWindowController::observeConnectorAnswers(quint64 check)
{
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    platform::NotificationCenter &centre = platform::NotificationCenter::defaultCenter();
    m_connectorStatusObserver =
        centre.addObserver(QString::fromLatin1(HMQuillnestSync::kValidateQuillnestConnectorStatus), nullptr,
                           [lifetime](const platform::Notification &notification) {
                               // The list is taken only when the object is a string; anything else
                               // becomes nullopt, which is shown as a connector that is not set
                               // up.
                               const QVariant object = notification.userInfo.value(QStringLiteral("object"));
                               const std::optional<QString> list = object.typeId() == QMetaType::QString
                                                                       ? std::optional<QString>(object.toString())
                                                                       : std::nullopt;
                               platform::DispatchQueue::main()->async([lifetime, list] {
                                   if (const auto window = lifetime.lock())
                                       (*window)->showConnectorStatus(list);
                               });
                           });
    m_connectorFailureObserver = centre.addObserver(
        QString::fromLatin1(HMQuillnestSync::kAccountRequestFailed), nullptr,
        [lifetime, check](const platform::Notification &notification) {
            const QVariantMap failure = notification.userInfo.value(QStringLiteral("object")).toMap();
            // A timed-out failure is left to the check's own time-out, which ends it with the
            // no-answer message.
            if (failure.value(QStringLiteral("TimedOut")).toBool())
                return;
            QString description = failure.value(QStringLiteral("Description")).toString();
            // One trailing full stop is removed before the description is put into the unreachable
            // message.
            if (description.endsWith(u'.'))
                description.chop(1);
            platform::DispatchQueue::main()->async([lifetime, check, description] {
                if (const auto window = lifetime.lock())
                    (*window)->giveUpConnectorCheck(check,
                                                    QString::fromLatin1(kConnectorUnreachableMessage).arg(description));
            });
        });
}

void HMMainWindowController::giveUpConnectorCheck(quint64 check, const QString &message)
{
    // A failure or time-out for an older check, or one that arrives after the check has already
    // ended, changes nothing.
    if (check != m_connectorCheck || !m_connectorStatusObserver.isActive())
        return;
    m_connectorStatusObserver.reset();
    m_connectorFailureObserver.reset();
    // The abandoned check's client is released now, because its observers are gone.
    releaseCloudClient(kConnectorOperation);
    setSpinnersAnimating(false);
    m_isCheckingConnectorStatus = false;
    DDLogError(message);
    presentConnectorMessage(message, true);
}

QString HMMainWindowController::connectorStatusMessage(const QString &connectorList)
{
    // Static, so the pattern is compiled only once; it allows blanks around the colon.
    static const QRegularExpression googlePair(QStringLiteral("\"Type\"\\s*:\\s*\"Google\""));
    const QRegularExpressionMatch google = googlePair.match(connectorList);
    // Any text without a Google type pair, including the empty text that stands for a missing
    // list, gives the not-set-up message.
    if (!google.hasMatch())
        return QStringLiteral("Google connector is not set up for this Quillnest account.");
    // The e-mail and the last sync are those of the Google connector: the keys after its pair.
    const QString email =
        quotedValueAfter(connectorList, QStringLiteral("Email"), google.capturedEnd()).value_or(QString());
    const std::optional<QString> lastSync =
        quotedValueAfter(connectorList, QStringLiteral("LastSync"), google.capturedEnd());
    return QStringLiteral("Connector is active for Google account: %1\nLast Connector Sync: %2")
        .arg(email, lastSync ? lastSyncText(*lastSync) : kNeverSynced);
}

void HMMainWindowController::showConnectorStatus(const std::optional<QString> &connectorList)
{
    // When the check has already ended by time-out, failure or an earlier answer, the observer is
    // inactive and this list is dropped.
    if (!m_connectorStatusObserver.isActive())
        return;
    setSpinnersAnimating(false);
    m_connectorStatusObserver.reset();
    m_connectorFailureObserver.reset();
    // Raising the number makes this check's pending time-out and any late failure do nothing.
    ++m_connectorCheck;
    DDLogInfo(
        QStringLiteral("notification.object %1").arg(connectorList.value_or(QStringLiteral("(null)")).left(2000)));
    presentConnectorMessage(connectorStatusMessage(connectorList.value_or(QString())), false);
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    m_scheduler(kTurnOffCheckingDelay, [lifetime] {
        if (const auto window = lifetime.lock())
            (*window)->turnOffIsCheckingConnectorStatus();
    });
}

// Presents the message as an alert on the window, without waiting for it, and logs it.
void HMMainWindowController::presentConnectorMessage(const QString &message, bool isError)
{
    DDLogInfo(message);
    // The message is logged even when no window is loaded to show it.
    if (!isWindowLoaded())
        return;
    auto alert = std::make_unique<platform::Alert>();
    alert->setMessageText(message);
    alert->setAlertStyle(isError ? platform::AlertStyle::Warning : platform::AlertStyle::Informational);
    platform::Alert *const shown = alert.get();
    // An alert already on screen is closed first, so at most one connector alert shows at a time.
    if (m_connectorAlert)
        m_connectorAlert->messageBox().done(0);
    // An alert goes only after its handler has run, from the main queue.
    std::shared_ptr<platform::Alert> leaving(m_connectorAlert.release());
    if (leaving)
        platform::DispatchQueue::main()->async([leaving] {});
    m_connectorAlert = std::move(alert);
    const std::weak_ptr<HMMainWindowController *> lifetime = m_lifetime;
    // The handler clears m_connectorAlert only while it is still this alert, so a newer alert that
    // replaced it stays.
    shown->beginSheetModalForWindow(window(), [lifetime, shown](int) {
        platform::DispatchQueue::main()->async([lifetime, shown] {
            if (const auto window = lifetime.lock(); window && (*window)->m_connectorAlert.get() == shown)
                (*window)->m_connectorAlert.reset();
        });
    });
}

// Pieces no path reaches ----------------------------------------------------------------------------------

void HMMainWindowController::drawMainWindowsConnectorStatus()
{
    QWidget *const synchronize = viewWithTag(1005);
    // Without that view nothing is drawn, and once the field exists later calls do nothing.
    if (synchronize == nullptr || m_connectorStatusField)
        return;
    auto *const field = new QLabel(QStringLiteral("Checking connector status ..."), window());
    const int left = synchronize->geometry().right() + 1;
    // The field starts just right of that view, at the same top and height, and reaches to 8
    // pixels before the window's right edge; its width never goes below zero.
    field->setGeometry(left, synchronize->y(), std::max(0, window()->width() - left - 8), synchronize->height());
    field->show();
    m_connectorStatusField = field;
}

void HMMainWindowController::getConnectorStatus(const std::optional<QString> &connectorList)
{
    static const QRegularExpression googlePair(QStringLiteral("\"Type\"\\s*:\\s*\"Google\""));
    // The flag is set to 1 only when a Google pair is found, and this method never clears it.
    if (connectorList && googlePair.match(*connectorList).hasMatch())
        m_connectorStatusHasBeenVerified = 1;
}
