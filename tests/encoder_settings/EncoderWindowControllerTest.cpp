// The encoder settings sheet driven as a user drives it: menus opened and an
// item taken with the keyboard, checkboxes clicked or toggled through the
// accessibility interface, OK, Cancel or Escape.
// Settings live in a throwaway folder; the test runs in a private session.

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

#include "app/Plist.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "encoder_settings/EncoderSettings.h"
#include "encoder_settings/ui/EncoderWindowController.h"
#include "engine/QAVStream.h"
#include "support/Accessibility.h"
#include "support/LogCapture.h"
#include "support/PlaceholderScreens.h"
#include "support/Recording.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle {
namespace {

// The settings keys whose text the OK, Cancel and Escape test records before the steps and
// compares again afterwards. A key missing from this list could change without that test noticing,
// so a new setting of the sheet belongs here too.
const QStringList kEncoderKeys{
    "profile",           "preset",           "tune",        "level",           "ref_frames",
    "keyframe_interval", "bframes",          "cabac",       "deblock",         "deblock_filter",
    "parallel",          "adaptive_bitrate", "audio_codec", "send_chosen_size"};

// "key=text" pairs as a map.
std::map<QString, QString> pairs(const QStringList& list) {
  // Each entry is split at its first equals sign only, so "bframes=" gives an empty text and
  // "audio_codec= AAC" keeps its leading space. A key given twice keeps the later text. The map is
  // sorted by key, so callers must not rely on the order in which the list was written.
  std::map<QString, QString> map;
  for (const QString& pair : list) map[pair.section(u'=', 0, 0)] = pair.section(u'=', 1);
  return map;
}

// Each test function, and each data row, gets its own folder, delegate and visible window from
// init(), so no choice carries over. A test opens the sheet with open(), works its widgets by
// object name through choose() and click(), and reads the result from the delegate's settings with
// stored() or from the file in the folder.
class EncoderWindowControllerTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void menusListTheEncoderChoicesInTheEnginesOrder_data();
  void menusListTheEncoderChoicesInTheEnginesOrder();
  void userChoicesReachTheSettingsOnlyThroughOk_data();
  void userChoicesReachTheSettingsOnlyThroughOk();
  void eachClickOpensAFreshSheetOverTheWindow();
  void everyControlHasAnAccessibleName();
  void everySettingsControlExplainsItself();
  void theSoundCodecSaysWhatMostPlatformsTake();
  void okSavesTheSettingsFileAtOnce_data();
  void okSavesTheSettingsFileAtOnce();
  void everySettingsControlIsInTheLayout();
  void theSheetHoldsEveryControlAtItsSize();
  void confirmedSettingsReachTheNextBroadcastNotTheRunningOne();

 private:
  // The tests keep the result in a QPointer rather than a plain pointer, because a closed sheet is
  // deleted and the pointer must then read as null.
  EncoderWindowController* open() {
    return EncoderWindowController::showSheet(delegate_->window());
  }
  template <typename T>
  static T* control(QWidget* sheet, const QString& name) {
    // Finds the widget at any depth below the sheet. The result is null when the name is unknown
    // and also when the widget has another type, which is how looks() tells a menu from a
    // checkbox.
    return sheet->findChild<T*>(name);
  }
  // Closes the sheet as a user does: "ok" or "cancel" by its button, else
  // with Escape.
  static void closeSheet(QWidget* sheet, const QString& how) {
    // Text other than "ok" and "cancel" ends in the Escape branch, so the "escape" of the data
    // tables is matched by falling through, not by name.
    if (how == "ok")
      QTest::mouseClick(control<QPushButton>(sheet, "ok_btn"), Qt::LeftButton);
    else if (how == "cancel")
      QTest::mouseClick(control<QPushButton>(sheet, "cancel_btn"), Qt::LeftButton);
    else
      QTest::keyClick(sheet, Qt::Key_Escape);
  }
  static bool choose(QWidget* sheet, const QString& menuName, int index);
  static bool click(QWidget* sheet, const QString& boxName);
  static QString looks(QWidget* sheet, const QString& name);
  // Returns a copy of the text in the delegate's live settings, not of what is on disk. Values
  // kept from here before the sheet is used therefore stay as they were when the settings change.
  QString stored(const QString& key) const { return *delegate_->settings().value(key); }

  // Declared first so that it is destroyed last: the delegate's settings file lies in this folder.
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<test::LogCapture> log_;  // keeps the missing file's line out of the output
  std::unique_ptr<AppDelegate> delegate_;
};

void EncoderWindowControllerTest::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  // The capture has to be in place before the settings are read below, since reading without a
  // file is what logs the line.
  log_ = std::make_unique<test::LogCapture>();
  delegate_ = std::make_unique<AppDelegate>(
      placeholderScreens(), SettingsStore::Location{dir_->filePath("Settings.plist"), QString()});
  // No file: every setting takes its default.
  delegate_->readXmlSettings();
  delegate_->window()->show();
}

void EncoderWindowControllerTest::cleanup() {
  // The delegate goes first, while the log capture still catches what it may print and the folder
  // of its settings file still exists. Dropping the folder last deletes it with its contents.
  delegate_.reset();
  log_.reset();
  dir_.reset();
}

// Opens the menu, moves to the item and takes it with Return, as a user
// does. A disabled menu cannot be opened.
bool EncoderWindowControllerTest::choose(QWidget* sheet, const QString& menuName, int index) {
  auto* menu = control<QComboBox>(sheet, menuName);
  // showPopup() is called from code and so bypasses the mouse and key handling that a disabled
  // widget refuses; the isEnabled() check takes the place of that refusal. A position past the end
  // is turned down here too, so the step fails instead of choosing something else.
  if (!menu || !menu->isEnabled() || index >= menu->count()) return false;
  menu->showPopup();
  QAbstractItemView* list = menu->view();
  if (!list->isVisible()) return false;
  // This only moves the highlight in the open list. The menu itself changes when Return is sent,
  // which makes it a user's choice with the activated signal; calling setCurrentIndex() on the
  // menu would not send that signal. Taking the item that is already selected sends it as well.
  list->setCurrentIndex(menu->model()->index(index, 0));
  QTest::keyClick(list, Qt::Key_Return);
  // Success needs both: the list closed on Return, and the menu now stands at the position asked
  // for.
  return !list->isVisible() && menu->currentIndex() == index;
}

// A click on the box's indicator; a disabled box ignores it.
bool EncoderWindowControllerTest::click(QWidget* sheet, const QString& boxName) {
  // The result says only that the box exists, not that it changed: a click ignored by a disabled
  // box still returns true. The tests see the effect through looks() or the stored values.
  auto* box = control<QCheckBox>(sheet, boxName);
  if (!box) return false;
  QStyleOptionButton option;
  option.initFrom(box);
  // The style is asked where it draws the indicator because a checkbox can be wider than its box
  // and text, and a click in the empty part beside them does nothing. The default click position,
  // the widget's centre, could fall there.
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
  return true;
}

// How a control looks: "4 enabled" or "none disabled" for a menu (its
// selected position), "checked enabled" for a checkbox.
QString EncoderWindowControllerTest::looks(QWidget* sheet, const QString& name) {
  if (auto* menu = control<QComboBox>(sheet, name)) {
    // A menu with nothing selected has index -1, shown as "none"; a stored level of 99 in a menu
    // of 16 items looks like this.
    const int i = menu->currentIndex();
    return (i < 0 ? QStringLiteral("none") : QString::number(i)) +
           (menu->isEnabled() ? " enabled" : " disabled");
  }
  if (auto* box = control<QCheckBox>(sheet, name)) {
    return QString(box->isChecked() ? "checked" : "unchecked") +
           (box->isEnabled() ? " enabled" : " disabled");
  }
  // Returned instead of failing here, so that the caller's comparison fails with the missing
  // control's name in its message.
  return QStringLiteral("no control ") + name;
}

void EncoderWindowControllerTest::menusListTheEncoderChoicesInTheEnginesOrder_data() {
  QTest::addColumn<QString>("menu");
  QTest::addColumn<int>("count");
  // Only some positions are listed for the longer menus; together with the count they pin the
  // first and last items and a few between, so a shifted or lengthened list shows.
  QTest::addColumn<QStringList>("items");  // "position=title"
  QTest::newRow("profiles") << "profilePopup" << 3 << QStringList{"0=baseline", "1=main", "2=high"};
  QTest::newRow("presets") << "presetPopup" << 10
                           << QStringList{"0=ultrafast", "1=superfast", "4=fast",
                                          "5=medium",    "8=veryslow",  "9=placebo"};
  QTest::newRow("tunes") << "tunePopup" << 6
                         << QStringList{"0=film",       "1=animation",  "2=grain",
                                        "3=stillimage", "4=fastdecode", "5=zerolatency"};
  QTest::newRow("levels") << "levelPopup" << 16
                          << QStringList{"0=1",   "1=1.1",  "3=1.3", "4=2",   "7=3",
                                         "9=3.2", "12=4.2", "13=5",  "15=5.2"};
  // The strengths run from -6 to 6, so a title is its position less 6: position 5 reads -1 and
  // position 6 reads 0. The broadcast test below relies on the same offset when position 8 reaches
  // libx264 as 2.
  QTest::newRow("deblocking strengths")
      << "deblockPopup" << 13 << QStringList{"0=-6", "5=-1", "6=0", "12=6"};
  // This menu starts at 1, so position 3 reads 4. The setting stores the position, while the
  // engine gets the number of frames: a stored 7 becomes 8 references in the broadcast test. The
  // key-frame menu has the same offset of one, and the B-frames menu has none.
  QTest::newRow("reference frames from 1")
      << "refFrames_Popup" << 16 << QStringList{"0=1", "3=4", "15=16"};
  QTest::newRow("key-frame seconds from 1, with the default 32")
      << "keyframePopup" << 60 << QStringList{"0=1", "32=33", "59=60"};
  QTest::newRow("B-frames from 0") << "bframesPopup" << 17 << QStringList{"0=0", "3=3", "16=16"};
  QTest::newRow("sound codecs") << "popupAudioCodec" << 2 << QStringList{"0=MP3", "1=AAC-LC"};
}

void EncoderWindowControllerTest::menusListTheEncoderChoicesInTheEnginesOrder() {
  QFETCH(QString, menu);
  QFETCH(int, count);
  QFETCH(QStringList, items);
  QPointer<EncoderWindowController> sheet = open();
  auto* popup = control<QComboBox>(sheet, menu);
  QVERIFY(popup);
  QCOMPARE(popup->count(), count);
  // A position beyond the end gives an empty text, so it fails this comparison rather than reading
  // out of range.
  for (const auto& [position, title] : pairs(items))
    QCOMPARE(popup->itemText(position.toInt()), title);
  QTest::keyClick(sheet, Qt::Key_Escape);
}

void EncoderWindowControllerTest::userChoicesReachTheSettingsOnlyThroughOk_data() {
  QTest::addColumn<QStringList>("stored");  // "key=text" over the defaults, before opening
  QTest::addColumn<QStringList>("steps");   // "menu position" chooses, "box" clicks,
                                            // "toggle box" toggles through accessibility
  QTest::addColumn<QStringList>("shown");   // "control how", after the steps
  QTest::addColumn<QString>("close");       // "ok", "cancel" or "escape"
  QTest::addColumn<QStringList>("saved");   // "key=text" expected after closing, over `stored`

  // An empty last column does not mean that nothing is checked: it says that after closing, all
  // the keys in kEncoderKeys must still hold what they held before the sheet opened. Here the box
  // shows unchecked because baseline has no CABAC, yet OK must not write that display state over
  // the stored 1.
  QTest::newRow("profile 0 with cabac 1: CABAC shows off and disabled, OK keeps cabac 1")
      << QStringList{"profile=0", "cabac=1"} << QStringList{}
      << QStringList{"profilePopup 0 enabled", "cabacCheckbox unchecked disabled"} << "ok"
      << QStringList{};
  QTest::newRow("profile 0 with cabac 1: another profile brings CABAC back checked")
      << QStringList{"profile=0", "cabac=1"} << QStringList{"profilePopup 1"}
      << QStringList{"cabacCheckbox checked enabled"} << "ok" << QStringList{"profile=1"};
  QTest::newRow("switching to profile 0 switches CABAC off, keeping the choice")
      << QStringList{} << QStringList{"profilePopup 0"}
      << QStringList{"cabacCheckbox unchecked disabled"} << "ok"
      << QStringList{"profile=0", "cabac=1"};
  // The counterpart of the row before: the box was unchecked by the user, not by the profile, so
  // going to profile 0 and back to 1 must not check it again.
  QTest::newRow("CABAC unchecked by the user stays unchecked across profile 0")
      << QStringList{} << QStringList{"cabacCheckbox", "profilePopup 0", "profilePopup 1"}
      << QStringList{"cabacCheckbox unchecked enabled"} << "ok"
      << QStringList{"profile=1", "cabac=0"};
  QTest::newRow("deblock 0: the strength menu is disabled and shows the stored strength")
      << QStringList{"deblock=0", "deblock_filter=9"} << QStringList{}
      << QStringList{"deblockCheckbox unchecked enabled", "deblockPopup 9 disabled"} << "ok"
      << QStringList{};
  QTest::newRow("deblock 0: checking deblocking enables the strength menu")
      << QStringList{"deblock=0", "deblock_filter=9"}
      << QStringList{"deblockCheckbox", "deblockPopup 2"}
      << QStringList{"deblockCheckbox checked enabled", "deblockPopup 2 enabled"} << "ok"
      << QStringList{"deblock=1", "deblock_filter=2"};
  QTest::newRow("unchecking deblocking keeps the strength")
      << QStringList{} << QStringList{"deblockPopup 10", "deblockCheckbox"}
      << QStringList{"deblockCheckbox unchecked enabled", "deblockPopup 10 disabled"} << "ok"
      << QStringList{"deblock=0", "deblock_filter=10"};
  // Apart from profile and tune, which the row stores itself, the positions chosen are the
  // defaults: preset 5, level 12, reference frames 3, key frames 1, B-frames 3, deblocking 6.
  // Profile 0 is chosen again while it is already selected, and cabac still keeps its default.
  QTest::newRow("choosing the selected items changes nothing")
      << QStringList{"profile=0", "tune=4"}
      << QStringList{"profilePopup 0",    "presetPopup 5",   "tunePopup 4",    "levelPopup 12",
                     "refFrames_Popup 3", "keyframePopup 1", "bframesPopup 3", "deblockPopup 6"}
      << QStringList{"cabacCheckbox unchecked disabled"} << "ok" << QStringList{};

  // The CABAC box comes before profile 0, which disables it; clicked afterwards it would ignore
  // the click and the step would test nothing.
  const QStringList everything{"cabacCheckbox",  "parallelCheckbox",  "deblockCheckbox",
                               "profilePopup 0", "presetPopup 0",     "tunePopup 5",
                               "levelPopup 0",   "refFrames_Popup 0", "keyframePopup 0",
                               "bframesPopup 0", "popupAudioCodec 1"};
  // Texts that the sheet cannot show as they are. After Cancel or Escape they must come back
  // letter for letter, "abc" included, whereas the row below shows OK turning a text without a
  // number into 0.
  const QStringList odd{"tune=abc", "level=99", "parallel=2"};
  QTest::newRow("cancel changes nothing")
      << odd << everything << QStringList{} << "cancel" << QStringList{};
  QTest::newRow("escape is cancel")
      << odd << everything << QStringList{} << "escape" << QStringList{};

  // Texts are read as a leading number: " 7" gives 7, "+3" gives 3, "12 s" gives 12, "007" gives
  // 7, and "abc", "x" or nothing give 0. Numbers with no place in the control survive OK: level 99
  // and ref_frames -1 show no selection, parallel 2 and deblock 5 show unchecked, and all four are
  // written back as the same numbers. An untouched control must therefore never be saved from its
  // display.
  QTest::newRow("OK with no change writes back what was read, as decimal text")
      << QStringList{"profile=abc", "preset= 7",         "tune=+3",
                     "level=99",    "ref_frames=-1",     "keyframe_interval=12 s",
                     "bframes=",    "parallel=2",        "cabac=x",
                     "deblock=5",   "deblock_filter=007"}
      << QStringList{}
      << QStringList{"profilePopup 0 enabled",
                     "presetPopup 7 enabled",
                     "tunePopup 3 enabled",
                     "levelPopup none enabled",
                     "refFrames_Popup none enabled",
                     "keyframePopup 12 enabled",
                     "bframesPopup 0 enabled",
                     "parallelCheckbox unchecked enabled",
                     "cabacCheckbox unchecked disabled",
                     "deblockCheckbox unchecked enabled",
                     "deblockPopup 7 disabled"}
      << "ok" << QStringList{"profile=0", "preset=7",        "tune=3",
                             "level=99",  "ref_frames=-1",   "keyframe_interval=12",
                             "bframes=0", "parallel=2",      "cabac=0",
                             "deblock=5", "deblock_filter=7"};

  // The menus get eight different positions, 1 to 8, so a value that lands under the wrong key
  // cannot pass for the right one. Profile 1 is chosen first and leaves the CABAC box enabled for
  // the click at the end.
  QTest::newRow("each setting receives its own control's value")
      << QStringList{"parallel=0", "cabac=1", "deblock=1"}
      << QStringList{"profilePopup 1",    "presetPopup 2",   "tunePopup 3",    "levelPopup 4",
                     "refFrames_Popup 5", "keyframePopup 6", "bframesPopup 7", "deblockPopup 8",
                     "parallelCheckbox",  "cabacCheckbox"}
      << QStringList{} << "ok"
      << QStringList{"profile=1", "preset=2",         "tune=3",
                     "level=4",   "ref_frames=5",     "keyframe_interval=6",
                     "bframes=7", "deblock_filter=8", "parallel=1",
                     "cabac=0",   "deblock=1"};
  // Two-state boxes cannot all differ in one row. The row above ends with parallel 1, cabac 0,
  // deblock 1 and this one with 0, 0, 1, so an exchange of any two of the three switches shows in
  // at least one of them.
  QTest::newRow("each switch receives its own checkbox's state")
      << QStringList{"parallel=1", "cabac=0", "deblock=0"}
      << QStringList{"parallelCheckbox", "deblockCheckbox"}
      << QStringList{"parallelCheckbox unchecked enabled", "cabacCheckbox unchecked enabled",
                     "deblockCheckbox checked enabled"}
      << "ok" << QStringList{"parallel=0", "cabac=0", "deblock=1"};
  QTest::newRow("the adaptive bit rate is off by default and its box turns it on")
      << QStringList{} << QStringList{"adaptiveCheckbox"}
      << QStringList{"adaptiveCheckbox checked enabled"} << "ok"
      << QStringList{"adaptive_bitrate=1"};
  QTest::newRow("the adaptive bit rate's box turns it back off")
      << QStringList{"adaptive_bitrate=1"} << QStringList{"toggle adaptiveCheckbox"}
      << QStringList{"adaptiveCheckbox unchecked enabled"} << "ok"
      << QStringList{"adaptive_bitrate=0"};
  QTest::newRow("the camera's own size is sent by default; the box sends the list's")
      << QStringList{} << QStringList{"sendChosenSizeCheckbox"}
      << QStringList{"sendChosenSizeCheckbox checked enabled"} << "ok"
      << QStringList{"send_chosen_size=1"};
  QTest::newRow("the box turns the list's size back off")
      << QStringList{"send_chosen_size=1"} << QStringList{"toggle sendChosenSizeCheckbox"}
      << QStringList{"sendChosenSizeCheckbox unchecked enabled"} << "ok"
      << QStringList{"send_chosen_size=0"};
  // The codec is stored by name, "mp3" or "aac", unlike the other menus, whose position is stored
  // as a number.
  QTest::newRow("the sound codec is MP3 by default and its menu chooses AAC-LC")
      << QStringList{} << QStringList{"popupAudioCodec 1"}
      << QStringList{"popupAudioCodec 1 enabled"} << "ok" << QStringList{"audio_codec=aac"};
  QTest::newRow("a stored AAC shows as AAC-LC, and MP3 chosen is stored by name")
      << QStringList{"audio_codec=aac"} << QStringList{"popupAudioCodec 0"}
      << QStringList{"popupAudioCodec 0 enabled"} << "ok" << QStringList{"audio_codec=mp3"};
  QTest::newRow("an AAC written by hand shows as AAC-LC and is written back as it was")
      << QStringList{"audio_codec= AAC"} << QStringList{}
      << QStringList{"popupAudioCodec 1 enabled"} << "ok" << QStringList{};
  // The step takes MP3 again, the item already shown, and "opus" still stays: only a move to
  // another position counts as a change, not the act of choosing.
  QTest::newRow("an unknown sound codec shows as MP3, what a broadcast makes of it, and is kept")
      << QStringList{"audio_codec=opus"} << QStringList{"popupAudioCodec 0"}
      << QStringList{"popupAudioCodec 0 enabled"} << "ok" << QStringList{};
  // The strength menu must follow the deblocking box on this route too: the last entry expects it
  // disabled here, and the next row expects it enabled again.
  QTest::newRow("boxes toggled through the accessibility interface count as clicks")
      << QStringList{"parallel=1", "cabac=1", "deblock=1"}
      << QStringList{"toggle parallelCheckbox", "toggle cabacCheckbox", "toggle deblockCheckbox"}
      << QStringList{"parallelCheckbox unchecked enabled", "cabacCheckbox unchecked enabled",
                     "deblockCheckbox unchecked enabled", "deblockPopup 6 disabled"}
      << "ok" << QStringList{"parallel=0", "cabac=0", "deblock=0"};
  QTest::newRow("toggled back on through the accessibility interface")
      << QStringList{"parallel=0", "cabac=0", "deblock=0"}
      << QStringList{"toggle parallelCheckbox", "toggle cabacCheckbox", "toggle deblockCheckbox"}
      << QStringList{"parallelCheckbox checked enabled", "cabacCheckbox checked enabled",
                     "deblockCheckbox checked enabled", "deblockPopup 6 enabled"}
      << "ok" << QStringList{"parallel=1", "cabac=1", "deblock=1"};
}

void EncoderWindowControllerTest::userChoicesReachTheSettingsOnlyThroughOk() {
  QFETCH(QStringList, stored);
  QFETCH(QStringList, steps);
  QFETCH(QStringList, shown);
  QFETCH(QString, close);
  QFETCH(QStringList, saved);

  // Written straight into the live settings, and before open(), because the sheet takes its values
  // from there when it is opened.
  for (const auto& [key, text] : pairs(stored)) *delegate_->settings().value(key) = text;
  std::map<QString, QString> before;
  // The local list fetched from the data row hides the member function of the same name, hence the
  // this-> here and below.
  for (const QString& key : kEncoderKeys) before[key] = this->stored(key);
  // What a row does not name under `saved` must be unchanged, so the expected state starts as a
  // copy of the state before the steps.
  std::map<QString, QString> expected = before;
  for (const auto& [key, text] : pairs(saved)) expected[key] = text;

  QPointer<EncoderWindowController> sheet = open();
  QVERIFY(sheet && sheet->isVisible());
  for (const QString& step : steps) {
    // The first word decides how a step is carried out: "toggle" takes the box from the second
    // word, a name ending in "Checkbox" is clicked, and the rest are menus with a position. A box
    // whose object name ends otherwise would be taken for a menu. A menu step without its number
    // would choose position 0, since toInt() gives 0 for an empty text.
    const QString name = step.section(u' ', 0, 0);
    if (name == u"toggle")
      QVERIFY2(test::toggleThroughAccessibility(control<QCheckBox>(sheet, step.section(u' ', 1))),
               qPrintable(step));
    else if (name.endsWith(QLatin1String("Checkbox")))
      QVERIFY2(click(sheet, name), qPrintable(step));
    else
      QVERIFY2(choose(sheet, name, step.section(u' ', 1).toInt()), qPrintable(step));
  }
  for (const QString& look : shown) {
    const QString name = look.section(u' ', 0, 0);
    // The control's name is put in front of both sides so that a failure says which control looks
    // wrong.
    QCOMPARE(name + u' ' + looks(sheet, name), look);
  }
  // Nothing reaches the settings before the sheet is confirmed.
  for (const QString& key : kEncoderKeys) QCOMPARE(this->stored(key), before[key]);

  closeSheet(sheet, close);
  // Both outcomes are accepted because a closed sheet may be hidden first and deleted only when
  // the event loop runs again.
  QVERIFY(!sheet || !sheet->isVisible());

  for (const QString& key : kEncoderKeys)
    QCOMPARE(key + '=' + this->stored(key), key + '=' + expected[key]);
}

void EncoderWindowControllerTest::eachClickOpensAFreshSheetOverTheWindow() {
  QPointer<EncoderWindowController> first = open();
  QVERIFY(first && first->isVisible());
  QCOMPARE(first->parentWidget(), delegate_->window());
  QCOMPARE(first->windowModality(), Qt::WindowModal);
  QVERIFY(choose(first, "presetPopup", 2));
  QTest::mouseClick(control<QPushButton>(first, "ok_btn"), Qt::LeftButton);
  // The setting is in place as soon as the click returns; only the deletion of the sheet is waited
  // for.
  QCOMPARE(stored("preset"), QStringLiteral("2"));
  // A closed sheet is gone; the next one is new and reads the settings anew.
  QTRY_VERIFY(first.isNull());

  // Opened from a control inside the window, the sheet still goes over the
  // window itself.
  QPointer<EncoderWindowController> second =
      EncoderWindowController::showSheet(delegate_->window()->contentView());
  QVERIFY(second && second->isVisible());
  QCOMPARE(second->parentWidget(), delegate_->window());
  // Position 2 can only come from the settings that the first sheet confirmed, since that sheet no
  // longer exists.
  QCOMPARE(looks(second, "presetPopup"), QStringLiteral("2 enabled"));
  QTest::mouseClick(control<QPushButton>(second, "cancel_btn"), Qt::LeftButton);
  QTRY_VERIFY(second.isNull());
}

void EncoderWindowControllerTest::everyControlHasAnAccessibleName() {
  QPointer<EncoderWindowController> sheet = open();
  // The helper returns the names of the offending controls, and joining them reports them all in
  // one failure.
  const QStringList unnamed = test::controlsWithoutAccessibleName(sheet);
  QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
  QTest::keyClick(sheet, Qt::Key_Escape);
}

// Resting the pointer on any setting's control, or on its label, says in
// plain words what it changes; a screen reader reads the same words, without
// the tooltip's markup.
void EncoderWindowControllerTest::everySettingsControlExplainsItself() {
  QPointer<EncoderWindowController> sheet = open();
  QStringList unexplained;
  for (const EncoderSetting& row : encoderSettings()) {
    // Settings without a control in the table have no widget in the sheet, so there is nothing to
    // explain.
    if (!row.control) continue;
    auto* widget = sheet->findChild<QWidget*>(QLatin1String(row.control));
    QVERIFY2(widget, row.control);
    const QString description = widget->accessibleDescription();
    // An opening angle bracket in the description means that the tooltip's markup was carried
    // over, which a screen reader would read aloud.
    if (widget->toolTip().isEmpty() || description.isEmpty() || description.contains(u'<'))
      unexplained << row.control;
  }
  // Only labels tied to a control as its buddy are compared; they must carry exactly the control's
  // tooltip. Labels without a buddy are passed over.
  for (QLabel* label : sheet->findChildren<QLabel*>()) {
    if (label->buddy() && label->toolTip() != label->buddy()->toolTip())
      unexplained << label->objectName();
  }
  QVERIFY2(unexplained.isEmpty(), qPrintable(unexplained.join(", ")));
  QTest::keyClick(sheet, Qt::Key_Escape);
}

// MP3 is the channel's default, so the sheet says beside the choice,
// without the pointer resting anywhere, that the channel's service takes
// what it is set to and that the destinations default to AAC-LC; and the
// tune's tooltip describes the default rather than recommending another.
void EncoderWindowControllerTest::theSoundCodecSaysWhatMostPlatformsTake() {
  QPointer<EncoderWindowController> sheet = open();
  auto* hint = control<QLabel>(sheet, "audioCodecHint");
  QVERIFY(hint);
  QVERIFY(hint->isVisible());
  // The wording is compared in full, so a change to the hint's text has to be made here as well.
  QCOMPARE(hint->text(),
           QStringLiteral("The channel's service takes the codec chosen here (MP3 unless "
                          "changed); each destination has its own, AAC-LC by default, which "
                          "most platforms take alone."));
  // A text that neither wraps nor fits in the label's width would be cut off on screen.
  QVERIFY(hint->wordWrap() || hint->sizeHint().width() <= hint->width());
  QVERIFY(!hint->toolTip().isEmpty());
  const QString tune = control<QComboBox>(sheet, "tunePopup")->toolTip();
  QVERIFY2(tune.contains("animation, the default"), qPrintable(tune));
  QVERIFY(!tune.contains("film for a camera"));
  QTest::keyClick(sheet, Qt::Key_Escape);
}

void EncoderWindowControllerTest::okSavesTheSettingsFileAtOnce_data() {
  QTest::addColumn<QString>("close");       // "ok", "cancel" or "escape"
  QTest::addColumn<QStringList>("onDisk");  // "key=text"; empty: no file written
  // The key-frame interval is not touched by the test: finding its default of 1 in the file shows
  // that untouched settings are saved along with the chosen ones.
  QTest::newRow("OK") << "ok" << QStringList{"preset=2", "audio_codec=aac", "keyframe_interval=1"};
  QTest::newRow("Cancel") << "cancel" << QStringList{};
  QTest::newRow("Escape") << "escape" << QStringList{};
}

// A crash or a kill after OK keeps what OK confirmed: the file is written
// then, not only when the application quits.
void EncoderWindowControllerTest::okSavesTheSettingsFileAtOnce() {
  QFETCH(QString, close);
  QFETCH(QStringList, onDisk);
  // The same path that init() gives the delegate. The folder starts empty, so a file found here
  // after closing was written by the sheet's OK.
  const QString file = dir_->filePath("Settings.plist");
  QPointer<EncoderWindowController> sheet = open();
  QVERIFY(choose(sheet, "presetPopup", 2));
  QVERIFY(choose(sheet, "popupAudioCodec", 1));
  closeSheet(sheet, close);

  QFile saved(file);
  if (onDisk.isEmpty()) {
    QVERIFY(!saved.exists());
    return;
  }
  QVERIFY(saved.open(QIODevice::ReadOnly));
  QString error;
  const auto dict = readPlistDictionary(saved.readAll(), &error);
  QVERIFY2(dict, qPrintable(error));
  for (const auto& [key, text] : pairs(onDisk))
    QCOMPARE(key + '=' + dict->value(key), key + '=' + text);
  // The key itself must be absent; an entry with an empty text would fail too.
  QVERIFY(!dict->contains(QStringLiteral("password")));
}

// A row of the settings table that names a control the layout lacks would
// leave that setting out of the sheet without a word.
void EncoderWindowControllerTest::everySettingsControlIsInTheLayout() {
  QPointer<EncoderWindowController> sheet = open();
  // Counted so that a table without a single control fails instead of passing with nothing
  // examined.
  int controls = 0;
  for (const EncoderSetting& row : encoderSettings()) {
    if (!row.control) continue;
    ++controls;
    auto* widget = sheet->findChild<QWidget*>(QLatin1String(row.control));
    QVERIFY2(widget, row.control);
    // Menus and checkboxes are the two kinds that the helpers of this class can work and describe.
    QVERIFY2(qobject_cast<QComboBox*>(widget) || qobject_cast<QCheckBox*>(widget), row.control);
  }
  QVERIFY(controls > 0);
  QTest::keyClick(sheet, Qt::Key_Escape);
}

// The sheet opens at its layout's size or larger: nothing is squeezed.
void EncoderWindowControllerTest::theSheetHoldsEveryControlAtItsSize() {
  QPointer<EncoderWindowController> sheet = open();
  QVERIFY(sheet && sheet->isVisible());
  const QSize wanted = sheet->layout()->sizeHint();
  QVERIFY2(wanted.width() <= sheet->width() && wanted.height() <= sheet->height(),
           qPrintable(QStringLiteral("%1x%2 in %3x%4")
                          .arg(wanted.width())
                          .arg(wanted.height())
                          .arg(sheet->width())
                          .arg(sheet->height())));
  QTest::keyClick(sheet, Qt::Key_Escape);
}

// What the capture screen does at broadcast start, for a picture-only
// broadcast recorded into a file.
void setUpSession(QAVStream& session, const QString& file, const SettingsStore& settings) {
  session.setHasVideo(true);
  session.setHasAudio(false);
  // The rate enters the values expected from libx264 below: key frames are set in seconds but
  // configured in pictures, so 2 s gives 60 and 5 s gives 150.
  session.setPFps(30);
  session.setVideoBitrate(500);
  session.setPWidth(320);
  session.setPHeight(240);
  session.setAudioBitrate(64);
  // The settings are applied once, before the start. The test below depends on a session keeping
  // these values when the settings change later.
  applyEncoderSettings(session, settings);
  // The stream's name is a file path here, and the recording is read back from that path at the
  // end of the test.
  session.setCStreamName(file.toStdString());
}

// preset, profile, tune, bframes, parallel, ref_frames, level, cabac,
// deblock, deblock_filter, keyframe_interval.
QList<int> encoderValues(const QAVStream& s) {
  return {s.preset(),           s.profile(), s.tune(),  s.bframes(), s.parallel(),
          s.ref_frames(),       s.level(),   s.cabac(), s.deblock(), s.deblock_filter(),
          s.keyframe_interval()};
}

void EncoderWindowControllerTest::confirmedSettingsReachTheNextBroadcastNotTheRunningOne() {
  const QString runningFile = dir_->filePath("running.flv");
  const QString nextFile = dir_->filePath("next.flv");
  StreamError error;

  QAVStream running;
  setUpSession(running, runningFile, delegate_->settings());
  QVERIFY2(running.startStream(&error), error.localizedDescription.c_str());
  QVERIFY(test::feedPictures(running, 3));

  QPointer<EncoderWindowController> sheet = open();
  // The map works the menus in the order of their names, not as listed. That does no harm:
  // deblocking is on by default, so its menu is enabled from the start, and none of these choices
  // disables another menu.
  for (const auto& [menu, position] : std::map<QString, int>{{"profilePopup", 1},
                                                             {"presetPopup", 2},
                                                             {"tunePopup", 5},
                                                             {"levelPopup", 9},
                                                             {"refFrames_Popup", 7},
                                                             {"keyframePopup", 4},
                                                             {"bframesPopup", 0},
                                                             {"deblockPopup", 8}})
    QVERIFY2(choose(sheet, menu, position), qPrintable(menu));
  // Both boxes are checked by default, so one click each turns them off. The CABAC box accepts it
  // because profile 1, unlike profile 0, leaves it enabled.
  QVERIFY(click(sheet, "cabacCheckbox"));
  QVERIFY(click(sheet, "parallelCheckbox"));
  QTest::mouseClick(control<QPushButton>(sheet, "ok_btn"), Qt::LeftButton);

  // The running broadcast goes on with what it started with.
  QVERIFY(test::feedPictures(running, 3, 30, 3));
  // Stopped before its file is read back below, after pictures have been fed both before and after
  // OK.
  running.stopStream();
  // The defaults, in the order of encoderValues(). The stored positions 3 and 1 for reference
  // frames and key frames appear as 4 frames and 2 seconds.
  QCOMPARE(encoderValues(running), (QList<int>{5, 2, 1, 3, 1, 4, 12, 1, 1, 6, 2}));

  QAVStream next;
  setUpSession(next, nextFile, delegate_->settings());
  // The positions chosen above: most pass unchanged, such as preset 2 and level 9, while reference
  // frames 7 becomes 8 and key frames 4 becomes 5. The two zeros for parallel and CABAC come from
  // the clicked boxes.
  QCOMPARE(encoderValues(next), (QList<int>{2, 1, 5, 0, 0, 8, 9, 0, 1, 8, 5}));
  QVERIFY2(next.startStream(&error), error.localizedDescription.c_str());
  QVERIFY(test::feedPictures(next, 3));
  next.stopStream();

  // And libx264 was configured accordingly: high 4.2, 4 references, no more
  // than 2 s between key frames, deblocking 0:0; then main 3.2, 8
  // references, 5 s, 2:2.
  struct Expected {
    QString file;
    int profile, level;
    QStringList options;
  };
  // H.264 numbers the high profile 100 and the main profile 77, and writes a level as ten times
  // its value, so level position 12, titled 4.2, reads 42. The space after the keyint numbers
  // keeps 60 from matching 600. The deblocking entry is the switch followed by the strength twice:
  // position 6 gives 0 and position 8 gives 2.
  for (const Expected& e :
       {Expected{runningFile, 100, 42, {"ref=4", "bframes=3", "keyint=60 ", "deblock=1:0:0"}},
        Expected{nextFile, 77, 32, {"ref=8", "bframes=0", "keyint=150 ", "deblock=1:2:2"}}}) {
    const test::Recording rec = test::readRecording(e.file.toStdString());
    QVERIFY2(rec.opened, rec.error.c_str());
    const test::RecordedStream* video = rec.find("video");
    QVERIFY(video);
    QCOMPARE(video->profile, e.profile);
    QCOMPARE(video->level, e.level);
    const QString options = QString::fromStdString(test::x264OptionString(*video));
    for (const QString& option : e.options)
      QVERIFY2(options.contains(option), qPrintable(option + " in " + options));
  }
}

}  // namespace
}  // namespace orbelle

// The class lives in an unnamed namespace inside orbelle, which the qualified name still reaches
// within this source file. The macro also creates the QApplication that the widgets need.
QTEST_MAIN(orbelle::EncoderWindowControllerTest)
#include "EncoderWindowControllerTest.moc"
