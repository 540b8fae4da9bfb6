// The capture screen's extra destinations: the sheet that lists them (the
// list in the settings, the keys in the keyring), their part of a start's
// plan, and one status line each below the broadcast's, with a "Reconnect
// now" button while one waits to reconnect.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

#include "account/ServiceEndpoints.h"
#include "app/Destinations.h"
#include "app/ui/AppDelegate.h"
#include "capture/ui/CaptureViewController.h"
#include "capture/ui/DestinationsSheet.h"
#include "platform/Alert.h"
#include "platform/PrintableText.h"
#include "platform/SecretStore.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

namespace {

// Through the log's filter: a server's words (or a name edited into the
// settings file) must not reorder or break the line the screen shows.
QString printable(const QString& text) {
  return QString::fromStdString(printableText(text.toStdString()));
}

}  // namespace

void CaptureViewController::destinations_btnClick() {
  // Open while live too: what changes at OK starts or stops alone.
  if (!myAppDelegate) return;
  if (destinationsSheet_) {
    destinationsSheet_->raise();
    return;
  }
  SettingsStore& settings = myAppDelegate->settings();
  auto* sheet = new DestinationsSheet(settings.destinationEntries(), settings.streamKeys(), this);
  // A key not at hand says why: a locked keyring is not one that lacks it.
  sheet->setMissingKeyReason(settings.keyringAbsent() ? DestinationsSheet::MissingKey::NoKeyring
                             : settings.streamKeysStatus() == SecretStatus::Locked
                                 ? DestinationsSheet::MissingKey::Locked
                                 : DestinationsSheet::MissingKey::NotHeld);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setTestSetup(testSetup());
  connect(sheet, &QDialog::accepted, this, [this, sheet] {
    if (!myAppDelegate) return;
    // Copies first: keeping the keys turns the event loop while the keyring
    // answers, and the sheet is on its way out.
    const std::vector<DestinationEntry> entries = sheet->entries();
    const std::map<QString, QString> keys = sheet->keys();
    SettingsStore& store = myAppDelegate->settings();
    const QString problem = store.saveDestinations(entries, keys);
    // The list reaches the file at once, its keys already in the keyring:
    // a crash then loses neither.
    myAppDelegate->saveSettings();
    if (!problem.isEmpty()) showAlert(problem);
    // The keys just typed, whatever the keyring made of them.
    // As the store has them now: a stream id the keyring kept and the sheet
    // left alone is there.
    if (state_ == ScreenState::Broadcasting && broadcast)
      changeDestinationsLive(store.destinationEntries(), keys);
  });
  destinationsSheet_ = sheet;
  sheet->open();
}

DestinationsSheet::TestSetup CaptureViewController::testSetup() const {
  DestinationsSheet::TestSetup setup;
  const int i = ui->popupChannels->currentIndex();
  const bool wowza = serverType == "wowza";
  if (i >= 0 && i < streamNames.size() && (!wowza || i < streamInstances.size())) {
    PublicationPlan channel;
    channel.address = rtmpAdress(streamHost, serverType, wowza ? streamInstances.at(i) : QString(),
                                 streamNames.at(i))
                          .toStdString();
    setup.channel = channel;
    setup.channelName = printable(ui->popupChannels->currentText().simplified());
  }
  // What publishes now is not disturbed: the channel, and each destination
  // live at this moment (one refused or reconnecting is what a test is for).
  if (state_ == ScreenState::Broadcasting && broadcast) {
    const Broadcast::Health health = broadcast->health();
    setup.channelLive = health.streaming;
    for (size_t d = 0; d < liveDestinations_.size() && d < health.destinations.size(); ++d)
      if (health.destinations[d].state == Publication::State::Live)
        setup.liveIds.insert(liveDestinations_[d].id);
  }
  return setup;
}

bool CaptureViewController::askKeysAgain() {
  if (!myAppDelegate) return false;
  SettingsStore& settings = myAppDelegate->settings();
  // What a keyring that answered lacks, it does not hold; and there is no
  // keyring to ask when none was found.
  if (settings.keyringAbsent()) return false;
  if (!settings.streamKeysMissed() && !settings.readingSecrets()) return false;
  bool lacking = false;
  for (const DestinationEntry& entry : settings.destinationEntries()) {
    if (!entry.on) continue;
    lacking = lacking || (keepsAStreamId(entry) && entry.streamId.isEmpty());
    if (!keepsASecret(entry)) continue;
    const auto key = settings.streamKeys().find(entry.id);
    lacking = lacking || key == settings.streamKeys().end() || key->second.isEmpty();
  }
  if (!lacking) return false;
  // The start-up's read, still waiting at a prompt, answers for this start.
  if (settings.readingSecrets()) {
    showAlert(
        QStringLiteral("The keyring has not answered yet for the stream keys. Start again "
                       "once it has (it may be asking for its password)."));
    return true;
  }
  // The keyring may have been unlocked since the start-up: the keys come
  // without a restart. The password is left as the sign-in made it.
  settings.readSecretsLater(
      this,
      [this](SecretStatus) {
        keysAskedAgain_ = true;
        startStream();
        keysAskedAgain_ = false;
      },
      false);
  return true;
}

QString CaptureViewController::destinationPlanOf(const DestinationEntry& entry,
                                                 const std::map<QString, QString>& keys,
                                                 PublicationPlan* plan) const {
  // Checked again: the sheet checked it, but the settings file can be
  // edited by hand, and FFmpeg opens an address without a scheme as a
  // file, to be created or truncated. The alert does not quote the
  // address: a key pasted into it would be shown.
  const QString wrong = addressProblem(entry.address);
  if (!wrong.isEmpty())
    return QStringLiteral(
               "The address of the destination \"%1\" cannot be used. %2 Correct "
               "it under Destinations\u2026 or turn the destination off.")
        .arg(printable(entry.name), wrong);
  // An SRT listener's secret is its passphrase, when it asks for one.
  const bool srt = isSrtAddress(entry.address);
  const auto key = keys.find(entry.id);
  const bool keyLacking = keepsASecret(entry) && (key == keys.end() || key->second.isEmpty());
  if (keyLacking || (keepsAStreamId(entry) && entry.streamId.isEmpty())) {
    // A key the keyring did not give back at the start: the user enters it
    // again rather than broadcasting without the destination unawares.
    // Likewise a stream id, without which the listener may take the
    // publication for another one, or refuse it.
    const QString readProblem =
        myAppDelegate ? myAppDelegate->settings().streamKeyReadProblem() : QString();
    return QStringLiteral(
               "The %1 of the destination \"%2\" is not at hand%3. Enter it "
               "again under Destinations\u2026 or turn the destination off.")
        .arg(!keyLacking ? QStringLiteral("stream id")
             : srt       ? QStringLiteral("passphrase")
                         : QStringLiteral("stream key"),
             printable(entry.name),
             readProblem.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(readProblem));
  }
  // Checked again as the sheet checks them (the file may have been edited
  // by hand): a passphrase libsrt does not take would be heard as a
  // listener that never answers, and retried for ever.
  if (const QString wrong =
          destinationProblem(entry, keepsASecret(entry) ? key->second : QStringLiteral("unused"));
      !wrong.isEmpty()) {
    // The problem without the name it starts with: the alert names it.
    const QString name = entry.name.trimmed();
    return QStringLiteral(
               "The settings of the destination \"%1\" cannot be used. %2 Correct "
               "them under Destinations\u2026 or turn the destination off.")
        .arg(printable(entry.name), name.isEmpty() ? wrong : wrong.mid(name.size() + 2));
  }
  PublicationPlan& d = *plan;
  d = PublicationPlan{};
  d.name = entry.name.toStdString();
  d.address = publishableAddress(entry.address).toStdString();
  if (keepsASecret(entry)) d.streamKey = key->second.toStdString();
  d.audioCodec = audioCodecFromWord(entry.sound.toStdString(), AudioCodec::AAC);
  if (srt) {
    d.streamId = entry.streamId.toStdString();
    d.latencyMs = entry.latencyMs;
  }
  return {};
}

bool CaptureViewController::planDestinations(Broadcast::Plan& plan) {
  hideDestinationLines();
  liveDestinations_.clear();
  if (!myAppDelegate) return true;
  const SettingsStore& settings = myAppDelegate->settings();
  QStringList off;
  std::vector<LiveDestination> on;
  for (const DestinationEntry& entry : settings.destinationEntries()) {
    if (!entry.on) {
      off << entry.name;
      continue;
    }
    PublicationPlan d;
    if (const QString wrong = destinationPlanOf(entry, settings.streamKeys(), &d);
        !wrong.isEmpty()) {
      plan.destinations.clear();
      showAlert(wrong);
      return false;
    }
    plan.destinations.push_back(d);
    on.push_back({entry.id, std::move(d)});
  }
  // Either sound, for a destination switched on or added while live: an
  // encoder of the other codec costs a little processor time.
  plan.laterSoundCodecs = {AudioCodec::MP3, AudioCodec::AAC};
  liveDestinations_ = std::move(on);
  showDestinationLines(off);
  return true;
}

namespace {

bool samePlan(const PublicationPlan& a, const PublicationPlan& b) {
  return a.name == b.name && a.address == b.address && a.streamKey == b.streamKey &&
         a.audioCodec == b.audioCodec && a.streamId == b.streamId && a.latencyMs == b.latencyMs;
}

}  // namespace

void CaptureViewController::changeDestinationsLive(const std::vector<DestinationEntry>& entries,
                                                   const std::map<QString, QString>& keys) {
  // The keys typed in the sheet, else those the settings hold.
  std::map<QString, QString> known = myAppDelegate->settings().streamKeys();
  for (const auto& [id, key] : keys) known[id] = key;
  QStringList problems, off;
  std::vector<LiveDestination> wanted;
  for (const DestinationEntry& entry : entries) {
    if (!entry.on) {
      off << entry.name;
      continue;
    }
    PublicationPlan d;
    const QString wrong = destinationPlanOf(entry, known, &d);
    if (wrong.isEmpty()) {
      wanted.push_back({entry.id, std::move(d)});
      continue;
    }
    problems << wrong;
    // One that cannot be used as corrected goes on as it was, if it runs.
    for (const LiveDestination& live : liveDestinations_)
      if (live.id == entry.id) wanted.push_back(live);
  }
  const auto find = [](const std::vector<LiveDestination>& in, const QString& id) {
    return std::find_if(in.begin(), in.end(), [&](const LiveDestination& d) { return d.id == id; });
  };
  // Where each output's history was, for the rate graph: the channel first.
  std::vector<QString> before;
  for (const LiveDestination& d : liveDestinations_) before.push_back(d.id);
  std::vector<QString> replaced;

  // Those off or removed stop; from the last, so that the positions of the
  // others hold.
  for (size_t i = liveDestinations_.size(); i-- > 0;) {
    if (find(wanted, liveDestinations_[i].id) != wanted.end()) continue;
    broadcast->removeDestination(i);
    liveDestinations_.erase(liveDestinations_.begin() + static_cast<ptrdiff_t>(i));
  }
  // Those corrected are replaced in their place.
  for (size_t i = 0; i < liveDestinations_.size(); ++i) {
    const LiveDestination& now = *find(wanted, liveDestinations_[i].id);
    if (samePlan(now.plan, liveDestinations_[i].plan)) continue;
    std::string why;
    if (broadcast->replaceDestination(i, now.plan, &why)) {
      liveDestinations_[i].plan = now.plan;
      replaced.push_back(now.id);
    } else {
      problems << QStringLiteral("The destination \"%1\" goes on as it was: %2.")
                      .arg(printable(QString::fromStdString(now.plan.name)),
                           QString::fromStdString(why));
    }
  }
  // Those switched on or added start, in the sheet's order after the others.
  for (const LiveDestination& d : wanted) {
    if (find(liveDestinations_, d.id) != liveDestinations_.end()) continue;
    std::string why;
    if (broadcast->addDestination(d.plan, &why))
      liveDestinations_.push_back(d);
    else
      problems << QStringLiteral("The destination \"%1\" could not be started: %2.")
                      .arg(printable(QString::fromStdString(d.plan.name)),
                           QString::fromStdString(why));
  }

  // The lines follow: one appears for each started, one goes for each
  // stopped; a line's rate goes on where its destination did.
  std::map<QString, std::pair<HealthWindow, int>> rates;
  for (const DestinationLine& line : destinationLines)
    if (std::find(replaced.begin(), replaced.end(), line.id) == replaced.end())
      rates[line.id] = {line.window, line.readings};
  hideDestinationLines();
  showDestinationLines(off);
  for (DestinationLine& line : destinationLines)
    if (const auto kept = rates.find(line.id); kept != rates.end())
      std::tie(line.window, line.readings) = kept->second;
  std::vector<RateHistory::Regrouped> outputs{
      {printableText(statusChannel.simplified().toStdString()), 0}};
  for (const LiveDestination& d : liveDestinations_) {
    const auto was = std::find(before.begin(), before.end(), d.id);
    const bool same =
        was != before.end() && std::find(replaced.begin(), replaced.end(), d.id) == replaced.end();
    outputs.push_back({printableText(d.plan.name),
                       same ? std::optional<size_t>(1 + (was - before.begin())) : std::nullopt});
  }
  ui->rateGraph->regroup(outputs);
  // The report keeps each destination's story, those taken off too.
  std::vector<std::pair<std::string, std::optional<size_t>>> reported;
  for (size_t i = 1; i < outputs.size(); ++i)
    reported.push_back({outputs[i].name, outputs[i].from
                                             ? std::optional<size_t>(*outputs[i].from - 1)
                                             : std::nullopt});
  journal_.regroup(reported);
  if (!problems.isEmpty()) showAlert(problems.join(QLatin1Char(' ')));
}

void CaptureViewController::showDestinationLines(const QStringList& off) {
  // A line each, in the plan's order, which is the health's.
  auto* box = ui->destinationStatus_box;
  auto* rows = static_cast<QVBoxLayout*>(box->layout());
  if (!rows) {
    rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
  }
  for (size_t i = 0; i < liveDestinations_.size(); ++i) {
    const QString name = QString::fromStdString(liveDestinations_[i].plan.name);
    auto* line = new QHBoxLayout;
    auto* label = new QLabel(box);
    label->setObjectName(QStringLiteral("destinationStatus_lbl_%1").arg(i));
    label->setAccessibleName(QStringLiteral("Destination %1 status").arg(i + 1));
    label->setTextFormat(Qt::PlainText);
    label->setFixedHeight(22);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* button = new QPushButton(QStringLiteral("Reconnect now"), box);
    button->setObjectName(QStringLiteral("reconnectNow_btn_%1").arg(i));
    button->setAccessibleName(QStringLiteral("Reconnect %1 now").arg(name));
    button->setFixedHeight(22);
    button->hide();
    connect(button, &QPushButton::clicked, this, [this, i] {
      if (broadcast) broadcast->reconnectDestinationNow(i);
    });
    line->addWidget(label, 1);
    line->addWidget(button);
    rows->addLayout(line);
    destinationLines.push_back({liveDestinations_[i].id, name, label, button, HealthWindow(), 0});
  }
  // Those turned off are listed as such, so that none is missed unawares;
  // they have no state to follow.
  for (const QString& name : off) {
    auto* label = new QLabel(box);
    const int n = static_cast<int>(destinationLines.size() + offDestinationLines.size());
    label->setObjectName(QStringLiteral("destinationStatus_lbl_%1").arg(n));
    label->setAccessibleName(QStringLiteral("Destination %1 status").arg(n + 1));
    label->setTextFormat(Qt::PlainText);
    label->setFixedHeight(22);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label->setEnabled(false);
    rows->addWidget(label);
    showDestinationLine(label, QStringLiteral("%1: off").arg(printable(name)));
    offDestinationLines.push_back(label);
  }
  rows->addStretch();
}

void CaptureViewController::hideDestinationLines() {
  for (DestinationLine& line : destinationLines) {
    delete line.label;
    delete line.reconnect;
  }
  destinationLines.clear();
  for (QLabel* label : offDestinationLines) delete label;
  offDestinationLines.clear();
  if (QLayout* rows = ui->destinationStatus_box->layout()) {
    while (QLayoutItem* item = rows->takeAt(0)) delete item;
  }
  ui->destinationStatus_box->hide();
}

void CaptureViewController::updateDestinationLines(const Broadcast::Health& health) {
  if (destinationLines.empty() && offDestinationLines.empty()) {
    ui->destinationStatus_box->hide();
    return;
  }
  const auto now = HealthWindow::Clock::now();
  for (size_t i = 0; i < destinationLines.size(); ++i) {
    DestinationLine& line = destinationLines[i];
    Broadcast::Health::Destination d;
    if (i < health.destinations.size()) {
      d = health.destinations[i];
    } else {
      d.name = line.name.toStdString();  // before the first snapshot
    }
    std::optional<double> kbit;
    if (d.state == Publication::State::Live) {
      line.window.add(now, d.bytesWritten, 0);
      if (++line.readings >= 2) kbit = line.window.kbitPerSecond();
    } else {
      line.window = HealthWindow();
      line.readings = 0;
    }
    ui->rateGraph->add(i + 1, now, {d.state == Publication::State::Live, kbit});
    showDestinationLine(line.label, destinationLineText(d, kbit));
    // A refusal the user must fix is not asked again by itself, but once it
    // is fixed (the key corrected on the server's side) the user asks.
    using State = Publication::State;
    line.reconnect->setVisible(d.state == State::Reconnecting || d.state == State::Refused);
  }
  // Cut to the width the layout has given them by now.
  for (QLabel* label : offDestinationLines)
    showDestinationLine(label, label->accessibleDescription());
  ui->destinationStatus_box->show();
}

void CaptureViewController::showDestinationLine(QLabel* label, const QString& text) {
  label->setText(
      QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, label->contentsRect().width()));
  // Qt shows a tooltip that looks like HTML as HTML: the server's words go
  // in as text, whatever tags they hold.
  label->setToolTip(Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
  label->setAccessibleDescription(text);
}

QString CaptureViewController::destinationLineText(const Broadcast::Health::Destination& d,
                                                   std::optional<double> kbitPerSecond) {
  using State = Publication::State;
  const QString name = printable(QString::fromStdString(d.name));
  switch (d.state) {
    case State::Connecting: return QStringLiteral("%1: connecting\u2026").arg(name);
    case State::Live:
      return kbitPerSecond
                 ? QStringLiteral("%1: live, %2 kbit/s").arg(name).arg(*kbitPerSecond, 0, 'f', 0)
                 : QStringLiteral("%1: live").arg(name);
    case State::Reconnecting: {
      if (d.networkDown)
        return QStringLiteral("%1: %2").arg(name, QString::fromUtf8(Publication::kNetworkDown));
      const QString when =
          d.secondsToRetry > 0
              ? QStringLiteral("%1: reconnecting in %2 s").arg(name).arg(d.secondsToRetry)
              : QStringLiteral("%1: reconnecting now").arg(name);
      // Once it tried again, what the last attempt met: a wait that grows
      // says why.
      const QString reason = printable(QString::fromStdString(d.reason).simplified());
      if (d.attempts == 0 || reason.isEmpty()) return when;
      return QStringLiteral("%1 \u2014 attempt %2: %3")
          .arg(when)
          .arg(static_cast<qulonglong>(d.attempts))
          .arg(reason);
    }
    case State::Refused: {
      // Line breaks and tabs become spaces first, the rest of what could
      // drive the line then "?". Whole: the label cuts what does not fit,
      // its tooltip and accessible description keep all of it.
      const QString reason = printable(QString::fromStdString(d.reason).simplified());
      return reason.isEmpty() ? QStringLiteral("%1: refused").arg(name)
                              : QStringLiteral("%1: refused \u2014 %2").arg(name, reason);
    }
    case State::Stopped: return QStringLiteral("%1: stopped").arg(name);
  }
  return name;
}

}  // namespace orbelle
