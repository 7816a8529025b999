#include "platform/appkit/ScreenFit.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace platform {

namespace {

constexpr char kKeeperName[] = "platform_screen_keeper";
// A window manager frames and places a new window within a few round trips; past this, moves are the user's.
constexpr int kWatchMs = 3000;
constexpr int kPollMs = 50;

// Lives as a child of the window while it watches; gone once the framed window lies on the screen.
class ScreenKeeper final : public QObject
{
public:
    explicit ScreenKeeper(QWidget &window) : QObject(&window), m_window(&window)
    {
        setObjectName(QLatin1String(kKeeperName));
        window.installEventFilter(this);
        QTimer::singleShot(kWatchMs, this, [this] { deleteLater(); });
        // The frame's arrival changes no geometry of the window, so no event tells of it: it is looked for.
        auto *const poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] { keepOnScreen(); });
        poll->start(kPollMs);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (watched == m_window && (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show))
            keepOnScreen();
        return false;
    }

private:
    void keepOnScreen()
    {
        const QScreen *const screen = m_window->screen();
        if (screen == nullptr || !m_window->isVisible())
            return;
        const QRect room = screen->availableGeometry();
        const QRect frame = m_window->frameGeometry();
        const QRect contents = m_window->geometry();
        if (room.contains(frame)) {
            // Framed and on the screen: the window manager is done with it.
            if (frame != contents)
                deleteLater();
            return;
        }
        const QSize edges = frame.size() - contents.size();
        const QSize fitting = contents.size().boundedTo(room.size() - edges).expandedTo(m_window->minimumSize());
        if (fitting != contents.size())
            m_window->resize(fitting);
        const QSize framed = m_window->size() + edges;
        const QPoint target = topLeftWithin(QRect(frame.topLeft(), framed), room);
        if (target != frame.topLeft())
            m_window->move(target);
    }

    QPointer<QWidget> m_window;
};

} // namespace

void keepOnScreenWhileShowing(QWidget &window)
{
    if (window.findChild<ScreenKeeper *>(QLatin1String(kKeeperName), Qt::FindDirectChildrenOnly) == nullptr)
        new ScreenKeeper(window);
}

QPoint topLeftWithin(const QRect &rect, const QRect &room)
{
    const int x = std::clamp(rect.x(), room.left(), std::max(room.left(), room.right() + 1 - rect.width()));
    const int y = std::clamp(rect.y(), room.top(), std::max(room.top(), room.bottom() + 1 - rect.height()));
    return QPoint(x, y);
}

} // namespace platform
