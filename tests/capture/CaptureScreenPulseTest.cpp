// The capture screen on a real microphone: a null source of a throwaway
// PulseAudio server, chosen in the audio list and then unplugged, beside a
// spare one that no list names. Run with ORBELLE_TEST_SOURCES=1 for the camera.

#include <QCheckBox>
#include <QComboBox>
#include <QtTest>

#include "capture/CaptureScreenSupport.h"
#include "support/PulseAudioFixture.h"

using namespace orbelle;
using namespace orbelle::test;

class CaptureScreenPulseTest : public QObject {
  Q_OBJECT

  PulseAudioFixture pulse;

 private slots:
  void initTestCase() {
    std::string error;
    // Before the capture layer first looks for devices.
    QVERIFY2(pulse.start(&error), error.c_str());
  }

  void unpluggingTheChosenMicrophoneStopsThePreviewAndAnotherDoesNothing() {
    const int chosenModule = pulse.addMicrophone("orbelle_chosen_mic", "OrbelleChosenMic");
    const int spareModule = pulse.addMicrophone("orbelle_spare_mic", "OrbelleSpareMic");
    QVERIFY(chosenModule >= 0 && spareModule >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(deviceNamed(CaptureMediaType::Sound, "OrbelleChosenMic") &&
                                 deviceNamed(CaptureMediaType::Sound, "OrbelleSpareMic"),
                             10000);

    ScreenEnvironment env;
    Setting audioSource = env.delegate.settings().value("audiosource");
    *env.delegate.settings().value("videosource") = "1";
    *audioSource = "1";
    auto screen = env.openScreen();
    RemovalWitness witness;
    auto* audioList = screen->findChild<QComboBox*>("audioDevices_popup");
    QVERIFY(audioList);
    QTRY_VERIFY_WITH_TIMEOUT(audioList->count() > 0, 20000);

    // The user picks the microphone.
    const int position = audioList->findText("OrbelleChosenMic");
    QVERIFY(position >= 0);
    audioList->setCurrentIndex(position);
    emit audioList->activated(position);
    QCOMPARE(*env.delegate.settings().value("audioindex"), QString::number(position));
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 20000);
    QVERIFY(screen->audioDevice->localizedDisplayName() == "OrbelleChosenMic");
    const size_t before = screen->sounds.size();
    QVERIFY(screen->sounds.waitForCount(before + 5));
    QVERIFY(screen->frames.waitForCount(3));
    const auto session = screen->captureSession;

    // A microphone neither list names goes: nothing happens.
    QVERIFY(pulse.unloadModule(spareModule));
    QTRY_VERIFY_WITH_TIMEOUT(witness.seen.contains("OrbelleSpareMic"), 10000);
    QVERIFY(env.alerts.isEmpty());
    QVERIFY(screen->captureSession == session && session->isRunning());
    // and the next removal still counts (below).

    // The chosen one goes: everything stops, one alert.
    QVERIFY(pulse.unloadModule(chosenModule));
    QTRY_COMPARE_WITH_TIMEOUT(env.alerts, QStringList{kRemovalAlert}, 10000);
    QVERIFY(!screen->captureSession);
    QVERIFY(!screen->findChild<QCheckBox*>("audioCheckbox")->isChecked());
    QVERIFY(!screen->findChild<QCheckBox*>("videoCheckbox")->isChecked());
    QCOMPARE(*audioSource, "1");
    QTest::qWait(500);  // a second report of the same unplug, if any, is ignored
    QCOMPARE(env.alerts.size(), 1);
  }
};

QTEST_MAIN(CaptureScreenPulseTest)
#include "CaptureScreenPulseTest.moc"
