// The preview view, on the built-in test sources
// (run with ORBELLE_TEST_SOURCES=1 and QT_QPA_PLATFORM=offscreen).

#include <QtTest>

#include <atomic>
#include <memory>

#include "capture/CaptureDevice.h"
#include "capture/CaptureSession.h"
#include "capture/TestSources.h"
#include "capture/ui/CaptureView.h"
#include "capture/ui/UyvyImage.h"

using namespace orbelle;

class CaptureViewTest : public QObject {
  Q_OBJECT

 private:
  std::shared_ptr<CaptureDevice> camera;
  std::shared_ptr<CaptureSession> session;
  std::shared_ptr<CaptureDecompressedVideoOutput> output;
  std::atomic<int> delivered{0};

  // Waits until the session's video output has delivered `n` more pictures:
  // the session's own clock, not a sleep.
  bool waitForPictures(int n) {
    const int target = delivered.load() + n;
    return QTest::qWaitFor([&] { return delivered.load() >= target; }, 10000);
  }

 private slots:
  void initTestCase() {
    QVERIFY2(testsources::requested(), "run with ORBELLE_TEST_SOURCES=1");
    for (auto& d : CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Video))
      if (d->localizedDisplayName() == testsources::kTestPatternName) camera = d;
    QVERIFY(camera);
  }

  void init() {
    std::string error;
    QVERIFY2(camera->open(&error), error.c_str());
    session = std::make_shared<CaptureSession>();
    output = std::make_shared<CaptureDecompressedVideoOutput>();
    output->setPixelBufferAttributes({160, 120});
    output->setDelegate(
        [this](auto&, PixelBuffer&, const SampleBuffer&, CaptureConnection&) { ++delivered; });
    session->addInput(std::make_shared<CaptureDeviceInput>(camera), nullptr);
    QVERIFY(session->addOutput(output, &error));
  }

  void cleanup() {
    session.reset();
    camera->close();
  }

  void uyvyConvertsStudioRangeColours_data() {
    QTest::addColumn<int>("cb");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("cr");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("white") << 128 << 235 << 128 << QColor(255, 255, 255);
    QTest::newRow("black") << 128 << 16 << 128 << QColor(0, 0, 0);
    QTest::newRow("mid grey") << 128 << 126 << 128 << QColor(128, 128, 128);
    QTest::newRow("red") << 90 << 81 << 240 << QColor(255, 0, 0);
    QTest::newRow("green") << 54 << 145 << 34 << QColor(0, 255, 0);
    QTest::newRow("blue") << 240 << 41 << 110 << QColor(0, 0, 255);
  }

  void uyvyConvertsStudioRangeColours() {
    QFETCH(int, cb);
    QFETCH(int, y);
    QFETCH(int, cr);
    QFETCH(QColor, expected);
    // 3 x 2 pixels with padded rows whose padding would show as magenta.
    MemoryPixelBuffer picture(3, 2, 16);
    uint8_t* bytes = picture.mutableBaseAddress();
    std::fill(bytes, bytes + picture.size(), 0xff);
    for (int row = 0; row < 2; ++row)
      for (int pair = 0; pair < 2; ++pair) {
        uint8_t* p = bytes + row * 16 + pair * 4;
        p[0] = uint8_t(cb), p[1] = uint8_t(y), p[2] = uint8_t(cr), p[3] = uint8_t(y);
      }
    const QImage image = imageFromUYVY(picture);
    QCOMPARE(image.size(), QSize(3, 2));
    for (int row = 0; row < 2; ++row)
      for (int x = 0; x < 3; ++x) {
        const QColor got = image.pixelColor(x, row);
        QVERIFY2(qAbs(got.red() - expected.red()) <= 3 &&
                     qAbs(got.green() - expected.green()) <= 3 &&
                     qAbs(got.blue() - expected.blue()) <= 3,
                 qPrintable(got.name()));
      }
    // Fitting into smaller bounds keeps the shape and never enlarges.
    QCOMPARE(imageFromUYVY(MemoryPixelBuffer(640, 360), QSize(320, 320)).size(), QSize(320, 180));
    QCOMPARE(imageFromUYVY(MemoryPixelBuffer(64, 36), QSize(320, 320)).size(), QSize(64, 36));
  }

  void paintsTheNewestPictureWhileShown() {
    CaptureView view;
    view.resize(320, 180);
    view.setCaptureSession(session);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    session->startRunning();

    QTRY_VERIFY_WITH_TIMEOUT(!view.picture().isNull(), 10000);
    // The preview follows the camera's own picture, fitted to the view.
    QCOMPARE(view.picture().size(), QSize(320, 180));
    // The test pattern's upper part is bars, most of them light; the painted
    // view shows them over its black background.
    auto brightestInUpperRow = [&] {
      const QImage shown = view.grab().toImage();
      int brightest = 0;
      for (int x = 0; x < shown.width(); ++x)
        brightest = qMax(brightest, qGray(shown.pixel(x, 30)));
      return brightest;
    };
    QTRY_VERIFY_WITH_TIMEOUT(brightestInUpperRow() > 100, 10000);

    const uint64_t before = view.pictureCount();
    QVERIFY(waitForPictures(5));
    QVERIFY(view.pictureCount() > before);
  }

  void takesNothingWhileHidden() {
    CaptureView view;
    view.resize(160, 90);
    view.setCaptureSession(session);
    session->startRunning();
    QVERIFY(waitForPictures(10));
    QCOMPARE(view.pictureCount(), uint64_t(0));  // never shown

    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_VERIFY_WITH_TIMEOUT(view.pictureCount() > 0, 10000);
    view.hide();
    QVERIFY(waitForPictures(2));  // what was in flight at hiding
    const uint64_t hidden = view.pictureCount();
    QVERIFY(waitForPictures(10));
    QCOMPARE(view.pictureCount(), hidden);
  }

  void outlivesOrLetsGoOfItsSession() {
    auto view = std::make_unique<CaptureView>();
    view->resize(160, 90);
    view->setCaptureSession(session);
    view->show();
    session->startRunning();
    QTRY_VERIFY_WITH_TIMEOUT(!view->picture().isNull(), 10000);

    // The view goes while the session runs: the session keeps going without it.
    view.reset();
    QVERIFY(waitForPictures(5));

    // The session goes while a view shows it: the view goes blank.
    CaptureView other;
    other.resize(160, 90);
    other.setCaptureSession(session);
    other.show();
    QTRY_VERIFY_WITH_TIMEOUT(!other.picture().isNull(), 10000);
    session.reset();
    QVERIFY(!other.captureSession());
    other.repaint();
    QVERIFY(other.picture().isNull());
  }
};

QTEST_MAIN(CaptureViewTest)
#include "CaptureViewTest.moc"
