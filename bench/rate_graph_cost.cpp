// What the capture screen's rate graph costs each second of a broadcast:
// one reading for every output into its history, and one paint, with five outputs and five full
// minutes behind them (the most it ever holds). Prints microseconds per second of broadcast and the
// history's size.

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "capture/ui/RateGraph.h"

using namespace orbelle;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
  constexpr int kOutputs = 5;

  RateGraph graph;
  graph.resize(580, 64);
  graph.begin({"Demo Channel", "Backup", "Second platform", "Third", "SRT"});
  QImage canvas(graph.size(), QImage::Format_ARGB32_Premultiplied);
  const Clock::time_point t0 = Clock::now();

  std::chrono::nanoseconds adding{0}, painting{0};
  for (int s = 0; s < seconds; ++s) {
    const auto at = t0 + std::chrono::seconds(s);
    const auto a = Clock::now();
    for (int i = 0; i < kOutputs; ++i) {
      // Each output lost for 10 s every 2 minutes, at its own moment.
      const bool down = (s + i * 17) % 120 < 10;
      graph.add(i, at, {!down, down ? std::nullopt : std::optional<double>(2000 + i * 300)});
    }
    const auto b = Clock::now();
    canvas.fill(Qt::transparent);
    graph.render(&canvas);
    painting += Clock::now() - b;
    adding += b - a;
  }
  std::size_t points = 0, marks = 0;
  for (const auto& series : graph.history().series()) {
    points += series.points.size();
    marks += series.comebacks.size();
  }
  std::printf("seconds of broadcast:   %d, %d outputs\n", seconds, kOutputs);
  std::printf("readings:               %.1f us per second\n",
              std::chrono::duration<double, std::micro>(adding).count() / seconds);
  std::printf("paint (580x64):         %.1f us per second\n",
              std::chrono::duration<double, std::micro>(painting).count() / seconds);
  std::printf("history held:           %zu points, %zu marks, about %zu kB\n", points, marks,
              (points * sizeof(RateHistory::Point) + marks * sizeof(Clock::time_point)) / 1024);
  return 0;
}
