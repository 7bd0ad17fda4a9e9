// The "captions.bubble" symbol drawn for the tray: a speech bubble with two caption lines cut out
// of it, in one colour, with the update dot at its top right when asked.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace velmora::app {

// A square pixmap of `size` logical pixels at `ratio` device pixels per pixel.
QPixmap drawCaptionsBubble(int size, qreal ratio, bool updateDot, const QColor& colour);
// The icon at the tray's usual sizes, in the palette's text colour.
QIcon captionsBubbleIcon(bool updateDot);

}  // namespace velmora::app
