#include "encoder_settings/ui/EncoderWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>

#include <iterator>

#include "app/SettingsStore.h"
#include "app/ui/AppDelegate.h"
#include "encoder_settings/EncoderSettings.h"
#include "engine/EncoderOptions.h"
#include "ui_EncoderWindowController.h"

namespace orbelle {
namespace {

// Menus whose items are counts: position i stands for i + 1 reference frames
// or seconds between key frames, and for i B-frames. libx264 takes at most 16
// reference frames and 16 B-frames in a row; the stored default key-frame
// position (app/SettingsTable.h) must be one of the items.
constexpr int kRefFrameItems = 16;
constexpr int kKeyframeSecondItems = 60;
constexpr int kBframeItems = 17;

// The sound codec's menu, in order: the codec and its title.
struct AudioCodecItem {
  AudioCodec codec;
  const char* title;
};
constexpr AudioCodecItem kAudioCodecItems[] = {{AudioCodec::MP3, "MP3"},
                                               {AudioCodec::AAC, "AAC-LC"}};

int audioCodecPosition(const QString& text) {
  const AudioCodec codec = audioCodecNamed(text);
  for (int i = 0; i < int(std::size(kAudioCodecItems)); ++i)
    if (kAudioCodecItems[i].codec == codec) return i;
  return 0;
}

QString title(std::string_view name) {
  return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

// The H.264 level as its users write it: 3.1 for 31, 4 for 40.
QString levelTitle(int timesTen) {
  QString text = QString::number(timesTen / 10);
  if (timesTen % 10) text += u'.' + QString::number(timesTen % 10);
  return text;
}

void addCounts(QComboBox* menu, int first, int items) {
  for (int i = 0; i < items; ++i) menu->addItem(QString::number(first + i));
}

void writeSetting(const Setting& setting, int64_t value) { *setting = QString::number(value); }

// The sheet's own checking of a box: not a choice of the user's, so the
// working copy is left as it is.
void setCheckedQuietly(QCheckBox* box, bool checked) {
  const QSignalBlocker quiet(box);
  box->setChecked(checked);
}

// Shows a stored position; one that is no item leaves the menu showing none.
void select(QComboBox* menu, int64_t position) {
  menu->setCurrentIndex(position >= 0 && position < menu->count() ? int(position) : -1);
}

// The layout's tooltips are plain words, which Qt shows on a single line
// however long; as a paragraph they wrap. The plain words go on as the
// control's description, which screen readers would otherwise read with the
// markup.
void showAsParagraph(QWidget* widget) {
  const QString words = widget->toolTip();
  if (words.isEmpty() || Qt::mightBeRichText(words)) return;
  if (widget->accessibleDescription().isEmpty()) widget->setAccessibleDescription(words);
  widget->setToolTip(QStringLiteral("<p>%1</p>").arg(words.toHtmlEscaped()));
}

// The user's choice into the working value; false when it is the value held.
bool take(const QComboBox* menu, int64_t& selected) {
  const int chosen = menu->currentIndex();
  if (chosen < 0 || chosen == selected) return false;
  selected = chosen;
  return true;
}

}  // namespace

EncoderWindowController::EncoderWindowController(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::EncoderWindowController>()) {
  ui->setupUi(this);
  // A label explains what its control does as the control does: the pointer
  // may rest on either.
  for (QLabel* label : findChildren<QLabel*>()) {
    if (label->buddy() && label->toolTip().isEmpty()) label->setToolTip(label->buddy()->toolTip());
  }
  ui->audioCodecHint->setToolTip(ui->popupAudioCodec->toolTip());
  for (QWidget* widget : findChildren<QWidget*>()) showAsParagraph(widget);
  fillMenus();
  connectControls();
  connect(ui->ok_btn, &QPushButton::clicked, this, &EncoderWindowController::ok_btnClick);
  connect(ui->cancel_btn, &QPushButton::clicked, this, &EncoderWindowController::cancel_btnClick);
  // The hints wrap: the sheet opens tall enough for every line of them.
  resize(size().expandedTo(layout()->sizeHint()));

  windowDidLoad();
}

// Every setting with a control in the layout gets it. activated comes from
// the user only, not from InitWindow selecting. toggled comes from any
// change of a box, by mouse, keyboard or the accessibility interface; the
// sheet's own checking goes through setCheckedQuietly.
void EncoderWindowController::connectControls() {
  for (const EncoderSetting& row : encoderSettings()) {
    if (!row.control) continue;
    auto* control = findChild<QWidget*>(QLatin1String(row.control));
    Q_ASSERT_X(control, row.control, "a setting's control is missing from the layout");
    if (!control) continue;
    choices_.push_back({&row, control, 0, {}});
    const std::string_view key = row.key;
    if (auto* menu = qobject_cast<QComboBox*>(control)) {
      connect(menu, &QComboBox::activated, this, [this, key] { choose(key); });
    } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
      connect(box, &QCheckBox::toggled, this, [this, key] { choose(key); });
    }
  }
}

EncoderWindowController::~EncoderWindowController() = default;

EncoderWindowController* EncoderWindowController::showSheet(QWidget* parent) {
  auto* sheet = new EncoderWindowController(parent ? parent->window() : nullptr);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
  return sheet;
}

void EncoderWindowController::windowDidLoad() { InitWindow(); }

// The items come from the engine's own tables, so that a position always
// means in this sheet what it means to the encoder.
void EncoderWindowController::fillMenus() {
  namespace options = encoder_options;
  for (std::string_view name : options::kProfiles) ui->profilePopup->addItem(title(name));
  for (std::string_view name : options::kPresets) ui->presetPopup->addItem(title(name));
  for (std::string_view name : options::kTunes) ui->tunePopup->addItem(title(name));
  for (int level : options::kLevels) ui->levelPopup->addItem(levelTitle(level));
  // The strength shown is the offset given to both of the loop filter's
  // thresholds ("-2:-2" shows as -2).
  for (int k = 0; k < options::kDeblockStrengths; ++k)
    ui->deblockPopup->addItem(
        QString::fromStdString(*options::deblockStrength(k)).section(u':', 0, 0));
  addCounts(ui->refFrames_Popup, 1, kRefFrameItems);
  addCounts(ui->keyframePopup, 1, kKeyframeSecondItems);
  addCounts(ui->bframesPopup, 0, kBframeItems);
  for (const AudioCodecItem& item : kAudioCodecItems)
    ui->popupAudioCodec->addItem(QString::fromLatin1(item.title));
}

void EncoderWindowController::InitWindow() {
  myAppDelegate = AppDelegate::instance();
  if (!myAppDelegate) return;

  for (Choice& c : choices_) {
    const QString stored = *myAppDelegate->settings().value(QLatin1String(c.row->key));
    if (c.row->session.kind == SessionField::Kind::CodecName) {
      c.text = stored;
      if (auto* menu = qobject_cast<QComboBox*>(c.control))
        select(menu, audioCodecPosition(stored));
      continue;
    }
    c.number = parseLeadingInt(stored);
    if (auto* menu = qobject_cast<QComboBox*>(c.control)) select(menu, c.number);
    if (auto* box = qobject_cast<QCheckBox*>(c.control)) setCheckedQuietly(box, c.number == 1);
  }
  showDependencies();
}

EncoderWindowController::Choice* EncoderWindowController::choice(std::string_view key) {
  for (Choice& c : choices_)
    if (key == c.row->key) return &c;
  return nullptr;
}

int64_t EncoderWindowController::number(std::string_view key) {
  const Choice* c = choice(key);
  return c ? c->number : 0;
}

void EncoderWindowController::choose(std::string_view key) {
  Choice* c = choice(key);
  if (!c) return;
  if (auto* menu = qobject_cast<QComboBox*>(c->control)) {
    if (c->row->session.kind == SessionField::Kind::CodecName) {
      const int chosen = menu->currentIndex();
      if (chosen < 0 || chosen == audioCodecPosition(c->text)) return;
      c->text = QString::fromLatin1(audioCodecName(kAudioCodecItems[chosen].codec));
      return;
    }
    if (!take(menu, c->number)) return;
  } else if (auto* box = qobject_cast<QCheckBox*>(c->control)) {
    c->number = box->checkState() != Qt::Unchecked ? 1 : 0;
  }
  showDependencies();
}

// The baseline profile (position 0) has no CABAC: the box shows off and
// cannot be changed there, while the choice is kept, so it comes back when
// the user leaves the baseline profile again. The strength is kept either
// way and stored with the rest.
void EncoderWindowController::showDependencies() {
  if (number("profile") == 0) {
    setCheckedQuietly(ui->cabacCheckbox, false);
    ui->cabacCheckbox->setEnabled(false);
  } else {
    ui->cabacCheckbox->setEnabled(true);
    setCheckedQuietly(ui->cabacCheckbox, number("cabac") == 1);
  }
  ui->deblockPopup->setEnabled(number("deblock") == 1);
}

void EncoderWindowController::onProfilesChage() { choose("profile"); }
void EncoderWindowController::onPresetChange() { choose("preset"); }
void EncoderWindowController::onTuneChange() { choose("tune"); }
void EncoderWindowController::onLevelChange() { choose("level"); }
void EncoderWindowController::onRefChange() { choose("ref_frames"); }
void EncoderWindowController::onKeyframeChange() { choose("keyframe_interval"); }
void EncoderWindowController::onBframesChange() { choose("bframes"); }
void EncoderWindowController::onDeblcokChange() { choose("deblock_filter"); }
void EncoderWindowController::onAudioCodecChange() { choose("audio_codec"); }
void EncoderWindowController::onCabackCheck() { choose("cabac"); }
void EncoderWindowController::onDeblockCheck() { choose("deblock"); }
void EncoderWindowController::onParallelCheck() { choose("parallel"); }
void EncoderWindowController::onAdaptiveCheck() { choose("adaptive_bitrate"); }

void EncoderWindowController::ok_btnClick() {
  if (myAppDelegate) {
    for (const Choice& c : choices_) {
      const Setting setting = myAppDelegate->settings().value(QLatin1String(c.row->key));
      if (c.row->session.kind == SessionField::Kind::CodecName) {
        *setting = c.text;
      } else {
        writeSetting(setting, c.number);
      }
    }
    // On disk at once: a crash before the quit would otherwise cost them.
    myAppDelegate->saveSettings();
  }
  accept();
}

void EncoderWindowController::cancel_btnClick() { reject(); }

}  // namespace orbelle
