#pragma once
// The capture screen under test: the real controller, whose delegate
// operations also record what reaches them, beside an application delegate
// holding default settings and an alert handler that records instead of
// showing.
//
// Tests observe the screen through its widgets, its screenState() and its
// broadcastControl(). What they cannot see there is opened below, and only
// that: what the preview holds, and the numbers the format lists give.

#include <QComboBox>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

#include "app/ui/AppDelegate.h"
#include "capture/CaptureTestSupport.h"
#include "capture/ui/CaptureViewController.h"
#include "platform/Alert.h"
#include "support/PlaceholderScreens.h"

namespace orbelle::test {

struct Frame {
  int width = 0, height = 0, bytesPerRow = 0;
  QTTime presentation;
};

class ScreenUnderTest : public CaptureViewController {
 public:
  // The session stops before the recorders go.
  ~ScreenUnderTest() override { closeView(); }

  // What the preview holds: its session (running or not) and the devices
  // opened in it. Read only.
  using CaptureViewController::audioDevice;
  using CaptureViewController::captureSession;
  using CaptureViewController::videoDevice;
  // The sign-in's results as setChannles keeps them. Read only.
  using CaptureViewController::serverType;
  using CaptureViewController::streamHost;
  using CaptureViewController::streamInstances;
  using CaptureViewController::streamNames;
  // The numbers the picture size, frame rate and bit-rate lists give, and
  // the video output they are applied to: the format tests set up what an
  // earlier preview would have left.
  using CaptureViewController::audioBitrate;
  using CaptureViewController::maxHeight;
  using CaptureViewController::maxWidth;
  using CaptureViewController::outputVideo;
  using CaptureViewController::pFps;
  using CaptureViewController::pHeight;
  using CaptureViewController::pWidth;
  using CaptureViewController::selectedFpsIndex;
  using CaptureViewController::selectedVideoBitrate;
  using CaptureViewController::selectedVideoSizeIndex;
  using CaptureViewController::videoBitrate;
  // The status area's two lines that carry reasons, shown as the status
  // line's clock shows them.
  using CaptureViewController::showInterruptionReason;
  using CaptureViewController::showStatusLine;

  Recorder<Frame> frames;
  Recorder<SampleBuffer> sounds;

 protected:
  void captureOutput(CaptureDecompressedVideoOutput& output, PixelBuffer& videoFrame,
                     const SampleBuffer& sampleBuffer, CaptureConnection& connection) override {
    CaptureViewController::captureOutput(output, videoFrame, sampleBuffer, connection);
    frames.add({videoFrame.width(), videoFrame.height(), videoFrame.bytesPerRow(),
                sampleBuffer.presentationTime});
  }
  void captureOutput(CaptureDecompressedAudioOutput& output, const SampleBuffer& sampleBuffer,
                     CaptureConnection& connection) override {
    CaptureViewController::captureOutput(output, sampleBuffer, connection);
    sounds.add(sampleBuffer);
  }
};

// The application's delegate with every setting at its default, kept in a
// throwaway folder, and the alerts recorded.
class ScreenEnvironment {
 public:
  explicit ScreenEnvironment(ScreenFactory screens = placeholderScreens())
      : delegate(std::move(screens), {dir.filePath("Settings.plist"), dir.filePath("none")}) {
    for (const auto& key : SettingsStore::kKeys)
      *delegate.settings().value(QString::fromLatin1(key.key)) = QString::fromLatin1(key.fallback);
    setAlertHandler([this](const AlertRequest& request) {
      alertMessages << QString::fromStdString(request.message);
      alerts << QString::fromStdString(request.informativeText);
    });
  }
  ~ScreenEnvironment() { setAlertHandler({}); }

  // A capture screen shown and set up, as the delegate does after a sign-in,
  // with these waits.
  std::unique_ptr<ScreenUnderTest> openScreen(
      const CaptureViewController::Timings& timings = CaptureViewController::Timings{}) {
    auto screen = std::make_unique<ScreenUnderTest>();
    screen->setTimings(timings);
    screen->show();
    screen->initView();
    return screen;
  }

  QTemporaryDir dir;
  AppDelegate delegate;
  QStringList alerts;         // informative texts, in order
  QStringList alertMessages;  // their messages
};

// Turns the event loop until a timer of `wait` started now has fired. A
// screen's timer of at most `wait` started before has fired by then too:
// timers of one thread fire in the order they fall due.
inline bool waitPast(std::chrono::milliseconds wait) {
  bool passed = false;
  QTimer::singleShot(wait, [&passed] { passed = true; });
  return QTest::qWaitFor([&passed] { return passed; }, int(wait.count()) + 60000);
}

// The user picking an item of a list.
inline void choose(QComboBox* list, int position) {
  list->setCurrentIndex(position);
  emit list->activated(position);
}

inline const QString kRemovalAlert =
    "A problem occured during Capturing Audio or Video Data.The process has been stopped due to "
    "Audio or Video capture devices removal.";

// Removal notifications as the UI thread sees them: each one is posted to
// the UI thread after the screen's own (observers run in the order they
// registered), so once it is seen the screen has handled the same one.
class RemovalWitness : public QObject {
 public:
  RemovalWitness() {
    registration = CaptureNotificationCenter::defaultCenter().addDeviceWasDisconnectedObserver(
        [this](const CaptureDevice& device) {
          const QString name = QString::fromStdString(device.localizedDisplayName());
          QMetaObject::invokeMethod(
              this, [this, name] { seen << name; }, Qt::QueuedConnection);
        });
  }
  ~RemovalWitness() override { registration.reset(); }
  QStringList seen;

 private:
  ObserverRegistration registration;
};

}  // namespace orbelle::test
