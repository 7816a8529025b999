/*
 * Overlays the sheet's window with a panel that follows a browser-based Google sign-in from its
 * start to the hand-over of tokens. openBrowserWindow builds the panel once, drops the previous
 * run's tokens, disables the sheet's other controls and starts m_signIn. From then on the
 * sign-in's signals drive the panel, and a successful finish stores the tokens and passes them to
 * handOverTokens. closeWebView cancels the run, calls browserWindowWillClose and fades the panel
 * out; finishClosing then hides it and re-enables the controls. m_isClosing links these steps, so
 * a close already fading is not started twice.
 */
#include "ui/accounts/HMGoogleSignInSheet.h"

#include "platform/appkit/Fade.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Marks each child this sheet disabled itself, so only those are re-enabled after the panel
// closes.
constexpr char kSheetControlProperty[] = "hm.disabledBySignIn";

QLabel *makeLabel(QWidget *parent, int pointSize, bool wraps = false)
{
    auto *label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(wraps);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

} // namespace

HMGoogleSignInSheet::~HMGoogleSignInSheet()
{
    m_signIn.cancel();
}

bool HMGoogleSignInSheet::isBrowserPanelShown() const
{
    return m_panel && !m_panel->isHidden();
}

void HMGoogleSignInSheet::buildPanel()
{
    // Built once per sheet: later runs reuse the same widgets and connections, so the connects
    // below are never doubled.
    if (m_panel)
        return;
    // A child of the window outside any layout, so it floats above the sheet's controls and is
    // sized by hand in openBrowserWindow.
    m_panel = new QWidget(window());
    m_panel->setObjectName(QStringLiteral("loadingConnectorView"));
    // The theme's field colours, so that the panel reads in a dark theme as in a light one.
    m_panel->setAutoFillBackground(true);
    m_panel->setBackgroundRole(QPalette::Base);
    m_panel->setForegroundRole(QPalette::Text);
    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    m_titleField = makeLabel(m_panel, 16);
    m_titleField->setText(QStringLiteral("Contacting Google"));
    m_spinner = new QProgressBar(m_panel);
    // A range of 0 to 0 makes the bar show Qt's busy animation instead of a percentage.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setMaximumWidth(160);
    m_hintField = makeLabel(m_panel, 11);
    m_hintField->setText(QStringLiteral("Continue in your web browser."));
    m_addressField = new QLineEdit(m_panel);
    m_addressField->setObjectName(QStringLiteral("signInAddressField"));
    m_addressField->setReadOnly(true);
    m_statusField = makeLabel(m_panel, 16, true);
    m_statusField->setObjectName(QStringLiteral("statusField"));
    m_closeButton = new QPushButton(QStringLiteral("Close"), m_panel);
    m_closeButton->setObjectName(QStringLiteral("closeWebViewButton"));
    connect(m_closeButton, &QPushButton::clicked, this, &HMGoogleSignInSheet::closeWebView);
    layout->addWidget(m_titleField);
    layout->addWidget(m_spinner, 0, Qt::AlignHCenter);
    layout->addWidget(m_hintField);
    layout->addWidget(m_addressField);
    layout->addWidget(m_statusField);
    layout->addStretch(1);
    layout->addWidget(m_closeButton, 0, Qt::AlignRight);
    m_panel->hide();
    // Once the browser returns the authorization, the prompts, the address and the close button
    // go, and only the status line with receivingText remains.
    connect(&m_signIn, &GoogleBrowserSignIn::authorizationReceived, this, [this] {
        m_titleField->hide();
        m_hintField->hide();
        m_addressField->hide();
        m_closeButton->hide();
        setStatusText(receivingText());
    });
    connect(&m_signIn, &GoogleBrowserSignIn::accessDenied, this, &HMGoogleSignInSheet::closeWebView);
    connect(&m_signIn, &GoogleBrowserSignIn::finished, this, &HMGoogleSignInSheet::signInFinished);
}

// A second call while the panel shows changes nothing: one run at a time.
void HMGoogleSignInSheet::openBrowserWindow()
{
    // A run whose panel is still fading out may be restarted: m_isClosing is cleared below, so the
    // pending finishClosing returns without hiding the new run's panel.
    if (!mayOpenBrowser() || (isBrowserPanelShown() && !m_isClosing))
        return;
    buildPanel();
    // Tokens of an earlier run are dropped first, so accessToken and refreshToken never carry them
    // into this one.
    m_accessToken.clear();
    m_refreshToken.clear();
    m_runSucceeded = false;
    m_isClosing = false;
    // Back to full alpha in case an earlier close left the panel faded.
    platform::setAlphaValue(*m_panel, 1.0);
    // Covers the window's whole area; set on every open because no layout sizes the panel.
    m_panel->setGeometry(window()->rect());
    setSheetControlsEnabled(false);
    m_panel->show();
    m_panel->raise();
    // On failure the panel stays up with the cause and its close button, and the sheet's controls
    // stay disabled until it is closed.
    if (!m_signIn.start()) {
        showSignInFailure(QStringLiteral("Harrowmere could not listen for the browser's answer."));
        return;
    }
    showWaiting();
}

void HMGoogleSignInSheet::showWaiting()
{
    m_titleField->show();
    m_spinner->show();
    m_hintField->show();
    m_statusField->hide();
    m_closeButton->show();
    // Fully encoded so the address can be copied and pasted as it is; cursor at 0 shows it from
    // its start when it is longer than the field.
    m_addressField->setText(m_signIn.authorizationUrl().toString(QUrl::FullyEncoded));
    m_addressField->setCursorPosition(0);
    // The address is a fallback, shown only when no browser opened.
    m_addressField->setVisible(!m_signIn.browserOpened());
    if (!m_signIn.browserOpened())
        m_hintField->setText(QStringLiteral("No web browser opened.\nOpen this address in your web browser:"));
    else
        m_hintField->setText(QStringLiteral("Continue in your web browser."));
    m_panel->layout()->activate();
    m_closeButton->setFocus();
}

void HMGoogleSignInSheet::setStatusText(const QString &text, const QColor &colour)
{
    QPalette palette = m_statusField->palette();
    palette.setColor(QPalette::WindowText, colour);
    m_statusField->setPalette(palette);
    m_statusField->setText(text);
    m_statusField->show();
    // Runs the layout now, so widgets shown or hidden above take their places at once.
    m_panel->layout()->activate();
}

void HMGoogleSignInSheet::setSpinnerShown(bool shown)
{
    m_spinner->setVisible(shown);
}

void HMGoogleSignInSheet::showSignInFailure(const QString &cause)
{
    m_titleField->hide();
    m_spinner->hide();
    m_hintField->hide();
    m_addressField->hide();
    // The cause goes on a second line under a fixed heading, in red.
    setStatusText(QStringLiteral("Unable to sign in to Google.\n%1").arg(cause), QColor(204, 0, 0));
    m_closeButton->show();
    m_panel->layout()->activate();
    m_closeButton->setFocus();
}

void HMGoogleSignInSheet::signInFinished(bool succeeded, const QString &cause, const GoogleBrowserSignIn::Tokens &tokens)
{
    if (!succeeded) {
        showSignInFailure(cause);
        return;
    }
    // Stored before handOverTokens, which reads them through accessToken and refreshToken.
    m_accessToken = tokens.accessToken;
    m_refreshToken = tokens.refreshToken;
    // Lets closeWebView put up "Success!" when closesWithSuccessText allows it.
    m_runSucceeded = true;
    setStatusText(QStringLiteral("Success"));
    handOverTokens();
}

void HMGoogleSignInSheet::closeWebView()
{
    // A second close while the fade runs is ignored; m_isClosing also lets finishClosing tell a
    // current close from one overtaken by a new run.
    if (!isBrowserPanelShown() || m_isClosing)
        return;
    m_isClosing = true;
    // Cancelled before the hook, so no sign-in signal reaches the subclass while it tidies up.
    m_signIn.cancel();
    browserWindowWillClose();
    if (m_runSucceeded && closesWithSuccessText())
        setStatusText(QStringLiteral("Success!"));
    // The panel is hidden only when the fade ends, in finishClosing.
    platform::animateAlpha(*m_panel, 0.0, kCloseAnimationSeconds, [this] { finishClosing(); });
}

void HMGoogleSignInSheet::finishClosing()
{
    if (!m_isClosing)
        return;
    m_isClosing = false;
    m_panel->hide();
    // Alpha is reset while hidden, so the next open starts fully opaque.
    platform::setAlphaValue(*m_panel, 1.0);
    setSheetControlsEnabled(true);
}

// While the panel shows, the sheet's controls beneath take neither clicks nor keys; those the
// sheet had disabled itself stay so afterwards.
void HMGoogleSignInSheet::setSheetControlsEnabled(bool enabled)
{
    // Only the window's direct children are touched; disabling a parent also blocks input to its
    // descendants.
    for (QWidget *child : window()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child == m_panel)
            continue;
        // Example: a button already disabled when the panel opens gets no mark, so the re-enable
        // pass leaves it disabled.
        if (!enabled && child->isEnabled()) {
            child->setProperty(kSheetControlProperty, true);
            child->setEnabled(false);
        } else if (enabled && child->property(kSheetControlProperty).toBool()) {
            // The mark is removed, so a later run marks afresh from the state it finds.
            child->setProperty(kSheetControlProperty, QVariant());
            child->setEnabled(true);
        }
    }
}
