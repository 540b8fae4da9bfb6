#pragma once
// The sheet over the capture window in which the user tunes the H.264
// encoder: profile, preset, tune, level, reference frames, key-frame
// interval, B-frames, CABAC, deblocking and its strength, parallel encoding,
// and whether the bit rate is lowered while the network is slow; and chooses
// the sound codec, MP3 or AAC-LC.
//
// Its controls are the encoder settings' (app/SettingsTable.h names each
// setting's control), found by their names in the layout. It works on a copy
// of those settings: OK writes the copy back
// into the settings store and saves the settings file, Cancel (or Escape, or
// closing the sheet) drops it. The settings reach a broadcast only when the
// next one starts (see applyEncoderSettings).
//
// Menus deal in item positions only; the items line up with the engine's
// option tables. A stored position that is no item of its menu is kept as it
// is and written back unchanged, while the menu shows no item. The sound
// codec's menu is the exception: its setting is the codec's name ("mp3",
// "aac"); a name the program does not know shows as MP3, which is what a
// broadcast makes of it, and is written back unchanged unless the user
// chooses an item.
//
// Everything here runs on the UI thread.

#include <QDialog>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace Ui {
class EncoderWindowController;
}

namespace orbelle {

class AppDelegate;
struct EncoderSetting;

class EncoderWindowController : public QDialog {
  Q_OBJECT

 public:
  // Loads the layout, fills the menus and then the controls and the working
  // copy from the application delegate's settings (InitWindow).
  explicit EncoderWindowController(QWidget* parent = nullptr);
  ~EncoderWindowController() override;

  // What the capture screen's encoder-settings button does: a new controller
  // over the window that holds `parent`, shown as a sheet (window-modal) and
  // returning at once. The sheet deletes itself once closed; keep the answer
  // in a QPointer.
  static EncoderWindowController* showSheet(QWidget* parent);

  // Reads the settings into the working copy and shows them: menus
  // select the stored position, checkboxes are checked for "1". CABAC cannot
  // be chosen under the baseline profile (position 0), and the strength menu
  // only with deblocking on; both still show and keep what is stored.
  void InitWindow();

 public slots:
  // The menus' actions, run when the user chooses an item (also the one
  // already selected, which changes nothing). Each control runs choose() for
  // its setting; these name it for the controls that were there first.
  void onProfilesChage();
  void onPresetChange();
  void onTuneChange();
  void onLevelChange();
  void onRefChange();
  void onKeyframeChange();
  void onBframesChange();
  void onDeblcokChange();
  void onAudioCodecChange();
  // The checkboxes' actions, run when the user toggles one.
  void onCabackCheck();
  void onDeblockCheck();
  void onParallelCheck();
  void onAdaptiveCheck();
  // OK: the working copy into the settings and the settings file, then
  // closes. Cancel: closes.
  void ok_btnClick();
  void cancel_btnClick();

 protected:
  // Once the layout is loaded and the menus filled.
  void windowDidLoad();

 private:
  // One setting in the sheet: its row, its control, the working value as
  // read (any number, not only a valid position; the codec's name as text).
  struct Choice {
    const EncoderSetting* row;
    QWidget* control;
    int64_t number = 0;
    QString text;
  };

  void fillMenus();
  void connectControls();
  // The user's choice on the control of `key` into the working copy.
  void choose(std::string_view key);
  Choice* choice(std::string_view key);
  int64_t number(std::string_view key);
  // What one control allows depends on another's working value: CABAC on
  // the profile, the strength menu on deblocking.
  void showDependencies();

  std::unique_ptr<Ui::EncoderWindowController> ui;
  // Owner of the settings; gone only when the application ends.
  QPointer<AppDelegate> myAppDelegate;
  std::vector<Choice> choices_;
};

}  // namespace orbelle
