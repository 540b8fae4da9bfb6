#pragma once
// The capture screen's audio level meter: two columns of 38 segments lit
// from the bottom (30 green, 4 yellow, 4 red), one value for both columns,
// and the arithmetic that turns power levels into a lit count.
// UI thread only: the capture thread never touches it, it posts an update.

#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <cstdint>
#include <vector>

namespace orbelle {

class AudioLevelMeter {
 public:
  static constexpr int kSegments = 38;
  static constexpr int kGreen = 30;
  static constexpr int kYellow = 4;

  // The lit count for the mean of `levelsDb` (the decibels of every channel
  // of every sound connection): 10^(mean/20) x 200, rounded half away from
  // zero. No channels give 0.
  static int64_t litCount(const std::vector<float>& levelsDb);

  // Builds the 152 segment views inside `box` (the container of both
  // columns), the whole lit layer hidden. Views are named after their
  // column, layer and place ("grayLImageView1", "greenRImageView30",
  // "yellowLImageView31", "redRImageView38"), so tests can find them.
  void createAudioLevels(QWidget* box);

  // Shows segments 1 to count in both columns, hides the rest.
  void setSignal(int64_t count);

  // How many lit segments are shown in the left and right columns.
  int shownLeft() const;
  int shownRight() const;

  const std::array<QLabel*, kSegments>& grayLImagesArray() const { return grayL_; }
  const std::array<QLabel*, kSegments>& grayRImagesArray() const { return grayR_; }
  const std::array<QLabel*, kSegments>& greenLImagesArray() const { return greenL_; }
  const std::array<QLabel*, kSegments>& greenRImagesArray() const { return greenR_; }

  // Deletes the views (the box stays).
  void release();

 private:
  std::array<QLabel*, kSegments> grayL_{};
  std::array<QLabel*, kSegments> grayR_{};
  std::array<QLabel*, kSegments> greenL_{};
  std::array<QLabel*, kSegments> greenR_{};
};

// The label text of the volume slider at value v: "75 %" for 75.8.
QString volumeLabelText(double v);

}  // namespace orbelle
