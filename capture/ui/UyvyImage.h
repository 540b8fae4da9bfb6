#pragma once
// Turns a packed 4:2:2 picture into an image the screen can paint.

#include <QImage>
#include <QSize>

#include "engine/CaptureBuffers.h"

namespace orbelle {

// The picture as RGB32, scaled (nearest sample) to fit inside `bounds` with
// its shape kept and never enlarged; an empty `bounds` keeps its own size.
// Reads Cb Y0 Cr Y1 rows bytesPerRow apart with BT.601 studio-range colours.
// Any thread (QImage is not tied to one).
QImage imageFromUYVY(const PixelBuffer& picture, QSize bounds = {});

}  // namespace orbelle
