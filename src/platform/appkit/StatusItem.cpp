#include "platform/appkit/StatusItem.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace platform {

namespace {

// The tray places and paints a new item a moment after it is shown; its panel is judged then.
constexpr int kDockSettleMilliseconds = 400;

QColor foregroundOn(const QColor &background)
{
    return background.lightnessF() < 0.5 ? QColor(245, 245, 245) : QColor(20, 20, 20);
}

// An icon drawn from one pixmap that also carries the name of an installed icon: a status notifier
// host is handed both the name and the pixmap, and draws whichever it can.
class NamedPixmapEngine final : public QIconEngine
{
public:
    NamedPixmapEngine(const QString &name, const QPixmap &pixmap) : m_name(name), m_pixmap(pixmap) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), QIcon::Normal, QIcon::Off));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        return size == m_pixmap.size() ? m_pixmap : m_pixmap.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {m_pixmap.size()}; }
    QString iconName() override { return m_name; }
    QIconEngine *clone() const override { return new NamedPixmapEngine(m_name, m_pixmap); }

private:
    const QString m_name;
    const QPixmap m_pixmap;
};

// The glyph in the colour, ringed one pixel wide in the ring's colour.
QImage ringedGlyph(const Image &glyph, const QColor &color, const QColor &ringColor)
{
    const QImage ring = glyph.tinted(ringColor);
    QImage drawn(glyph.image().size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    for (const QPoint offset : {QPoint(-1, 0), QPoint(1, 0), QPoint(0, -1), QPoint(0, 1)})
        painter.drawImage(offset, ring);
    painter.drawImage(QPoint(0, 0), glyph.tinted(color));
    return drawn;
}

} // namespace

StatusItem::StatusItem(double length) : m_length(length), m_trayIcon(std::make_unique<QSystemTrayIcon>())
{
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (m_isEnabled && reason == QSystemTrayIcon::Trigger)
            emit clicked();
    });
}

StatusItem::~StatusItem()
{
    m_trayIcon->hide();
}

void StatusItem::setImage(const Image &image)
{
    m_image = image;
    applyImage();
    // A tray icon without an image cannot be shown; the item appears with its first image.
    if (!image.isNull() && !m_trayIcon->isVisible()) {
        m_trayIcon->show();
        if (image.isTemplate())
            QTimer::singleShot(kDockSettleMilliseconds, this, [this] { applyImage(); });
    }
}

void StatusItem::applyImage()
{
    const QPixmap pixmap = m_image.isTemplate() ? QPixmap::fromImage(drawnTemplate()) : QPixmap::fromImage(m_image.image());
    if (m_iconName.isEmpty() || pixmap.isNull())
        m_trayIcon->setIcon(m_image.isTemplate() ? QIcon(pixmap) : m_image.icon());
    else
        m_trayIcon->setIcon(QIcon(new NamedPixmapEngine(m_iconName, pixmap)));
}

void StatusItem::setIconName(const QString &iconName)
{
    m_iconName = iconName;
    if (!m_image.isNull())
        applyImage();
}

QImage StatusItem::drawnTemplate() const
{
    if (panelColor())
        return m_image.tinted(templateColor());
    const QColor color = templateColor();
    return ringedGlyph(m_image, color, foregroundOn(color));
}

QColor StatusItem::templateColor() const
{
    return foregroundOn(panelColor().value_or(QGuiApplication::palette().color(QPalette::Window)));
}

std::optional<QColor> StatusItem::panelColor() const
{
    // The item's corner shows the panel: the glyph keeps clear of it.
    const QRect area = m_trayIcon->isVisible() ? m_trayIcon->geometry() : QRect();
    QScreen *const screen = area.isValid() ? QGuiApplication::screenAt(area.center()) : nullptr;
    const QImage corner = screen != nullptr ? screen->grabWindow(0, area.x(), area.y(), 1, 1).toImage() : QImage();
    if (corner.isNull())
        return std::nullopt;
    return corner.pixelColor(0, 0);
}

void StatusItem::setAlternateImage(const Image &image)
{
    m_alternateImage = image;
}

void StatusItem::setEnabled(bool enabled)
{
    m_isEnabled = enabled;
    m_trayIcon->setContextMenu(enabled ? m_menu.data() : nullptr);
}

void StatusItem::setMenu(QMenu *menu)
{
    m_menu = menu;
    m_trayIcon->setContextMenu(m_isEnabled ? menu : nullptr);
}

void StatusItem::setToolTip(const QString &toolTip)
{
    m_trayIcon->setToolTip(toolTip);
}

bool StatusItem::isShownByDesktop() const
{
    return QSystemTrayIcon::isSystemTrayAvailable() && m_trayIcon->isVisible();
}

} // namespace platform
