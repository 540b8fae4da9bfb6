// The capture screen's picture size, frame rate and bit-rate lists: the
// picture sizes offered for the camera, and the choices turned into numbers
// applied to the video output and kept in the settings.

#include "app/ui/AppDelegate.h"
#include "capture/ui/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {
namespace {

// The sizes offered per shape of camera, smallest first; only those the
// camera can give are listed.
const QStringList k4by3Sizes{"160 x 120", "176 x 144", "320 x 240", "352 x 288",
                             "640 x 480", "800 x 600", "960 x 720", "1600 x 1200"};
const QStringList k16by9Sizes{"160 x 120", "176 x 144", "320 x 240",  "352 x 288",  "640 x 360",
                              "800 x 600", "960 x 544", "1280 x 720", "1920 x 1080"};
const QStringList k16by10Sizes{"160 x 120", "176 x 144", "320 x 240",  "640 x 360",
                               "800 x 600", "960 x 544", "1280 x 720", "1280 x 800"};

// The default positions of the fixed lists (those of a fresh settings file).
constexpr int kDefaultFpsPosition = 10;
// Positions count from zero, so 7 is the eighth entry. It is used only when the saved position
// lies outside the list.
constexpr int kDefaultVideoBitratePosition = 7;
constexpr int kDefaultAudioBitratePosition = 10;

}  // namespace

// The separator needs its spaces, the form in which the lists above and selectList() write sizes:
// "640 x 480" gives {640, 480}. value() returns an empty string for a part that isn't there, so a
// title without a separator is not read out of bounds.
std::pair<int64_t, int64_t> CaptureViewController::splitSize(const QString& title) {
  const QStringList parts = title.split(" x ");
  return {parseLeadingInt(parts.value(0)), parseLeadingInt(parts.value(1))};
}

// A saved position is kept from 0 to count - 1; otherwise the fallback is tried, then 0. With 12
// entries, a saved 15 and a fallback of 10 give 10; with 8 entries they give 0.
int64_t CaptureViewController::selectSavedPosition(QComboBox* list, int64_t saved, int fallback) {
  int position = 0;
  if (saved >= 0 && saved < list->count())
    position = static_cast<int>(saved);
  else if (fallback < list->count())
    position = fallback;
  list->setCurrentIndex(position);
  // Read back from the list rather than returned from the local: an empty list has no current
  // entry and gives -1.
  return list->currentIndex();
}

void CaptureViewController::loadFormatPositions() {
  selectedFpsIndex = selectSavedPosition(
      ui->videoFps_popup, parseLeadingInt(*myAppDelegate->videoFps()), kDefaultFpsPosition);
  selectedVideoBitrate =
      selectSavedPosition(ui->videoBitrate_popup, parseLeadingInt(*myAppDelegate->videoBitrate()),
                          kDefaultVideoBitratePosition);
  // Read after the selection above, as the number comes from the text of the entry now current.
  videoBitrate = parseLeadingInt(ui->videoBitrate_popup->currentText());
  // Taken unchecked, unlike the other positions: the size list depends on the camera, and
  // selectList() checks the range once it has filled it.
  selectedVideoSizeIndex = parseLeadingInt(*myAppDelegate->videoSizeIndex());
}

void CaptureViewController::loadAudioBitratePosition() {
  selectedAudioBitrate =
      selectSavedPosition(ui->audioBitrate_popup, parseLeadingInt(*myAppDelegate->audioBitrate()),
                          kDefaultAudioBitratePosition);
  audioBitrate = parseLeadingInt(ui->audioBitrate_popup->currentText());
}

// Without a camera the empty vector leaves maxWidth and maxHeight as they were, so the choice of
// list rests on their earlier values.
void CaptureViewController::importVideoSizes() {
  importVideoSizes(videoDevice ? videoDevice->formatDescriptions()
                               : std::vector<CaptureFormatDescription>{});
}

void CaptureViewController::importVideoSizes(
    const std::vector<CaptureFormatDescription>& formatDescriptions) {
  for (const auto& description : formatDescriptions) {
    maxWidth = static_cast<float>(description.videoEncodedPixelsSize.width);
    maxHeight = static_cast<float>(description.videoEncodedPixelsSize.height);
  }
  const float ratio = maxWidth / maxHeight;
  const double r = ratio;
  // 640 x 480 gives 1.333 and 1920 x 1080 gives 1.778, each inside its range. The 1.6 test stays
  // in float: 1280 / 800 rounds to exactly 1.6f, while the same value widened to double differs
  // from 1.6. A shape that fits no branch, such as 176 x 144 at 1.222, leaves the list and the
  // size untouched.
  if (r > 1.3 && r < 1.4)
    selectList(k4by3Sizes);
  else if (r > 1.7 && r < 1.8)
    selectList(k16by9Sizes);
  else if (ratio == 1.6f)
    selectList(k16by10Sizes);
}

// Positions count the entries that remain, not those of the constant list. For a 960 x 544 camera,
// 800 x 600 drops out for its height, so 960 x 544 moves from position 6 to 5. maxWidth and
// maxHeight must be set before the call.
void CaptureViewController::selectList(const QStringList& sizes) {
  ui->videoRes_popup->clear();
  for (const QString& entry : sizes) {
    const auto [width, height] = splitSize(entry);
    if (static_cast<float>(width) <= maxWidth && static_cast<float>(height) <= maxHeight)
      ui->videoRes_popup->addItem(QString::asprintf("%lld x %lld", static_cast<long long>(width),
                                                    static_cast<long long>(height)));
  }
  // A 1280 x 720 camera leaves eight entries, so a position of 8 from a larger camera falls back
  // to the first.
  if (selectedVideoSizeIndex > ui->videoRes_popup->count() - 1)
    ui->videoRes_popup->setCurrentIndex(0);
  else
    ui->videoRes_popup->setCurrentIndex(static_cast<int>(selectedVideoSizeIndex));
  // A broadcast started before the list arrived goes on at the size it
  // started with: the list is for the next one.
  if (state_ == ScreenState::Broadcasting) return;
  // An empty list (a camera smaller than every entry) gives 0 x 0: the
  // camera's own size.
  std::tie(pWidth, pHeight) = splitSize(ui->videoRes_popup->currentText());
  changeSize(pWidth, pHeight);
}

// The label and the list take turns in the same role: one is shown exactly when the other is
// hidden. With 640 x 480 listed and 1280 x 720 in pWidth and pHeight, a live screen shows "1280 ×
// 720 sent".
void CaptureViewController::showSentSize(bool live) {
  const std::pair<int64_t, int64_t> listed = splitSize(ui->videoRes_popup->currentText());
  const bool differs = live && videoDevice && pWidth > 0 && pHeight > 0 &&
                       listed != std::pair<int64_t, int64_t>(pWidth, pHeight);
  if (differs) {
    const QString text = QStringLiteral("%1 \u00D7 %2 sent").arg(pWidth).arg(pHeight);
    ui->videoResSent_lbl->setText(text);
    ui->videoResSent_lbl->setToolTip(QStringLiteral(
        "The camera sends its own picture size while live; the list sets the preview's size "
        "only."));
    ui->videoResSent_lbl->setAccessibleDescription(
        text + QStringLiteral(": the camera's own size; the list sets the preview's only"));
  }
  ui->videoResSent_lbl->setVisible(differs);
  ui->videoRes_popup->setVisible(!differs);
}

// Without a video output nothing is applied, but the callers have already stored the size in
// pWidth and pHeight.
void CaptureViewController::changeSize(int64_t width, int64_t height) {
  if (!outputVideo) return;
  outputVideo->setPixelBufferAttributes({width, height, kCVPixelFormatType_422YpCbCr8});
}

void CaptureViewController::videoFpsChange() {
  // Only the part before the point counts: an entry of "29.97" gives 29.
  pFps = parseLeadingInt(ui->videoFps_popup->currentText().section('.', 0, 0));
  // The interval is the reciprocal of the rate, so 25 gives 0.04 seconds; the zero check keeps the
  // division from being reached without a rate.
  if (pFps != 0 && outputVideo)
    outputVideo->setMinimumVideoFrameInterval(static_cast<double>(1.0f / static_cast<float>(pFps)));
}

// When takeListPosition() returns false, the size in use and the output stay as they are.
void CaptureViewController::onVideoResChange() {
  if (!takeListPosition(ui->videoRes_popup, selectedVideoSizeIndex,
                        myAppDelegate->videoSizeIndex()))
    return;
  std::tie(pWidth, pHeight) = splitSize(ui->videoRes_popup->currentText());
  changeSize(pWidth, pHeight);
}

void CaptureViewController::onVideoFpsChange() {
  if (takeListPosition(ui->videoFps_popup, selectedFpsIndex, myAppDelegate->videoFps()))
    videoFpsChange();
}

// Only the number is updated here; unlike the size and the frame rate, nothing is passed to the
// video output.
void CaptureViewController::onVideoBitrateChange() {
  if (takeListPosition(ui->videoBitrate_popup, selectedVideoBitrate, myAppDelegate->videoBitrate()))
    videoBitrate = parseLeadingInt(ui->videoBitrate_popup->currentText());
}

void CaptureViewController::onAudioBitrateChange() {
  if (takeListPosition(ui->audioBitrate_popup, selectedAudioBitrate, myAppDelegate->audioBitrate()))
    audioBitrate = parseLeadingInt(ui->audioBitrate_popup->currentText());
}

}  // namespace orbelle
