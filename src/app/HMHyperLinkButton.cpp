/*
 * Gives a flat push button the look and click behaviour of a link. Setting the title restyles the
 * button from the hyperlink-formatted string, and setting the address rewires its click to open
 * that address. Each setter returns early when the value is unchanged, so the button never holds
 * more than one click connection.
 */
#include "app/HMHyperLinkButton.h"

#include "foundation/NSAttributedString+Hyperlink.h"
#include "platform/appkit/Workspace.h"

HMHyperLinkButton::HMHyperLinkButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}

void HMHyperLinkButton::setHyperlinkTitle(const QString &title)
{
    if (title == m_hyperlinkTitle)
        return;
    m_hyperlinkTitle = title;
    const AttributedString link = attributedStringFormattedAsHyperLinkWithString(title);
    QPushButton::setText(link.string);
    QString style = QStringLiteral("QPushButton { border: none; padding: 0px;");
    // The link's blue is drawn as the theme's link colour: a fixed blue cannot be read on a dark theme.
    if (link.foregroundColor)
        style += QStringLiteral(" color: palette(link);");
    if (link.underline == AttributedString::Underline::Single)
        style += QStringLiteral(" text-decoration: underline;");
    setStyleSheet(style + QStringLiteral(" }"));
    adjustSize();
}

void HMHyperLinkButton::setHyperlinkUrl(const QUrl &url)
{
    if (url == m_hyperlinkUrl)
        return;
    m_hyperlinkUrl = url;
    // Drops the previous click connection first, so a changed or cleared address is never opened
    // twice and an old address is never opened.
    disconnect(m_clickConnection);
    if (!url.isEmpty())
        m_clickConnection = connect(this, &QPushButton::clicked, this, &HMHyperLinkButton::openURL);
}

void HMHyperLinkButton::openURL()
{
    if (!m_hyperlinkUrl.isEmpty())
        platform::Workspace::sharedWorkspace().openURL(m_hyperlinkUrl);
}
