#include "capture/ui/RateGraph.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace orbelle {

namespace {

// Readings further apart than this are not joined: the graph shows no line
// where nothing was read.
constexpr std::chrono::seconds kLongestStep{3};

// Whole thousands are given in Mbit/s, the rest in kbit/s: 6000 gives "6 Mbit/s" and 2500 gives
// "2500 kbit/s". The fraction is cut off before the test, so 3000.7 still reads "3 Mbit/s".
QString rateText(double kbit) {
  return kbit >= 1000 && static_cast<long long>(kbit) % 1000 == 0
             ? QStringLiteral("%1 Mbit/s").arg(kbit / 1000, 0, 'f', 0)
             : QStringLiteral("%1 kbit/s").arg(kbit, 0, 'f', 0);
}

}  // namespace

RateGraph::RateGraph(QWidget* parent) : QWidget(parent) {
  // Qt does not clear the background for this widget, so paintEvent() must cover all of it, which
  // its first fillRect() does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Rate over the last 5 minutes"));
}

QColor RateGraph::seriesColor(std::size_t i) {
  // Told apart by people who see red and green alike too.
  static const std::array<QColor, 5> colors = {QColor(0x1f, 0x77, 0xb4), QColor(0xe0, 0x7b, 0x00),
                                               QColor(0x00, 0x9e, 0x73), QColor(0x8e, 0x44, 0xad),
                                               QColor(0x8c, 0x56, 0x4b)};
  // The colours repeat after five: output 5 has that of output 0.
  return colors[i % colors.size()];
}

// Leaves one line of text above and one below. With a 16 pixel line, a widget of 300 by 120 gives
// a plot of 298 by 85 starting at (1, 18).
QRect RateGraph::plotRect() const {
  const int line = QFontMetrics(font()).height();
  return rect().adjusted(1, line + 2, -1, -line - 1);
}

void RateGraph::begin(std::vector<std::string> names) {
  history_.begin(std::move(names));
  changed();
}

void RateGraph::regroup(const std::vector<RateHistory::Regrouped>& outputs) {
  history_.regroup(outputs);
  changed();
}

void RateGraph::add(std::size_t output, RateHistory::Clock::time_point at,
                    RateHistory::Reading reading) {
  history_.add(output, at, reading);
  changed();
}

void RateGraph::changed() {
  QStringList parts;
  for (const RateHistory::Series& s : history_.series()) {
    QString part = QString::fromStdString(s.name) + QStringLiteral(": ");
    // The order matters: back() may be called only on a list that is not empty. A last point
    // without a rate counts as not publishing too.
    if (!s.live || s.points.empty() || !s.points.back().kbitPerSecond) {
      part += QStringLiteral("not publishing");
    } else {
      part += QStringLiteral("%1 kbit/s").arg(*s.points.back().kbitPerSecond, 0, 'f', 0);
    }
    if (!s.comebacks.empty())
      part += QStringLiteral(", came back %1 time(s)").arg(s.comebacks.size());
    parts << part;
  }
  setAccessibleDescription(parts.join(QStringLiteral("; ")));
  update();
}

void RateGraph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  const QRect plot = plotRect();
  p.fillRect(plot, palette().base());
  p.setPen(palette().mid().color());
  p.drawRect(plot.adjusted(0, 0, -1, -1));

  const QFontMetrics metrics(font());
  const int baseline = metrics.ascent();
  // The legend above the plot, the time under it.
  int x = 0;
  for (std::size_t i = 0; i < history_.series().size(); ++i) {
    const QString name =
        metrics.elidedText(QString::fromStdString(history_.series()[i].name), Qt::ElideRight, 130);
    p.fillRect(QRect(x, baseline - 7, 10, 6), seriesColor(i));
    p.setPen(palette().windowText().color());
    p.drawText(x + 14, baseline, name);
    x += 14 + metrics.horizontalAdvance(name) + 12;
  }
  p.setPen(palette().placeholderText().color());
  const int under = plot.bottom() + 1 + baseline;
  p.drawText(plot.left(), under, QStringLiteral("5 min ago"));
  const QString now = QStringLiteral("now");
  p.drawText(plot.right() - metrics.horizontalAdvance(now), under, now);

  const auto newest = history_.newest();
  if (!newest) return;
  const double top = history_.scaleTop();
  // The scale's top beside the legend, where no line runs through it, and
  // a line at its half.
  const QString topText = QStringLiteral("top: ") + rateText(top);
  p.drawText(plot.right() - metrics.horizontalAdvance(topText), baseline, topText);
  p.setPen(QPen(palette().mid().color(), 1, Qt::DotLine));
  p.drawLine(plot.left() + 1, plot.center().y(), plot.right() - 1, plot.center().y());

  const QRectF area = QRectF(plot).adjusted(1, 1, -1, -1);
  const double span = std::chrono::duration<double>(RateHistory::kSpan).count();
  const auto xAt = [&](RateHistory::Clock::time_point at) {
    return area.right() - std::chrono::duration<double>(*newest - at).count() / span * area.width();
  };
  const auto yAt = [&](double kbit) {
    return area.bottom() - std::min(kbit, top) / top * area.height();
  };
  // The time an output was lost, shaded in its colour under every line.
  const double newestX = area.right();
  for (std::size_t i = 0; i < history_.series().size(); ++i) {
    QColor shade = seriesColor(i);
    shade.setAlpha(kOutageAlpha);
    for (const RateHistory::Outage& o : history_.series()[i].outages) {
      const double from = std::max(area.left(), xAt(o.from));
      const double to = o.to ? xAt(*o.to) : newestX;
      if (to > from) p.fillRect(QRectF(from, area.top(), to - from, area.height()), shade);
    }
  }
  p.setRenderHint(QPainter::Antialiasing);
  // The destinations first, the channel last and thicker: where their rates
  // match, the channel's line stays in sight over theirs.
  const std::size_t n = history_.series().size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (k + 1) % n;
    const RateHistory::Series& s = history_.series()[i];
    const QColor color = seriesColor(i);
    QPainterPath path;
    bool drawing = false;
    RateHistory::Clock::time_point last{};
    for (const RateHistory::Point& point : s.points) {
      if (!point.kbitPerSecond) {
        drawing = false;
        continue;
      }
      const QPointF at(xAt(point.at), yAt(*point.kbitPerSecond));
      if (drawing && point.at - last <= kLongestStep) {
        path.lineTo(at);
      } else {
        path.moveTo(at);
      }
      drawing = true;
      last = point.at;
    }
    p.setPen(QPen(color, i == 0 ? kChannelWidth : kDestinationWidth));
    p.drawPath(path);
    // A comeback: a dashed line across the plot, and a notch at its foot.
    for (const auto at : s.comebacks) {
      // On a pixel's middle: a one-pixel line that stays crisp.
      const double cx = std::floor(xAt(at)) + 0.5;
      p.setPen(QPen(color, 1, Qt::DashLine));
      p.drawLine(QPointF(cx, area.top()), QPointF(cx, area.bottom()));
      QPainterPath notch;
      notch.moveTo(cx, area.bottom() - 6);
      notch.lineTo(cx - 4, area.bottom());
      notch.lineTo(cx + 4, area.bottom());
      notch.closeSubpath();
      p.fillPath(notch, color);
    }
  }
}

}  // namespace orbelle
