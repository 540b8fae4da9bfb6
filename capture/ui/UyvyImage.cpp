/*
 * Turns a UYVY picture into an RGB image, shrinking it on the way by taking the nearest source
 * pixel to the upper left.
 */
#include "capture/ui/UyvyImage.h"

#include <algorithm>

namespace orbelle {
namespace {

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

QImage imageFromUYVY(const PixelBuffer& picture, QSize bounds) {
  const int width = picture.width(), height = picture.height();
  if (width <= 0 || height <= 0) return {};
  QSize size(width, height);
  // Only ever shrinks; empty bounds keep the full size. A very flat picture still gets one row:
  // 1920 by 4 within 100 by 100 gives 100 by 1.
  if (!bounds.isEmpty() && (bounds.width() < width || bounds.height() < height))
    size = size.scaled(bounds, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));

  QImage image(size, QImage::Format_RGB32);
  const_cast<PixelBuffer&>(picture).lockBaseAddress();
  const uint8_t* base = picture.baseAddress();
  const int stride = picture.bytesPerRow();
  for (int y = 0; y < size.height(); ++y) {
    const uint8_t* row = base + static_cast<size_t>(y * height / size.height()) * stride;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const int sx = x * width / size.width();
      // Four bytes, U Y V Y, serve two pixels, which share U and V.
      const uint8_t* pair = row + (sx / 2) * 4;
      // Factors are scaled by 256, and 128 rounds: Y 16 gives 0, Y 235 gives 255.
      const int c = 298 * (pair[1 + 2 * (sx & 1)] - 16) + 128;
      const int d = pair[0] - 128, e = pair[2] - 128;
      out[x] = qRgb(clamp8((c + 409 * e) >> 8), clamp8((c - 100 * d - 208 * e) >> 8),
                    clamp8((c + 516 * d) >> 8));
    }
  }
  const_cast<PixelBuffer&>(picture).unlockBaseAddress();
  return image;
}

}  // namespace orbelle
