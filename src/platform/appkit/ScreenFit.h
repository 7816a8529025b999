#pragma once

#include <QPoint>

class QRect;
class QWidget;

namespace platform {

// Keeps a window that is being shown within its screen's free area, title bar and frame included: Qt
// centres a new window by its contents before the window manager framed it, which puts the title bar
// of a window nearly as tall as the screen above the screen's top, where it cannot be grabbed. Watches
// the window until the window manager has framed and placed it (a few seconds at most), moving it and,
// when it is taller or wider than the screen, shrinking it as far as its layout allows; later moves are
// the user's own and are left alone. Main thread only.
void keepOnScreenWhileShowing(QWidget &window);
// Where the rectangle's top left goes for it to lie within the room, moved as little as it can; one
// larger than the room keeps its top and left edges in it.
QPoint topLeftWithin(const QRect &rect, const QRect &room);

} // namespace platform
