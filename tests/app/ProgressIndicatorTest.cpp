// The busy indicator the login and capture screens share (Qt Test, run with
// QT_QPA_PLATFORM=offscreen).

#include <QtTest>

#include "app/ui/ProgressIndicator.h"

using namespace orbelle;

// Grabs the indicator's pixels before, during and after animation and compares them, so the checks
// cover what is painted as well as the reported state.
class ProgressIndicatorTest : public QObject {
  Q_OBJECT

 private slots:
  void progressIndicatorSpinsOnlyWhenAnimated() {
    QWidget parent;
    parent.resize(64, 64);
    ProgressIndicator indicator(&parent);
    indicator.resize(32, 32);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const QImage stopped = indicator.grab().toImage();

    indicator.startAnimation();
    QVERIFY(indicator.isAnimating());
    const QImage spinning = indicator.grab().toImage();
    QVERIFY(spinning != stopped);
    // Polling keeps the event loop running between grabs, so a later frame can appear.
    QTRY_VERIFY_WITH_TIMEOUT(indicator.grab().toImage() != spinning, 5000);  // it turns

    indicator.stopAnimation();
    QVERIFY(!indicator.isAnimating());
    // Stopping must restore the idle picture exactly, not freeze on the last frame.
    QCOMPARE(indicator.grab().toImage(), stopped);
    indicator.hide();
    QVERIFY(!indicator.isVisible());
    indicator.show();
    // True only because the parent is still shown.
    QVERIFY(indicator.isVisible());
  }
};

QTEST_MAIN(ProgressIndicatorTest)
#include "ProgressIndicatorTest.moc"
