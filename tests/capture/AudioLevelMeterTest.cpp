/*
 * Checks the level meter from decibels to lit labels, and the text of the volume label. A table
 * feeds channel levels to the static litCount, whose result goes unclamped into setSignal, and the
 * shown counts are then read back for both columns. Each test builds its own box and meter, and
 * calls createAudioLevels first because the labels it looks up are created inside that box.
 */
#include <QtTest>

#include "capture/ui/AudioLevelMeter.h"

using orbelle::AudioLevelMeter;

class AudioLevelMeterTest : public QObject {
  Q_OBJECT

 private slots:
  // The expected counts fit 200 * 10^(dB / 20), rounded to nearest: -14 dB gives 39.9, so 40, and
  // the 38 segments of a column cap what is shown.
  void meanLevelLightsSegments_data() {
    QTest::addColumn<QVector<float>>("levels");
    QTest::addColumn<qint64>("litCount");
    QTest::addColumn<int>("shown");
    QTest::newRow("0 dB") << QVector<float>{0} << qint64(200) << 38;
    QTest::newRow("-10 dB") << QVector<float>{-10} << qint64(63) << 38;
    QTest::newRow("-14 dB") << QVector<float>{-14} << qint64(40) << 38;
    QTest::newRow("-15 dB: two red") << QVector<float>{-15} << qint64(36) << 36;
    QTest::newRow("-16 dB: two yellow") << QVector<float>{-16} << qint64(32) << 32;
    QTest::newRow("-17 dB") << QVector<float>{-17} << qint64(28) << 28;
    QTest::newRow("-20 dB") << QVector<float>{-20} << qint64(20) << 20;
    QTest::newRow("-30 dB") << QVector<float>{-30} << qint64(6) << 6;
    QTest::newRow("-40 dB") << QVector<float>{-40} << qint64(2) << 2;
    QTest::newRow("-50 dB: exactly one") << QVector<float>{-50} << qint64(1) << 1;
    QTest::newRow("-53 dB: none") << QVector<float>{-53} << qint64(0) << 0;
    // The mean is -20 dB, hence 20; averaging the amplitudes instead would give about 35.
    QTest::newRow("two channels -10 and -30: the mean of the decibels")
        << QVector<float>{-10, -30} << qint64(20) << 20;
    QTest::newRow("no channels") << QVector<float>{} << qint64(0) << 0;
  }

  void meanLevelLightsSegments() {
    QFETCH(QVector<float>, levels);
    QFETCH(qint64, litCount);
    QFETCH(int, shown);
    QWidget box;
    AudioLevelMeter meter;
    meter.createAudioLevels(&box);
    const auto count = AudioLevelMeter::litCount(std::vector<float>(levels.begin(), levels.end()));
    QCOMPARE(count, litCount);
    meter.setSignal(count);
    QCOMPARE(meter.shownLeft(), shown);
    QCOMPARE(meter.shownRight(), shown);
  }

  void setSignalClampsBothWays() {
    QWidget box;
    AudioLevelMeter meter;
    meter.createAudioLevels(&box);
    meter.setSignal(1000);
    QCOMPARE(meter.shownLeft(), 38);
    // Starts from a fully lit column, so a negative count must also turn segments off again.
    meter.setSignal(-1);
    QCOMPARE(meter.shownLeft(), 0);
    QCOMPARE(meter.shownRight(), 0);
    // The unlit layer is never touched.
    for (auto* v : meter.grayLImagesArray()) QVERIFY(!v->isHidden());
  }

  void geometryAndImages() {
    QWidget box;
    AudioLevelMeter meter;
    meter.createAudioLevels(&box);
    // 38 segments in 2 columns, each with an unlit and a lit layer: 38 * 2 * 2 = 152.
    QCOMPARE(box.findChildren<QLabel*>().size(), 152);
    // Segment 1 at the bottom, 7 x 4, 6 points apart; right column at x 9.
    auto* bottomLeft = box.findChild<QLabel*>("grayLImageView1");
    auto* topRight = box.findChild<QLabel*>("grayRImageView38");
    QVERIFY(bottomLeft && topRight);
    // Segment 1 is 37 steps of 6 below segment 38 at y 0: 37 * 6 = 222.
    QCOMPARE(bottomLeft->geometry(), QRect(0, 222, 7, 4));
    QCOMPARE(topRight->geometry(), QRect(9, 0, 7, 4));
    QVERIFY(box.findChild<QLabel*>("greenLImageView30"));
    QVERIFY(box.findChild<QLabel*>("yellowRImageView31"));
    QVERIFY(box.findChild<QLabel*>("redLImageView38"));
    // Array indexes start at 0 and names at 1, so index 33 is segment 34. The "green" arrays hold
    // the whole lit layer, yellow and red included.
    QCOMPARE(meter.greenLImagesArray()[33]->objectName(), QString("yellowLImageView34"));
    QCOMPARE(meter.greenRImagesArray()[34]->objectName(), QString("redRImageView35"));
    // The images ship with the program.
    QVERIFY(!meter.greenLImagesArray()[0]->pixmap().isNull());
    QVERIFY(!meter.greenLImagesArray()[37]->pixmap().isNull());
    QCOMPARE(meter.greenLImagesArray()[0]->pixmap().toImage().pixelColor(3, 1).green() > 150, true);
    QCOMPARE(meter.greenLImagesArray()[37]->pixmap().toImage().pixelColor(3, 1).red() > 150, true);
  }

  void volumeLabel() {
    // The fraction is cut off, not rounded: 75.8 reads 75.
    QCOMPARE(orbelle::volumeLabelText(49.9), QString("49 %"));
    QCOMPARE(orbelle::volumeLabelText(75.8), QString("75 %"));
    QCOMPARE(orbelle::volumeLabelText(100), QString("100 %"));
  }
};

// Supplies the QApplication that widgets and pixmaps need before the first slot runs.
QTEST_MAIN(AudioLevelMeterTest)
#include "AudioLevelMeterTest.moc"
