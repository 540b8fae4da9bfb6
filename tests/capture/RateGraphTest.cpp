// The rate graph draws what its history holds: a line per output in its
// colour at its rate, a gap where one was not publishing and the time it was
// lost shaded, a dashed mark where it came back, the channel's line over the
// others.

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

  static int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }
  // A shade of `color` over `base`: neither, and nearer `color` than `base` is.
  static bool tintedToward(const QColor& c, const QColor& base, const QColor& color) {
    return distance(c, base) > 10 && distance(c, color) < distance(base, color);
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
    // The time the channel was lost is shaded in its colour, away from
    // every line; where it was live, the plot's own colour.
    const QColor base = graph.palette().base().color();
    const QColor shaded = image.pixelColor(xAt(105), plot.top() + 4);
    QVERIFY2(tintedToward(shaded, base, channel), qPrintable(shaded.name()));
    QCOMPARE(image.pixelColor(xAt(60), plot.top() + 4), base);

    QCOMPARE(graph.accessibleDescription(),
             QStringLiteral("Demo Channel: 2000 kbit/s, came back 1 time(s); Backup: 1000 kbit/s"));
  }

  // A destination that sends what the channel sends draws its line under
  // the channel's, which stays whole in sight; the graph is as tall as its
  // place lets it be, and the plot grows with it.
  void theChannelsLineStaysOverADestinationsAtTheSameRate() {
    using Clock = RateHistory::Clock;
    const Clock::time_point t0 = Clock::now();
    RateGraph graph;
    graph.resize(580, 160);
    graph.begin({"Demo Channel", "Backup", "Third"});
    for (int s = 0; s <= 300; ++s) {
      for (std::size_t i = 0; i < 3; ++i) graph.add(i, t0 + seconds(s), {true, 1000.0});
    }
    const QImage image = graph.grab().toImage();
    const QRect plot = graph.plotRect();
    QVERIFY2(plot.height() > 100, qPrintable(QString::number(plot.height())));
    const QRectF area = QRectF(plot).adjusted(1, 1, -1, -1);
    const QColor channel = RateGraph::seriesColor(0);
    for (int s : {50, 150, 250}) {
      const int x = static_cast<int>(area.left() + s / 300.0 * area.width());
      QVERIFY2(inColumn(image, x, plot, channel) >= 2, qPrintable(QString::number(s)));
      QCOMPARE(inColumn(image, x, plot, RateGraph::seriesColor(1)), 0);
      QCOMPARE(inColumn(image, x, plot, RateGraph::seriesColor(2)), 0);
    }
  }
};

QTEST_MAIN(RateGraphTest)
#include "RateGraphTest.moc"
