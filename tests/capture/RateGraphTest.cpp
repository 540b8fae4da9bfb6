// The rate graph draws what its history holds: a line per output in its
// colour at its rate, a gap where one was not publishing, a dashed mark where
// it came back.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QtTest>

#include <chrono>

#include "capture/ui/RateGraph.h"

using namespace orbelle;
using std::chrono::seconds;

class RateGraphTest : public QObject {
  Q_OBJECT

  // Whether a pixel near (x, y) has about `color`: lines are anti-aliased.
  static bool near(const QImage& image, int x, int y, const QColor& color, int reach = 2) {
    for (int dx = -reach; dx <= reach; ++dx) {
      for (int dy = -reach; dy <= reach; ++dy) {
        const QColor c = image.pixelColor(x + dx, y + dy);
        if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                std::abs(c.blue() - color.blue()) <
            60)
          return true;
      }
    }
    return false;
  }

  // How many pixels of a column, within the plot, have about `color`.
  static int inColumn(const QImage& image, int x, const QRect& plot, const QColor& color) {
    int n = 0;
    for (int y = plot.top() + 1; y < plot.bottom(); ++y) n += near(image, x, y, color, 0);
    return n;
  }

 private slots:
  void drawsEachOutputItsGapsAndComebacks() {
    using Clock = RateHistory::Clock;
    const Clock::time_point t0 = Clock::now();
    RateGraph graph;
    graph.resize(580, 80);
    graph.begin({"Demo Channel", "Backup"});
    // Five minutes: the channel at 2000 kbit/s, down from 100 s to 110 s;
    // the destination at 1000 kbit/s throughout.
    for (int s = 0; s <= 300; ++s) {
      const bool down = s >= 100 && s < 110;
      graph.add(0, t0 + seconds(s), {!down, down ? std::nullopt : std::optional<double>(2000)});
      graph.add(1, t0 + seconds(s), {true, 1000.0});
    }
    const RateHistory& history = graph.history();
    const QImage image = graph.grab().toImage();
    QVERIFY(!image.isNull());
    if (const QString path = qEnvironmentVariable("ORBELLE_SCREENSHOT"); !path.isEmpty()) {
      QDir().mkpath(QFileInfo(path).absolutePath());
      QVERIFY(image.save(path));
    }

    const QRect plot = graph.plotRect();
    const QRectF area = QRectF(plot).adjusted(1, 1, -1, -1);
    const auto xAt = [&](int s) {
      return static_cast<int>(area.left() + s / 300.0 * area.width());
    };
    const auto yAt = [&](double kbit) {
      return static_cast<int>(area.bottom() - kbit / history.scaleTop() * area.height());
    };
    QCOMPARE(history.scaleTop(), 2500.0);
    const QColor channel = RateGraph::seriesColor(0), backup = RateGraph::seriesColor(1);
    QVERIFY(channel != backup);
    // Each line at its rate, where it was publishing.
    for (int s : {20, 60, 200, 280}) {
      QVERIFY2(near(image, xAt(s), yAt(2000), channel), qPrintable(QString::number(s)));
      QVERIFY2(near(image, xAt(s), yAt(1000), backup), qPrintable(QString::number(s)));
    }
    // The channel's gap: no line, and no mark either before it came back.
    QCOMPARE(inColumn(image, xAt(105), plot, channel), 0);
    QVERIFY(near(image, xAt(105), yAt(1000), backup));
    // Its comeback: a dashed mark down the plot.
    int marked = 0;
    for (int dx = -1; dx <= 1; ++dx)
      marked = std::max(marked, inColumn(image, xAt(110) + dx, plot, channel));
    QVERIFY2(marked > plot.height() / 3, qPrintable(QString::number(marked)));
    // The destination never came back: no mark of its colour across the plot.
    QVERIFY(inColumn(image, xAt(150), plot, backup) < 5);

    QCOMPARE(graph.accessibleDescription(),
             QStringLiteral("Demo Channel: 2000 kbit/s, came back 1 time(s); Backup: 1000 kbit/s"));
  }
};

QTEST_MAIN(RateGraphTest)
#include "RateGraphTest.moc"
