/*
 * Draws a sound level as two columns of small images, each segment an unlit view with a lit one
 * stacked over it. One count drives both columns, so left and right show the same level. The views
 * must be created before a count has any effect.
 */
#include "capture/ui/AudioLevelMeter.h"

#include <cmath>

namespace orbelle {
namespace {

// In pixels: a pitch of 6 leaves 2 between segments 4 high, and the right column at 9 leaves 2
// beside a left one 7 wide.
constexpr int kWidth = 7, kHeight = 4, kPitch = 6, kRightX = 9;

QPixmap segmentImage(const char* name) {
  // An image missing from the resources leaves its segments blank.
  return QPixmap(QStringLiteral(":/orbelle/") + QLatin1String(name));
}

}  // namespace

// The decibel values themselves are averaged, then the mean becomes an amplitude times 200. Levels
// of -20 and -40 average -30, which is about 0.0316, so the count is 6; 0 dB gives 200. One
// channel at minus infinity brings the result to 0.
int64_t AudioLevelMeter::litCount(const std::vector<float>& levelsDb) {
  float sum = 0.0f;
  uint64_t count = 0;
  for (float level : levelsDb) {
    sum += level;
    ++count;
  }
  if (count == 0) return 0;
  const float mean = sum / static_cast<float>(count);
  const double linear = std::pow(10.0, static_cast<double>(mean) * 0.05);
  return static_cast<int64_t>(
      static_cast<int32_t>(std::lround(static_cast<float>(linear * 200.0))));
}

void AudioLevelMeter::createAudioLevels(QWidget* box) {
  // Makes a repeated call replace the views instead of adding a second set.
  release();
  const QPixmap gray = segmentImage("gray.png");
  const QPixmap green = segmentImage("green.png");
  const QPixmap yellow = segmentImage("yellow.png");
  const QPixmap red = segmentImage("red.png");
  // The platform that first drew this meter counts y from the bottom; Qt
  // counts from the top, so segment 1 sits at the box's bottom edge.
  const int bottom = (kSegments - 1) * kPitch;
  auto make = [&](const QString& name, const QPixmap& image, int x, int k) {
    auto* view = new QLabel(box);
    view->setObjectName(name);
    view->setPixmap(image);
    view->setScaledContents(true);
    view->setGeometry(x, bottom - kPitch * (k - 1), kWidth, kHeight);
    return view;
  };
  auto litImage = [&](int k) -> const QPixmap& {
    return k <= kGreen ? green : (k <= kGreen + kYellow ? yellow : red);
  };
  auto litName = [&](char column, int k) {
    const char* colour = k <= kGreen ? "green" : (k <= kGreen + kYellow ? "yellow" : "red");
    return QStringLiteral("%1%2ImageView%3").arg(QLatin1String(colour)).arg(column).arg(k);
  };
  for (int k = 1; k <= kSegments; ++k)
    grayL_[k - 1] = make(QStringLiteral("grayLImageView%1").arg(k), gray, 0, k);
  for (int k = 1; k <= kSegments; ++k)
    grayR_[k - 1] = make(QStringLiteral("grayRImageView%1").arg(k), gray, kRightX, k);
  for (int k = 1; k <= kSegments; ++k) greenL_[k - 1] = make(litName('L', k), litImage(k), 0, k);
  for (int k = 1; k <= kSegments; ++k)
    greenR_[k - 1] = make(litName('R', k), litImage(k), kRightX, k);
  // Each lit view lies above the unlit view of the same frame.
  for (int i = 0; i < kSegments; ++i) {
    // Raising the unlit view first leaves the lit one on top, so hiding the lit view uncovers the
    // unlit one.
    grayL_[i]->raise();
    grayR_[i]->raise();
    greenL_[i]->raise();
    greenR_[i]->raise();
    grayL_[i]->show();
    grayR_[i]->show();
    greenL_[i]->hide();
    greenR_[i]->hide();
  }
}

void AudioLevelMeter::setSignal(int64_t count) {
  for (int i = 0; i < kSegments; ++i) {
    if (!greenL_[i]) return;
    // A count of 3 lights indices 0 to 2; zero or less hides all, and a count beyond the last
    // segment lights all.
    const bool hidden = i >= count;
    greenL_[i]->setHidden(hidden);
    greenR_[i]->setHidden(hidden);
  }
}

int AudioLevelMeter::shownLeft() const {
  int n = 0;
  // isHidden() reports the view's own setting, so the number is right even while the window is not
  // on screen.
  for (auto* v : greenL_) n += (v && !v->isHidden());
  return n;
}

int AudioLevelMeter::shownRight() const {
  int n = 0;
  for (auto* v : greenR_) n += (v && !v->isHidden());
  return n;
}

// The box is the views' Qt parent and deletes them with itself, so this has to run while the box
// still exists. Null entries are harmless to delete.
void AudioLevelMeter::release() {
  for (auto* array : {&grayL_, &grayR_, &greenL_, &greenR_}) {
    for (auto*& v : *array) {
      delete v;
      v = nullptr;
    }
  }
}

QString volumeLabelText(double v) {
  // Truncates toward zero instead of rounding: 99.9 reads "99 %".
  return QString::number(static_cast<long long>(std::trunc(v))) + QStringLiteral(" %");
}

}  // namespace orbelle
