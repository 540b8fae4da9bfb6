// The capture screen's devices, preview and format choices, on the built-in
// test sources (ORBELLE_TEST_SOURCES=1), and its alerts when no device is
// attached (ORBELLE_TEST_SOURCES=0, run as noDevicesShowTheAlerts alone).

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QtTest>

#include <cmath>
#include <filesystem>

#include "app/ui/ProgressIndicator.h"
#include "capture/CaptureScreenSupport.h"
#include "capture/TestSources.h"
#include "capture/ui/CaptureView.h"
#include "platform/Log.h"
#include "support/Accessibility.h"

using namespace orbelle;
using namespace orbelle::test;

namespace {

// An upper bound, not a delay: the waits that take it return as soon as their condition holds, so
// the 20 seconds are spent only when a test is about to fail.
constexpr int kPreviewTimeoutMs = 20000;

// The screen's waits, shortened where a test waits them out.
const CaptureViewController::Timings kShortWaits{
    std::chrono::milliseconds(20), std::chrono::milliseconds(100), std::chrono::milliseconds(50)};

// The texts in list order, so comparing the result with a QStringList checks order and count as
// well as content. An empty list gives an empty result.
QStringList itemsOf(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

// Looks for an entry of /dev whose name starts with "video"; rfind with position 0 can match only
// at the start. If the directory can't be opened, the error code makes the walk empty and the
// answer false.
bool machineHasCameras() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec))
    if (entry.path().filename().string().rfind("video", 0) == 0) return true;
  return false;
}

// Puts both test sources back however a test ended.
struct Reattach {
  // QVERIFY and QCOMPARE leave the test function with a return when they fail, so only a
  // destructor is sure to run. Without it, a test that failed between detach and attach would
  // leave the tests after it without their sources.
  ~Reattach() {
    testsources::attach(testsources::kTestPatternName);
    testsources::attach(testsources::kTestToneName);
  }
};

}  // namespace

// Each test gets its own ScreenEnvironment from init(), writes the saved settings it depends on,
// and only then opens a screen. The screen is a local of the test in nearly every case, so it is
// destroyed before cleanup() takes away the delegate, settings and alert lists. The tests drive
// the widgets as a user would and read the results from settings, alerts and recorded frames.
class CaptureViewControllerTest : public QObject {
  Q_OBJECT

  std::unique_ptr<ScreenEnvironment> env;

  // Finds a child by type and object name and never returns null. QVERIFY can't be used here, as
  // its bare return does not fit a function with a result, so a missing control ends the whole run
  // through qFatal.
  template <typename T>
  T* control(QWidget* screen, const char* name) {
    T* widget = screen->findChild<T*>(name);
    if (!widget) qFatal("no control named %s", name);
    return widget;
  }

  // The key is looked up in the current environment on every call, so tests write a saved value
  // through the result before openScreen and read back later what the screen stored.
  Setting setting(const char* key) { return env->delegate.settings().value(key); }

  // Waits for a running preview whose last pictures have this size.
  static bool picturesOfSize(ScreenUnderTest& screen, int width, int height) {
    // qWaitFor keeps the event loop turning, which the screen's own timers need to get the preview
    // built. Only the newest picture is judged, so pictures of an earlier size still in the
    // recorder don't matter.
    return QTest::qWaitFor(
        [&] {
          // A copy taken under the recorder's lock: the streaming thread may add frames while this
          // one is examined. The empty check has to come before back().
          const auto f = screen.frames.items();
          return screen.captureSession && screen.captureSession->isRunning() && !f.empty() &&
                 f.back().width == width && f.back().height == height;
        },
        kPreviewTimeoutMs);
  }

 private slots:
  // Qt Test calls this before every test function and again for every data row, so no row sees the
  // settings or alerts of another.
  void init() { env = std::make_unique<ScreenEnvironment>(); }
  // The old environment must be gone before init() makes the next. Left to the assignment there,
  // the new one would be built first, and the old one's destructor would then clear the alert
  // handler the new one had just installed.
  void cleanup() { env.reset(); }

  // The screen is built but neither shown nor set up, so these names have to exist as soon as the
  // constructor is done. Tests and other lookups go by these names, and renaming a control breaks
  // them.
  void layoutNamesEveryControl() {
    auto screen = std::make_unique<ScreenUnderTest>();
    for (const char* name : {"videoCheckbox",
                             "audioCheckbox",
                             "videoDevices_popup",
                             "audioDevices_popup",
                             "videoRes_popup",
                             "videoFps_popup",
                             "videoBitrate_popup",
                             "audioBitrate_popup",
                             "audioChannels_popup",
                             "encSettings_btn",
                             "encSettingsEnabled_img",
                             "encSettingsDisabled_img",
                             "encSettingsLocked_img",
                             "volumeControl",
                             "vol_lbl",
                             "progressIndicator",
                             "captureView",
                             "popupChannels",
                             "launchChat_btn",
                             "logout_btn",
                             "startBroadcast_btn",
                             "stopBroadcast_btn",
                             "disconnectPanel",
                             "left_volume_box"}) {
      // Looked up as plain QWidget, so any kind of widget passes; the second argument puts the
      // missing name into the failure message.
      QVERIFY2(screen->findChild<QWidget*>(name), name);
    }
    // These two must also be of their own classes, which the loop above does not tell.
    QVERIFY(screen->findChild<CaptureView*>("captureView"));
    QVERIFY(screen->findChild<ProgressIndicator*>("progressIndicator"));
  }

  // The fixed lists hold the usual rates, and a fresh settings file's
  // positions pick 30 frames per second, 1500 and 128 kbps.
  void defaultPositionsSelectUsualRates() {
    auto screen = env->openScreen(kShortWaits);
    auto* fps = control<QComboBox>(screen.get(), "videoFps_popup");
    auto* video = control<QComboBox>(screen.get(), "videoBitrate_popup");
    auto* audio = control<QComboBox>(screen.get(), "audioBitrate_popup");
    QCOMPARE(fps->itemText(0), "5");
    QCOMPARE(fps->itemText(fps->count() - 1), "60");
    QCOMPARE(fps->currentText(), "30");
    QCOMPARE(video->itemText(0), "100 kbps");
    QCOMPARE(video->itemText(video->count() - 1), "6000 kbps");
    QCOMPARE(video->currentText(), "1500 kbps");
    QCOMPARE(screen->videoBitrate, 1500);
    QCOMPARE(audio->itemText(0), "32 kbps");
    QCOMPARE(audio->itemText(audio->count() - 1), "320 kbps");
    QCOMPARE(audio->currentText(), "128 kbps");
    QCOMPARE(screen->audioBitrate, 128);
    // Both kinds switched off: their controls wait disabled, nothing is opened.
    QVERIFY(!control<QComboBox>(screen.get(), "videoDevices_popup")->isEnabled());
    QVERIFY(!control<QComboBox>(screen.get(), "audioDevices_popup")->isEnabled());
    QVERIFY(!control<QSlider>(screen.get(), "volumeControl")->isEnabled());
    // Before this wait the checks below would hold for the wrong reason, since the start-up call
    // would not have run yet. A screen timer of the same length was started earlier and so fires
    // first.
    QVERIFY(waitPast(kShortWaits.beginPreview));  // past the start-up call
    QVERIFY(!screen->captureSession);
    QCOMPARE(screen->screenState(), ScreenState::Idle);
    QVERIFY(env->alerts.isEmpty());
  }

  // Positions count from 0. 99 and -1 lie outside their lists and give the defaults, 30 and 1500.
  // The audio position 3 is inside its list, so it is kept and gives 56, the fourth rate, and not
  // the default 128.
  void savedPositionsOutsideTheFixedListsFallBackToTheDefaults() {
    *setting("videofps") = "99";
    *setting("videobitrate") = "-1";
    *setting("audiobitrate") = "3";
    auto screen = env->openScreen();
    QCOMPARE(control<QComboBox>(screen.get(), "videoFps_popup")->currentText(), "30");
    QCOMPARE(screen->videoBitrate, 1500);
    QCOMPARE(screen->audioBitrate, 56);
  }

  // Saved position 2 means the third channel. With A, B and C it exists, so C is shown and
  // choosing C again writes nothing. With only A and B it does not, so A is shown while the
  // setting still says 2, and choosing A writes 0.
  void channelListFromTheSignIn_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QStringList>("channels");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("writtenOnChoosingIt");  // choosing the shown item
    QTest::newRow("saved third of three") << "2" << QStringList{"A", "B", "C"} << "C"
                                          << "untouched";
    // The list shows its first item, which is not the saved position.
    QTest::newRow("saved third of two") << "2" << QStringList{"A", "B"} << "A"
                                        << "0";
  }

  void channelListFromTheSignIn() {
    QFETCH(QString, saved);
    QFETCH(QStringList, channels);
    QFETCH(QString, selected);
    QFETCH(QString, writtenOnChoosingIt);
    *setting("channel_index") = saved;
    auto screen = env->openScreen();
    QStringList streams, instances, chats;
    // Each list gets its own prefix, so channel A becomes "sA" and "iA", and two lists swapped on
    // their way through setChannles would show up in the comparisons below.
    for (const QString& c : channels) {
      streams << "s" + c;
      instances << "i" + c;
      chats << "http://127.0.0.1:9/chat/" + c;
    }
    screen->setChannles(channels, "rtmp://127.0.0.1/live", streams, instances, chats, "wowza");
    auto* list = control<QComboBox>(screen.get(), "popupChannels");
    QCOMPARE(itemsOf(list), channels);
    QCOMPARE(list->currentText(), selected);
    QCOMPARE(screen->streamHost, "rtmp://127.0.0.1/live");
    QCOMPARE(screen->streamNames, streams);
    QCOMPARE(screen->streamInstances, instances);
    QCOMPARE(screen->serverType, "wowza");
    // The chat page is the selected channel's (shown in an alert: no browser
    // starts under the offscreen platform).
    QTest::mouseClick(control<QPushButton>(screen.get(), "launchChat_btn"), Qt::LeftButton);
    QCOMPARE(env->alerts,
             QStringList{"Open this address in a web browser:\n" + chats.at(list->currentIndex())});

    *setting("channel_index") = "untouched";
    // The index does not change here, but choose() still emits activated, as a user picking the
    // shown item does. The screen has to compare with the saved position, not with what the list
    // shows.
    choose(list, list->currentIndex());
    QCOMPARE(*setting("channel_index"), writtenOnChoosingIt);
    // Position 1 is the shown one in neither row (2 in the first, 0 in the second), so both rows
    // must write it.
    choose(list, 1);
    QCOMPARE(*setting("channel_index"), "1");

    // The screen's destructor calls closeView() again, so closing has to bear a second call on a
    // screen that is already closed.
    screen->closeView();
    QCOMPARE(list->count(), 0);
  }

  // No browser can be started under the offscreen platform: the chat page's
  // address, token and all, is shown in an alert to be copied, and neither
  // our log nor Qt's own warnings quote the token.
  void chatPageWithoutABrowserIsShownInAnAlertOnly() {
    auto screen = env->openScreen();
    const QString chat = "http://127.0.0.1:9/index.php?token=t0k3n+s3cret&channel_id=1001";
    screen->setChannles({"Main"}, "rtmp://127.0.0.1/live/", {"main_1001"}, {}, {chat}, "plain");

    // Static because a Qt message handler is a plain function pointer: a lambda can become one
    // only if it captures nothing. Being static, it outlives the test and is emptied before use.
    static QStringList heard;  // our log's lines and Qt's messages
    heard.clear();
    setLogSink([](std::string_view line) { heard << QString::fromUtf8(line.data(), line.size()); });
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { heard << message; });
    // The click is handled before mouseClick returns, so everything the launch logs on this thread
    // falls between installing the two listeners and removing them.
    QTest::mouseClick(control<QPushButton>(screen.get(), "launchChat_btn"), Qt::LeftButton);
    // Both listeners are removed before the first comparison, because a failed one returns at once
    // and would leave them installed for the tests that follow.
    qInstallMessageHandler(previous);
    setLogSink({});

    QCOMPARE(env->alertMessages, QStringList{"No web browser could be started for the chat page."});
    QCOMPARE(env->alerts, QStringList{"Open this address in a web browser:\n" + chat});
    // Only the part of the token before its plus sign is searched for, so a line that quotes the
    // address with the plus sign escaped is found too.
    for (const QString& line : heard) QVERIFY2(!line.contains("t0k3n"), qPrintable(line));
  }

  // Without a broadcast the login screen returns. (Its refusal while
  // streaming is the broadcast screen test's, on a real broadcast.)
  void logout() {
    env.reset();  // one application delegate at a time
    // The capture screen comes from this factory as a ScreenUnderTest, which is what makes the
    // static_cast below valid. The login screen is the ordinary placeholder.
    env = std::make_unique<ScreenEnvironment>(
        ScreenFactory{[] { return placeholderScreens().createLogin(); },
                      [] { return std::make_unique<ScreenUnderTest>(); }});
    ScreenEnvironment& own = *env;
    own.delegate.hideLogin();
    auto* capture = static_cast<ScreenUnderTest*>(own.delegate.captureViewController());
    QVERIFY(capture);
    // Becomes null when the screen is destroyed. The delegate lets go of the screen during the
    // click, but the screen may outlive the click on its own button, so its end is awaited further
    // down with the event loop turning.
    QPointer<ScreenUnderTest> alive(capture);

    capture->findChild<QPushButton*>("logout_btn")->click();
    QVERIFY(!own.delegate.captureViewController());
    QVERIFY(own.delegate.loginViewController());
    QTRY_VERIFY(!alive);
    QVERIFY(own.alerts.isEmpty());
  }

  // Each row gives a camera's sizes, a saved list position, and the list and size that must
  // follow. The last size decides by its aspect ratio: 640x480 is 1.33, 1280x720 is 1.78, 1280x800
  // is 1.6. For 1.5 and 1.25 there is no list.
  void importVideoSizesAndSelectList_data() {
    QTest::addColumn<QList<QSize>>("camera");  // its sizes, its own last
    QTest::addColumn<int>("savedPosition");
    QTest::addColumn<QStringList>("expectedItems");  // empty: the list is left alone
    QTest::addColumn<QSize>("expectedSize");         // applied to the output

    const QStringList fourByThree{"160 x 120", "176 x 144", "320 x 240", "352 x 288", "640 x 480"};
    const QStringList sixteenByNine{"160 x 120", "176 x 144", "320 x 240", "352 x 288",
                                    "640 x 360", "800 x 600", "960 x 544", "1280 x 720"};
    // Unlike the 16:9 list it has no 352 x 288 and ends in 1280 x 800. Both have eight items, so
    // the same position can mean different sizes: 7 is 1280 x 720 there and 1280 x 800 here.
    const QStringList sixteenByTen{"160 x 120", "176 x 144", "320 x 240",  "640 x 360",
                                   "800 x 600", "960 x 544", "1280 x 720", "1280 x 800"};
    QTest::newRow("640x480 camera")
        << QList<QSize>{{640, 480}} << 0 << fourByThree << QSize(160, 120);
    QTest::newRow("640x480, saved last item")
        << QList<QSize>{{320, 240}, {640, 480}} << 4 << fourByThree << QSize(640, 480);
    // Five items have positions 0 to 4, so 5 is the first value past the end. It selects the first
    // item, not the nearest one.
    QTest::newRow("640x480, saved beyond the list")
        << QList<QSize>{{640, 480}} << 5 << fourByThree << QSize(160, 120);
    QTest::newRow("1280x720 camera leaves 1920x1080 out")
        << QList<QSize>{{640, 480}, {1280, 720}} << 2 << sixteenByNine << QSize(320, 240);
    QTest::newRow("1280x720, saved eighth")
        << QList<QSize>{{1280, 720}} << 7 << sixteenByNine << QSize(1280, 720);
    QTest::newRow("1280x720, saved 9 of eight")
        << QList<QSize>{{1280, 720}} << 9 << sixteenByNine << QSize(160, 120);
    QTest::newRow("1280x800 camera is exactly 16:10")
        << QList<QSize>{{1280, 800}} << 7 << sixteenByTen << QSize(1280, 800);
    QTest::newRow("720x480 camera (1.5) changes nothing")
        << QList<QSize>{{720, 480}} << 0 << QStringList{} << QSize();
    QTest::newRow("1280x1024 camera (1.25) changes nothing")
        << QList<QSize>{{1280, 1024}} << 0 << QStringList{} << QSize();
  }

  // Calls importVideoSizes() directly on a screen with no preview, which is why the list, the size
  // and the output are first filled by hand.
  void importVideoSizesAndSelectList() {
    QFETCH(QList<QSize>, camera);
    QFETCH(int, savedPosition);
    QFETCH(QStringList, expectedItems);
    QFETCH(QSize, expectedSize);

    auto screen = env->openScreen();
    auto* sizes = control<QComboBox>(screen.get(), "videoRes_popup");
    // What an earlier preview left: a list, a size, and an output to apply to.
    sizes->addItems({"earlier item"});
    // 11 by 7 is in none of the lists, so afterwards it is plain whether a size was applied or the
    // old one was left.
    screen->pWidth = 11;
    screen->pHeight = 7;
    screen->outputVideo = std::make_shared<CaptureDecompressedVideoOutput>();
    screen->outputVideo->setPixelBufferAttributes({11, 7});
    screen->selectedVideoSizeIndex = savedPosition;

    std::vector<CaptureFormatDescription> descriptions;
    for (const QSize& s : camera)
      descriptions.push_back({PixelSize{double(s.width()), double(s.height())}});
    screen->importVideoSizes(descriptions);

    // The maximum comes from the last description and is taken even when no list fits, so these
    // two checks stand before the branch.
    QCOMPARE(screen->maxWidth, float(camera.last().width()));
    QCOMPARE(screen->maxHeight, float(camera.last().height()));
    // No list fits the camera's shape: the old item, the old width and the output's old width must
    // all still be there.
    if (expectedItems.isEmpty()) {
      QCOMPARE(itemsOf(sizes), QStringList{"earlier item"});
      QCOMPARE(screen->pWidth, 11);
      QCOMPARE(screen->outputVideo->pixelBufferAttributes().width, 11);
      return;
    }
    QCOMPARE(itemsOf(sizes), expectedItems);
    QCOMPARE(sizes->currentText(),
             QString("%1 x %2").arg(expectedSize.width()).arg(expectedSize.height()));
    QCOMPARE(screen->pWidth, expectedSize.width());
    QCOMPARE(screen->pHeight, expectedSize.height());
    const PixelBufferAttributes applied = screen->outputVideo->pixelBufferAttributes();
    QCOMPARE(applied.width, expectedSize.width());
    QCOMPARE(applied.height, expectedSize.height());
    // The four characters of 2vuy read as one number, hex 32767579. The attributes set above named
    // only a size, so the format must have been applied together with the new one.
    QCOMPARE(applied.pixelFormatType, 846624121u);
  }

  // The rate is the whole number at the start of the title, cut and not rounded: 29.97 gives 29. A
  // title without a number gives 0, which must not be turned into an interval.
  void frameRateTitles_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("fps");
    QTest::newRow("30") << "30" << 30;
    QTest::newRow("30.00") << "30.00" << 30;
    QTest::newRow("29.97") << "29.97" << 29;
    QTest::newRow("no number applies no interval") << "off" << 0;
  }

  void frameRateTitles() {
    QFETCH(QString, title);
    QFETCH(int, fps);
    auto screen = env->openScreen();
    auto* list = control<QComboBox>(screen.get(), "videoFps_popup");
    list->clear();
    list->addItems({"15", title});
    // Position 0 counts as the current choice, so that choosing position 1 is a change and gets
    // handled.
    screen->selectedFpsIndex = 0;
    screen->outputVideo = std::make_shared<CaptureDecompressedVideoOutput>();
    screen->outputVideo->setMinimumVideoFrameInterval(0.5);

    choose(list, 1);
    QCOMPARE(screen->pFps, fps);
    QCOMPARE(*setting("videofps"), "1");
    // The expected value is computed in float and then widened, as the screen's is. 1.0f / 30
    // differs from the double 1.0 / 30 by about 5 parts in 100 million, far more than QCOMPARE
    // allows for doubles. A rate of 0 leaves the 0.5 set above.
    QCOMPARE(screen->outputVideo->minimumVideoFrameInterval(),
             fps ? double(1.0f / float(fps)) : 0.5);

    // The same item again: nothing is written.
    *setting("videofps") = "untouched";
    choose(list, 1);
    QCOMPARE(*setting("videofps"), "untouched");
  }

  // A choice has two effects, the number read from the title and the position saved, and both are
  // checked. The video list is replaced by two known items; the audio list is the fixed one, where
  // position 0 means 32 kbps instead of the default 128.
  void bitRateTitles() {
    auto screen = env->openScreen();
    auto* video = control<QComboBox>(screen.get(), "videoBitrate_popup");
    video->clear();
    video->addItems({"100 kbps", "500 kbps"});
    screen->selectedVideoBitrate = 0;
    choose(video, 1);
    QCOMPARE(screen->videoBitrate, 500);
    QCOMPARE(*setting("videobitrate"), "1");
    *setting("videobitrate") = "untouched";
    choose(video, 1);
    QCOMPARE(*setting("videobitrate"), "untouched");

    auto* audio = control<QComboBox>(screen.get(), "audioBitrate_popup");
    choose(audio, 0);
    QCOMPARE(screen->audioBitrate, 32);
    QCOMPARE(*setting("audiobitrate"), "0");
  }

  // Both kinds saved as switched on: one preview with both, pictures at the
  // size chosen from the camera's list and planar float sound.
  void previewDeliversBothKindsThroughTheController() {
    if (!testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=1");
    *setting("videosource") = "1";
    *setting("audiosource") = "1";
    *setting("videosizeindex") = "2";  // "320 x 240" for a 16:9 camera
    auto screen = env->openScreen();
    auto* videoList = control<QComboBox>(screen.get(), "videoDevices_popup");
    auto* audioList = control<QComboBox>(screen.get(), "audioDevices_popup");
    auto* spinner = control<ProgressIndicator>(screen.get(), "progressIndicator");

    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession, kPreviewTimeoutMs);
    // The session exists before the camera and microphone have joined it, so the spinner still has
    // to turn here. It goes once the preview is delivering, which is awaited below.
    QVERIFY(spinner->isVisible() && spinner->isAnimating());
    QVERIFY(itemsOf(videoList).contains("Test Pattern"));
    QVERIFY(itemsOf(audioList).contains("Test Tone"));
    QVERIFY(!itemsOf(videoList).contains("Test Tone"));
    QVERIFY(control<QCheckBox>(screen.get(), "videoCheckbox")->isChecked());
    QVERIFY(control<QCheckBox>(screen.get(), "audioCheckbox")->isChecked());
    QVERIFY(videoList->isEnabled() && audioList->isEnabled());
    QVERIFY(control<QSlider>(screen.get(), "volumeControl")->isEnabled());

    QVERIFY(picturesOfSize(*screen, 320, 240));
    QTRY_VERIFY_WITH_TIMEOUT(!spinner->isVisible() && !spinner->isAnimating(), kPreviewTimeoutMs);
    QVERIFY(screen->videoDevice->localizedDisplayName() == "Test Pattern");
    QVERIFY(screen->audioDevice->localizedDisplayName() == "Test Tone");
    QCOMPARE(control<QComboBox>(screen.get(), "videoRes_popup")->count(), 8);
    QCOMPARE(control<QComboBox>(screen.get(), "videoRes_popup")->currentText(), "320 x 240");
    // The maximum stays the camera's full width although the pictures delivered are 320 wide: the
    // chosen size belongs to the output, not to the camera.
    QCOMPARE(screen->maxWidth, 1280.0f);
    QCOMPARE(screen->outputVideo->pixelBufferAttributes().pixelFormatType, 846624121u);  // 2vuy

    // At least one picture is already recorded, since picturesOfSize() has seen it, so from is 1
    // or more and frames[i - 1] below is valid in the first round too.
    const size_t from = screen->frames.size();
    QVERIFY(screen->frames.waitForCount(from + 10));
    const auto frames = screen->frames.items();
    for (size_t i = from; i < from + 10; ++i) {
      QCOMPARE(frames[i].width, 320);
      QCOMPARE(frames[i].height, 240);
      // 2vuy takes two bytes a pixel, so a row of 320 needs at least 640. More is allowed, as rows
      // may be padded.
      QVERIFY(frames[i].bytesPerRow >= 2 * 320);
      QVERIFY(frames[i].presentation.timeValue > frames[i - 1].presentation.timeValue);
    }

    QVERIFY(screen->sounds.waitForCount(20));
    const auto sounds = screen->sounds.items();
    for (size_t i = 0; i < sounds.size(); ++i) {
      const SampleBuffer& b = sounds[i];
      QVERIFY(b.hasAudioDescription);
      QVERIFY(b.audioDescription.mFormatFlags & kAudioFormatFlagIsFloat);
      QVERIFY(b.audioDescription.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
      QCOMPARE(b.audioDescription.mBitsPerChannel, 32u);
      // Non-interleaved sound keeps one plane for each channel.
      QCOMPARE(b.planes.size(), size_t(b.audioDescription.mChannelsPerFrame));
      QVERIFY(b.numberOfSamples > 0);
      if (i) QVERIFY(b.presentationTime.timeValue > sounds[i - 1].presentationTime.timeValue);
    }
    QVERIFY(env->alerts.isEmpty());
  }

  // A size chosen in the list applies to the running preview, and a frame
  // rate chosen spaces the pictures.
  void sizeAndFrameRateChoicesApplyToThePreview() {
    if (!testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=1");
    *setting("videosource") = "1";
    auto screen = env->openScreen();
    QVERIFY(picturesOfSize(*screen, 160, 120));
    QVERIFY(!screen->audioDevice);

    auto* sizes = control<QComboBox>(screen.get(), "videoRes_popup");
    const int position = sizes->findText("640 x 360");
    // findText gives -1 for a missing item, and 0 would be the size already in use, so the
    // position has to be above 0 for the choice to change anything.
    QVERIFY(position > 0);
    choose(sizes, position);
    QCOMPARE(*setting("videosizeindex"), QString::number(position));
    QVERIFY(picturesOfSize(*screen, 640, 360));

    auto* rates = control<QComboBox>(screen.get(), "videoFps_popup");
    choose(rates, rates->findText("10"));
    QCOMPARE(screen->pFps, 10);
    QCOMPARE(*setting("videofps"), QString::number(rates->findText("10")));
    // Pictures already past the pacing may still come; count from later ones.
    const size_t from = screen->frames.size() + 2;
    QVERIFY(screen->frames.waitForCount(from + 6));
    const auto frames = screen->frames.items();
    // With N pictures recorded when the rate was chosen, from is N + 2 and the loop adds up the
    // five gaps between pictures N + 2 and N + 7. The sum equals the last time minus the first.
    int64_t total = 0;
    for (size_t i = from + 1; i < from + 6; ++i)
      total += frames[i].presentation.timeValue - frames[i - 1].presentation.timeValue;
    // Ten pictures a second lie 100 ms apart, 100'000'000 in nanoseconds, and the limit leaves 5
    // percent for jitter. Only gaps that are too short fail; a slow machine that delivers fewer
    // pictures still passes.
    QVERIFY2(total / 5 >= 95'000'000, "ten pictures a second at most");
  }

  // Choosing another device rebuilds the preview; the same one does nothing.
  void audioOnlyPreviewAndDeviceChoice() {
    if (!testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=1");
    *setting("audiosource") = "1";
    auto screen = env->openScreen();
    auto* spinner = control<ProgressIndicator>(screen.get(), "progressIndicator");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(),
                             kPreviewTimeoutMs);
    QVERIFY(screen->sounds.waitForCount(3));
    QTRY_VERIFY_WITH_TIMEOUT(!spinner->isVisible() && !spinner->isAnimating(), kPreviewTimeoutMs);
    QVERIFY(!screen->videoDevice);
    QVERIFY(!control<QCheckBox>(screen.get(), "videoCheckbox")->isChecked());

    auto* audioList = control<QComboBox>(screen.get(), "audioDevices_popup");
    const auto session = screen->captureSession;
    *setting("audioindex") = "untouched";
    // Emits activated for the device already in use. The same session and an unwritten setting
    // together show that the choice was dropped before anything was torn down.
    choose(audioList, audioList->currentIndex());
    QVERIFY(screen->captureSession == session);
    QCOMPARE(*setting("audioindex"), "untouched");
  }

  // Switching video off and on again, then a teardown before the pause ends:
  // nothing of the cancelled build runs afterwards.
  void aTeardownCancelsThePendingBuild() {
    if (!testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=1");
    auto screen = env->openScreen(kShortWaits);
    auto* video = control<QCheckBox>(screen.get(), "videoCheckbox");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    video->click();
    QCOMPARE(*setting("videosource"), "1");
    // The session is there as soon as the click returns, while the camera is still to come. That
    // is the half-built state this test is about.
    QVERIFY(screen->captureSession);
    QVERIFY(!screen->videoDevice);  // the camera joins after the pause
    QCOMPARE(screen->screenState(), ScreenState::BuildingPreview);
    QVERIFY(!start->isEnabled());
    // Nothing since the first click has turned the event loop, so the pause can't have ended in
    // between, however slow the machine is.
    video->click();
    QCOMPARE(*setting("videosource"), "0");
    QVERIFY(!screen->captureSession);
    QVERIFY(!control<ProgressIndicator>(screen.get(), "progressIndicator")->isVisible());
    QCOMPARE(screen->screenState(), ScreenState::Idle);
    QVERIFY(start->isEnabled());
    // The sum of the two waits, so that it also outlasts a size import that would start only after
    // the pause. Had a timer of the cancelled build survived, it would have fired by now.
    QVERIFY(waitPast(kShortWaits.devicePause + kShortWaits.importVideoSizes));
    QVERIFY(!screen->captureSession);
    QVERIFY(!screen->videoDevice);
    QCOMPARE(screen->frames.size(), size_t(0));
  }

  // Unplugging a source a list names: everything stops, one alert; a second
  // notification before a new preview changes nothing.
  void removalStopsEverythingWithOneAlert() {
    if (!testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=1");
    // Declared before the first detach, so that both sources come back from whichever line the
    // test ends at.
    Reattach reattach;
    *setting("videosource") = "1";
    *setting("audiosource") = "1";
    auto screen = env->openScreen();
    // Must come after the screen is opened: observers run in the order they registered, and the
    // witness proves something only if the screen's own observer ran first.
    RemovalWitness witness;
    QVERIFY(picturesOfSize(*screen, 160, 120));
    QVERIFY(screen->sounds.waitForCount(3));

    QVERIFY(testsources::detach(testsources::kTestToneName));
    // Only the microphone goes, yet the camera's preview must stop as well. Comparing the whole
    // list also makes sure that there is one alert and not one for each kind.
    QTRY_COMPARE_WITH_TIMEOUT(env->alerts, QStringList{kRemovalAlert}, kPreviewTimeoutMs);
    QCOMPARE(env->alertMessages, QStringList{"ORBELLE 1.4"});
    QVERIFY(!screen->captureSession);
    QVERIFY(!screen->videoDevice && !screen->audioDevice);
    QVERIFY(!control<QCheckBox>(screen.get(), "videoCheckbox")->isChecked());
    QVERIFY(!control<QCheckBox>(screen.get(), "audioCheckbox")->isChecked());
    QVERIFY(!control<QComboBox>(screen.get(), "videoDevices_popup")->isEnabled());
    QVERIFY(!control<QComboBox>(screen.get(), "audioBitrate_popup")->isEnabled());
    QVERIFY(
        itemsOf(control<QComboBox>(screen.get(), "videoDevices_popup")).contains("Test Pattern"));
    // The next start tries the devices again.
    QCOMPARE(*setting("videosource"), "1");
    QCOMPARE(*setting("audiosource"), "1");

    QVERIFY(testsources::detach(testsources::kTestPatternName));
    // Once the witness has the name, the screen has handled the same notification. Without this
    // wait the alert count below could be checked too early and prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(witness.seen.contains("Test Pattern"), kPreviewTimeoutMs);
    QCOMPARE(env->alerts.size(), 1);
    // Not even the lists change.
    QVERIFY(
        itemsOf(control<QComboBox>(screen.get(), "videoDevices_popup")).contains("Test Pattern"));

    // Back again, and a new preview: removals count again.
    QVERIFY(testsources::attach(testsources::kTestPatternName));
    QVERIFY(testsources::attach(testsources::kTestToneName));
    // The removal left the box unticked, so this click switches video on and builds a new preview.
    control<QCheckBox>(screen.get(), "videoCheckbox")->click();
    QVERIFY(picturesOfSize(*screen, 160, 120));
    QVERIFY(env->alerts.size() == 1);
  }

  // Screen readers name every control, the menus that are still empty too.
  void everyControlHasAnAccessibleName() {
    // Not set up, so the menus have no items yet. The names must come from the layout itself and
    // not from a menu's current text.
    auto screen = std::make_unique<ScreenUnderTest>();
    const QStringList unnamed = controlsWithoutAccessibleName(screen.get());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
  }

  // The boxes ticked and unticked through the accessibility interface, as a
  // screen reader or automation does, switch the sources as a click does.
  void boxesFollowTheAccessibleToggle() {
    if (!testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=1");
    auto screen = env->openScreen();
    auto* video = control<QCheckBox>(screen.get(), "videoCheckbox");
    auto* audio = control<QCheckBox>(screen.get(), "audioCheckbox");
    // A ticked box alone would not show that the screen noticed. The saved setting and the enabled
    // controls do, since the screen's own handler has to run for them to change.
    QVERIFY(toggleThroughAccessibility(video));
    QVERIFY(video->isChecked());
    QCOMPARE(*setting("videosource"), "1");
    QVERIFY(control<QComboBox>(screen.get(), "videoDevices_popup")->isEnabled());
    QVERIFY(toggleThroughAccessibility(audio));
    QVERIFY(audio->isChecked());
    QCOMPARE(*setting("audiosource"), "1");
    QVERIFY(control<QSlider>(screen.get(), "volumeControl")->isEnabled());
    QVERIFY(picturesOfSize(*screen, 160, 120));
    QVERIFY(screen->sounds.waitForCount(3));

    QVERIFY(toggleThroughAccessibility(video));
    QCOMPARE(*setting("videosource"), "0");
    QVERIFY(!control<QComboBox>(screen.get(), "videoDevices_popup")->isEnabled());
    QVERIFY(toggleThroughAccessibility(audio));
    QCOMPARE(*setting("audiosource"), "0");
    QVERIFY(!control<QSlider>(screen.get(), "volumeControl")->isEnabled());
    // With both kinds off no session may be left. Switching off one kind alone does not reach this
    // state.
    QVERIFY(!screen->captureSession);
    QVERIFY(env->alerts.isEmpty());
  }

  // Run with ORBELLE_TEST_SOURCES=0 and no sound server.
  void noDevicesShowTheAlerts() {
    if (testsources::requested()) QSKIP("needs ORBELLE_TEST_SOURCES=0");
    const bool cameras = machineHasCameras();
    *setting("videosource") = "1";
    *setting("audiosource") = "1";
    auto screen = env->openScreen(kShortWaits);
    auto* video = control<QCheckBox>(screen.get(), "videoCheckbox");
    auto* audio = control<QCheckBox>(screen.get(), "audioCheckbox");
    // Only the first alert is waited for. The full list is compared below without turning the
    // event loop again, so both alerts have to come out of the same start-up pass, sound before
    // video.
    QTRY_VERIFY_WITH_TIMEOUT(!env->alerts.isEmpty(), kPreviewTimeoutMs);
    QCOMPARE(env->alerts.first(), "Please check Audio devices installed");
    // The audio checkbox keeps its state; the audio controls stay off.
    QVERIFY(!audio->isChecked());
    QVERIFY(!control<QComboBox>(screen.get(), "audioDevices_popup")->isEnabled());
    QVERIFY(!control<QSlider>(screen.get(), "volumeControl")->isEnabled());
    // With a real camera the video half would find a device, so the rest can't be tested on such a
    // machine. The audio checks above have already run.
    if (cameras) QSKIP("this machine has a camera");
    // The parentheses are needed: the preprocessor does not treat braces as grouping, so the comma
    // in the list would otherwise split it into two macro arguments.
    QCOMPARE(env->alerts, (QStringList{"Please check Audio devices installed",
                                       "Please check video devices installed"}));
    QVERIFY(!video->isChecked());
    QVERIFY(!control<QComboBox>(screen.get(), "videoRes_popup")->isEnabled());
    QVERIFY(!screen->captureSession);

    video->click();
    QCOMPARE(env->alerts.last(), "Please check video devices installed");
    // The click ticked the box and the failed search unticked it again. The audio box below
    // behaves differently and keeps its tick.
    QVERIFY(!video->isChecked());
    QCOMPARE(*setting("videosource"), "1");  // only a found device switches it

    audio->click();  // on: no microphone, yet the box stays ticked
    QCOMPARE(env->alerts.last(), "Please check Audio devices installed");
    QVERIFY(audio->isChecked());
    QVERIFY(!control<QComboBox>(screen.get(), "audioDevices_popup")->isEnabled());
    // Two alerts from the start-up, one from the video click and one from the audio click.
    QCOMPARE(env->alerts.size(), 4);
    // Long enough for a build started by the audio click to get past its pause, so a session that
    // came late would be seen here.
    QVERIFY(waitPast(kShortWaits.devicePause));
    QVERIFY(!screen->captureSession);
  }
};

// Supplies main() with the application object the widgets need, and runs the private slots in the
// order they are declared.
QTEST_MAIN(CaptureViewControllerTest)
#include "CaptureViewControllerTest.moc"
