#include "encoder_settings/ui/EncoderWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSignalBlocker>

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
// position, 32, must be one of the items.
constexpr int kRefFrameItems = 16;
constexpr int kKeyframeSecondItems = 60;
constexpr int kBframeItems = 17;

// The sound codec's menu, in order: the codec and its title.
struct AudioCodecItem {
  AudioCodec codec;
  const char* title;
};
constexpr AudioCodecItem kAudioCodecItems[] = {{AudioCodec::MP3, "MP3"}, {AudioCodec::AAC, "AAC-LC"}};

int audioCodecPosition(const QString& text) {
  const AudioCodec codec = audioCodecNamed(text);
  for (int i = 0; i < int(std::size(kAudioCodecItems)); ++i)
    if (kAudioCodecItems[i].codec == codec) return i;
  return 0;
}

QString title(std::string_view name) { return QString::fromUtf8(name.data(), qsizetype(name.size())); }

// The H.264 level as its users write it: 3.1 for 31, 4 for 40.
QString levelTitle(int timesTen) {
  QString text = QString::number(timesTen / 10);
  if (timesTen % 10) text += u'.' + QString::number(timesTen % 10);
  return text;
}

void addCounts(QComboBox* menu, int first, int items) {
  for (int i = 0; i < items; ++i) menu->addItem(QString::number(first + i));
}

int64_t readSetting(const Setting& setting) { return parseLeadingInt(*setting); }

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
  fillMenus();

  // activated comes from the user only, not from InitWindow selecting.
  // toggled comes from any change of a box, by mouse, keyboard or the
  // accessibility interface; the sheet's own checking goes through
  // setCheckedQuietly.
  connect(ui->profilePopup, &QComboBox::activated, this, &EncoderWindowController::onProfilesChage);
  connect(ui->presetPopup, &QComboBox::activated, this, &EncoderWindowController::onPresetChange);
  connect(ui->tunePopup, &QComboBox::activated, this, &EncoderWindowController::onTuneChange);
  connect(ui->levelPopup, &QComboBox::activated, this, &EncoderWindowController::onLevelChange);
  connect(ui->refFrames_Popup, &QComboBox::activated, this, &EncoderWindowController::onRefChange);
  connect(ui->keyframePopup, &QComboBox::activated, this, &EncoderWindowController::onKeyframeChange);
  connect(ui->bframesPopup, &QComboBox::activated, this, &EncoderWindowController::onBframesChange);
  connect(ui->deblockPopup, &QComboBox::activated, this, &EncoderWindowController::onDeblcokChange);
  connect(ui->popupAudioCodec, &QComboBox::activated, this, &EncoderWindowController::onAudioCodecChange);
  connect(ui->cabacCheckbox, &QCheckBox::toggled, this, &EncoderWindowController::onCabackCheck);
  connect(ui->deblockCheckbox, &QCheckBox::toggled, this, &EncoderWindowController::onDeblockCheck);
  connect(ui->parallelCheckbox, &QCheckBox::toggled, this, &EncoderWindowController::onParallelCheck);
  connect(ui->adaptiveCheckbox, &QCheckBox::toggled, this, &EncoderWindowController::onAdaptiveCheck);
  connect(ui->ok_btn, &QPushButton::clicked, this, &EncoderWindowController::ok_btnClick);
  connect(ui->cancel_btn, &QPushButton::clicked, this, &EncoderWindowController::cancel_btnClick);

  windowDidLoad();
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
    ui->deblockPopup->addItem(QString::fromStdString(*options::deblockStrength(k)).section(u':', 0, 0));
  addCounts(ui->refFrames_Popup, 1, kRefFrameItems);
  addCounts(ui->keyframePopup, 1, kKeyframeSecondItems);
  addCounts(ui->bframesPopup, 0, kBframeItems);
  for (const AudioCodecItem& item : kAudioCodecItems) ui->popupAudioCodec->addItem(QString::fromLatin1(item.title));
}

void EncoderWindowController::InitWindow() {
  myAppDelegate = AppDelegate::instance();
  if (!myAppDelegate) return;

  selectedProfile = readSetting(myAppDelegate->profile());
  select(ui->profilePopup, selectedProfile);
  selectedPreset = readSetting(myAppDelegate->preset());
  select(ui->presetPopup, selectedPreset);
  selectedTune = readSetting(myAppDelegate->tune());
  select(ui->tunePopup, selectedTune);
  selectedLevel = readSetting(myAppDelegate->level());
  select(ui->levelPopup, selectedLevel);

  selectedParallel = readSetting(myAppDelegate->parallel());
  if (selectedParallel == 1) setCheckedQuietly(ui->parallelCheckbox, true);
  selectedAdaptive = readSetting(myAppDelegate->adaptive_bitrate());
  if (selectedAdaptive == 1) setCheckedQuietly(ui->adaptiveCheckbox, true);

  selectedRefFrames = readSetting(myAppDelegate->ref_frames());
  select(ui->refFrames_Popup, selectedRefFrames);
  selectedKeyframeInt = readSetting(myAppDelegate->keyframe_interval());
  select(ui->keyframePopup, selectedKeyframeInt);
  selectedBframes = readSetting(myAppDelegate->bframes());
  select(ui->bframesPopup, selectedBframes);

  // The baseline profile has no CABAC; the choice is kept for the others.
  selectedCabac = readSetting(myAppDelegate->cabac());
  if (selectedProfile != 0) {
    ui->cabacCheckbox->setEnabled(true);
    if (selectedCabac == 1) setCheckedQuietly(ui->cabacCheckbox, true);
  } else {
    setCheckedQuietly(ui->cabacCheckbox, false);
    ui->cabacCheckbox->setEnabled(false);
  }

  selectedDeblock = readSetting(myAppDelegate->deblock());
  if (selectedDeblock == 1) {
    setCheckedQuietly(ui->deblockCheckbox, true);
  } else {
    ui->deblockPopup->setEnabled(false);
  }
  selectedDeblock_filter = readSetting(myAppDelegate->deblock_filter());
  select(ui->deblockPopup, selectedDeblock_filter);

  selectedAudioCodec = *myAppDelegate->audio_codec();
  select(ui->popupAudioCodec, audioCodecPosition(selectedAudioCodec));
}

void EncoderWindowController::onProfilesChage() {
  if (!take(ui->profilePopup, selectedProfile)) return;
  // selectedCabac stays as it is, so the choice comes back when the user
  // leaves the baseline profile again.
  if (selectedProfile == 0) {
    setCheckedQuietly(ui->cabacCheckbox, false);
    ui->cabacCheckbox->setEnabled(false);
  } else {
    ui->cabacCheckbox->setEnabled(true);
    if (selectedCabac == 1) setCheckedQuietly(ui->cabacCheckbox, true);
  }
}

void EncoderWindowController::onPresetChange() { take(ui->presetPopup, selectedPreset); }
void EncoderWindowController::onTuneChange() { take(ui->tunePopup, selectedTune); }
void EncoderWindowController::onLevelChange() { take(ui->levelPopup, selectedLevel); }
void EncoderWindowController::onRefChange() { take(ui->refFrames_Popup, selectedRefFrames); }
void EncoderWindowController::onKeyframeChange() { take(ui->keyframePopup, selectedKeyframeInt); }
void EncoderWindowController::onBframesChange() { take(ui->bframesPopup, selectedBframes); }
void EncoderWindowController::onDeblcokChange() { take(ui->deblockPopup, selectedDeblock_filter); }

void EncoderWindowController::onAudioCodecChange() {
  const int chosen = ui->popupAudioCodec->currentIndex();
  if (chosen < 0 || chosen == audioCodecPosition(selectedAudioCodec)) return;
  selectedAudioCodec = QString::fromLatin1(audioCodecName(kAudioCodecItems[chosen].codec));
}

void EncoderWindowController::onCabackCheck() {
  selectedCabac = ui->cabacCheckbox->checkState() != Qt::Unchecked ? 1 : 0;
}

void EncoderWindowController::onParallelCheck() {
  selectedParallel = ui->parallelCheckbox->checkState() != Qt::Unchecked ? 1 : 0;
}

void EncoderWindowController::onAdaptiveCheck() {
  selectedAdaptive = ui->adaptiveCheckbox->checkState() != Qt::Unchecked ? 1 : 0;
}

// The strength is kept either way and stored with the rest.
void EncoderWindowController::onDeblockCheck() {
  if (ui->deblockCheckbox->isChecked()) {
    selectedDeblock = 1;
    ui->deblockPopup->setEnabled(true);
  } else {
    ui->deblockPopup->setEnabled(false);
    selectedDeblock = 0;
  }
}

void EncoderWindowController::ok_btnClick() {
  if (myAppDelegate) {
    writeSetting(myAppDelegate->profile(), selectedProfile);
    writeSetting(myAppDelegate->preset(), selectedPreset);
    writeSetting(myAppDelegate->level(), selectedLevel);
    writeSetting(myAppDelegate->deblock(), selectedDeblock);
    writeSetting(myAppDelegate->deblock_filter(), selectedDeblock_filter);
    writeSetting(myAppDelegate->ref_frames(), selectedRefFrames);
    writeSetting(myAppDelegate->bframes(), selectedBframes);
    writeSetting(myAppDelegate->keyframe_interval(), selectedKeyframeInt);
    writeSetting(myAppDelegate->cabac(), selectedCabac);
    writeSetting(myAppDelegate->parallel(), selectedParallel);
    writeSetting(myAppDelegate->tune(), selectedTune);
    writeSetting(myAppDelegate->adaptive_bitrate(), selectedAdaptive);
    *myAppDelegate->audio_codec() = selectedAudioCodec;
  }
  accept();
}

void EncoderWindowController::cancel_btnClick() { reject(); }

}  // namespace orbelle
