#pragma once
// The capture screen's graph of the rate each output sent over the last five
// minutes: one line per output in its own colour (a gap while it was not
// publishing, the time it was lost shaded in its colour), a tick where it
// came back after a loss, a legend of the outputs' names and the scale's
// top. The channel's line is drawn last and thicker, so that it shows over
// a destination's at the same rate. UI thread only.

#include <QColor>
#include <QWidget>

#include "engine/RateHistory.h"

namespace orbelle {

class RateGraph : public QWidget {
  Q_OBJECT

 public:
  explicit RateGraph(QWidget* parent = nullptr);

  // The history drawn, kept here (see RateHistory): begun afresh with the
  // outputs of a broadcast, then a reading at a time. The graph repaints and
  // its accessible description (the rate now and the comebacks of each
  // output) follows.
  void begin(std::vector<std::string> names);
  // See RateHistory::regroup.
  void regroup(const std::vector<RateHistory::Regrouped>& outputs);
  void add(std::size_t output, RateHistory::Clock::time_point at, RateHistory::Reading reading);
  const RateHistory& history() const { return history_; }

  // The colour of output `i`'s line (the channel is 0).
  static QColor seriesColor(std::size_t i);
  // Where the plot lies within the widget (the legend and scale outside it).
  QRect plotRect() const;
  // The lines' widths, and how much of an output's colour shades its
  // outages (of 255).
  static constexpr double kChannelWidth = 2.5;
  static constexpr double kDestinationWidth = 1.5;
  static constexpr int kOutageAlpha = 48;
  // The least height that still shows a plot worth reading.
  static constexpr int kLeastHeight = 64;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void changed();

  RateHistory history_;
};

}  // namespace orbelle
