#pragma once
// The capture screen: device lists and preview, picture size and rate
// choices, the broadcast and its recording, and the audio level meter. One
// class, its
// implementation split by feature:
//   CaptureViewController.cpp           the screen: set-up, channels, alert, teardown,
//                                       its state shown (enter, showState)
//   CaptureViewController_Devices.cpp   device lists, checkboxes, preview session, removal
//   CaptureViewController_Formats.cpp   picture size, frame rate and bit-rate lists
//   CaptureViewController_Broadcast.cpp start, stop, the outputs' sinks and delegate operations
//   CaptureViewController_Meter.cpp     the audio level meter and volume slider
//   CaptureViewController_Status.cpp    the status line while broadcasting
//   CaptureViewController_Recording.cpp the recording box, its folder and file
//   CaptureViewController_Destinations.cpp the extra destinations: their sheet,
//                                       their part of the plan, their status lines
//   CaptureScreenState.h/.cpp           the screen's own state and its moves
//
// Frames: each capture output hands its pictures or sound to the broadcast
// itself, through the sink the screen attaches when it builds the output; the
// screen only observes them (preview, level meter, status), never carrying
// them.
//
// State: what the screen itself is doing is one ScreenState
// (CaptureScreenState.h), moved only through nextScreenState; what the
// broadcast is doing is read from Broadcast::state(). The controls, the Start
// and Stop buttons, the busy indicator and the disconnect panel are derived
// from the two (showState).
//
// Threads: everything runs on the UI thread except the two captureOutput
// operations and the outputs' sinks (capture streaming threads) and the
// device-removal observer (the capture layer's notification thread), which
// only post to the UI thread.

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/SettingsStore.h"
#include "app/ui/ScreenController.h"
#include "capture/CaptureConnection.h"
#include "capture/CaptureDevice.h"
#include "capture/CaptureNotifications.h"
#include "capture/CaptureOutputs.h"
#include "capture/CaptureSession.h"
#include "capture/ui/AudioLevelMeter.h"
#include "capture/ui/CaptureScreenState.h"
#include "capture/ui/DestinationsSheet.h"
#include "encoder_settings/ui/EncoderWindowController.h"
#include "engine/Broadcast.h"
#include "engine/BroadcastReport.h"
#include "engine/HealthWindow.h"
#include "engine/KeepUpPolicy.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;

namespace Ui {
class CaptureViewController;
}

namespace orbelle {

class AppDelegate;

class CaptureViewController : public ScreenController {
  Q_OBJECT

 public:
  // Loads the "CaptureViewController" layout and registers for device removals.
  explicit CaptureViewController(QWidget* parent = nullptr);
  // Stops the preview and ends the removal registration first, so no capture
  // thread reaches a controller being destroyed.
  ~CaptureViewController() override;

  // ---- the screen ----
  void initView() override;
  // Ends whatever broadcast is on before the capture is torn down, so no
  // capture thread is left blocked in a write the teardown would wait for.
  void closeView() override;
  // A broadcast is on from the start press to the stop: connecting,
  // publishing, or lost and waiting to reconnect.
  bool isLive() const override { return state_ == ScreenState::Broadcasting; }
  // Quitting: stopStream when a broadcast is on. Returns at once.
  void stopBroadcast() override;
  void setChannles(const QStringList& channels, const QString& host, const QStringList& streams,
                   const QStringList& instances, const QStringList& chats,
                   const QString& serverType) override;
  // The screen's alert: message "ORBELLE 1.4", the text as informative text.
  void showAlert(const QString& text);
  // The screen's own state (see CaptureScreenState.h). UI thread.
  ScreenState screenState() const { return state_; }

  // The waits the screen makes. Tests shorten them; set before initView.
  struct Timings {
    // From initView to the opening of the saved sources.
    std::chrono::milliseconds beginPreview{100};
    // How long the sound device is given to settle before the camera joins
    // the session. The UI thread keeps running meanwhile.
    std::chrono::milliseconds devicePause{2000};
    // How long after the camera joins its sizes are read.
    std::chrono::milliseconds importVideoSizes{500};
  };
  const Timings& timings() const { return timings_; }
  void setTimings(const Timings& timings);

  // ---- devices and preview ----
  void enableVideoSources(bool enable);
  void enableAudioSources(bool enable);
  // Refill the device list of the kind; false (after the alert) when none is attached.
  bool CheckVideoDevices();
  bool checkAudioDevices();
  // Start-up: opens the saved sources. Scheduled 0.1 s after initView.
  void beginPreview2();
  // Tears the preview down and builds a new one; the new session starts
  // running once it is built (after the devices' pause, see createPreviewStuff).
  void beginPreview4();
  // Builds the session: audio input and output, then, after a pause that
  // lets the sound device settle (the UI thread is not held meanwhile),
  // video input, preview and output. `whenBuilt` runs after the video step.
  // A teardown or rebuild before then cancels the rest.
  void createPreviewStuff(std::function<void()> whenBuilt = {});
  void destroyPreviewStuff();
  // The device-removal handler. UI thread (the observer posts it there).
  void disconnectDevices();

  // ---- picture size, frame rate and bit rates ----
  // Reads the opened camera's sizes and refills the picture size list.
  void importVideoSizes();
  // The same for a camera offering these sizes (the last is its own size).
  void importVideoSizes(const std::vector<CaptureFormatDescription>& formatDescriptions);
  // Refills the picture size list from a table of "W x H" entries, keeping
  // those the camera can give, and applies the selected size.
  void selectList(const QStringList& sizes);
  void changeSize(int64_t width, int64_t height);
  void videoFpsChange();

  // ---- broadcast ----
  // UI thread. Starts a broadcast on the selected channel from the open
  // devices: the controls lock and the busy indicator turns at once (with a
  // recording, once its folder has answered, off this thread), the
  // connection opens on the broadcast's worker. Refused (with the alert)
  // while the preview is still being built. After a loss the channel's
  // publication connects again on its own thread, begun by a captured
  // frame once the spacing allows; a session that failed is rebuilt on the
  // broadcast's worker.
  void startStream();
  // UI thread. Ends the broadcast (a connecting attempt and a pending retry
  // too) and returns the controls to idle at once; the session's drain
  // finishes on the broadcast's worker.
  void stopStream();
  // UI thread. A start asked by another program or the schedule: the Start
  // button's, but what the window would refuse is answered in `refusal`
  // (empty when the start is under way) rather than shown in an alert.
  void startStreamFrom(QString* refusal);
  // The broadcast of this screen (its session, state and retry clock).
  const Broadcast& broadcastControl() const { return *broadcast; }

  // The newest encoder settings sheet, while it is open.
  EncoderWindowController* encoderWindowController() const { return encoderWindowController_; }
  void setEncoderWindowController(EncoderWindowController* controller);

  // ---- status line ----
  // UI thread, once a second from the start press to the stop: "Connecting…"
  // until the first bytes go out; then the time live, the picture size and
  // frame rate sent, the outgoing rate and pictures per second over the last
  // two seconds; the dropped pictures by cause and the sound buffers the
  // capture dropped, the reconnections. While reconnecting, the wait for the
  // next attempt instead of the rates, which are measured afresh once the
  // broadcast is back. With a recording, a third line: its size so far, or
  // why it stopped.
  void updateStatusLine();
  // The line for a health snapshot and the rate and pictures per second
  // measured over the last seconds (none until two readings were taken), as
  // rich text in two lines, three with a recording (the LIVE mark is red,
  // the rest in the palette's).
  // With `channel`, the line begins with the channel's name, as each
  // destination's does; with `cannotKeepUp`, a line says the computer drops
  // pictures for lack of time, and what to do about it: a smaller picture
  // when `sizeCanBeChosen` (the list's size is sent), else a lower frame
  // rate.
  static QString statusLineText(const Broadcast::Health& health,
                                std::optional<double> kbitPerSecond,
                                std::optional<double> picturesPerSecond,
                                const QString& channel = {}, bool cannotKeepUp = false,
                                bool sizeCanBeChosen = true);
  // A size list's "W x H" as two numbers; a title without them gives 0.
  static std::pair<int64_t, int64_t> splitSize(const QString& title);
  // The reading of the status line's clock: whether the line says the
  // computer cannot keep up (see KeepUpPolicy). UI thread.
  bool cannotKeepUp(const Broadcast::Health& health);
  // The rule, replaceable by one on a hand-moved clock. UI thread.
  KeepUpPolicy& keepUpPolicy() { return keepUp_; }
  // The interruption panel's second line: why the publication was lost, or
  // why its last attempt failed ("Attempt 3: 127.0.0.1:1935 refused the
  // connection: ..."), plain text through printableText(); empty when
  // nothing is known yet.
  static QString disconnectReasonText(const Broadcast::Health& health);

  // ---- recording ----
  // UI thread. The folder the recording goes to (the setting, or the
  // desktop's videos folder when it is empty), as the label shows it when
  // no broadcast is on; during one it shows the file of the recording.
  QString shownRecordingFolder() const;
  const QString& recordingFilePath() const { return recordingFile; }
  // A folder chosen: kept in the settings and shown. The folder dialog's
  // answer, and the way tests choose one without it.
  void setRecordingFolder(const QString& folder);
  // A folder chosen with "Folder…": checked first (made, a file written and
  // removed in it) off the UI thread; kept only when it can take the
  // recordings, else an alert says why and the folder stays as it was.
  void chooseRecordingFolder(const QString& folder);
  // How many of those checks have not answered yet. UI thread.
  int recordingFolderChecks() const { return folderChecks_; }

  // ---- extra destinations ----
  // The "Destinations…" sheet while it is open.
  DestinationsSheet* destinationsSheet() const { return destinationsSheet_; }
  // A destination's status line: "NAME: connecting…", "NAME: live, 2480
  // kbit/s" (the rate once measured), "NAME: reconnecting in N s" (or "now"),
  // "NAME: refused — REASON". Plain text, the name and the server's reason
  // through printableText().
  static QString destinationLineText(const Broadcast::Health::Destination& destination,
                                     std::optional<double> kbitPerSecond);
  // A line's text into its label (cut to its width), its tooltip (whole,
  // escaped) and its accessible description (whole).
  static void showDestinationLine(QLabel* label, const QString& text);

  // ---- level meter ----
  void createAudioLevels();
  void updateAudioLevels();
  void setSignal(int64_t litCount);

 public slots:
  // The controls' actions.
  void onSendVideo();
  void onSendAudio();
  void onVideoDeviceChange();
  void onAudioDeviceChange();
  void onVideoResChange();
  void onVideoFpsChange();
  void onVideoBitrateChange();
  void onAudioBitrateChange();
  void onChannelsChange();
  void launchChat_btnClick();
  void logout_btnClick();
  void onEncSettingsClick();
  void startBroadcast_btnClick();
  void stopBroadcast_btnClick();
  void onVolumeChange();
  void onRecordChange();
  // Opens the folder dialog, window-modal without holding the caller.
  void recordFolder_btnClick();
  // Opens the folder of the recording just saved (else the recordings
  // folder) in the desktop's file manager.
  void openRecordingFolder();
  // After a stop: "Saved NAME (4.8 MB)", and why it stopped early when it
  // did, once the recording's file is closed.
  static QString savedRecordingText(const QString& fileName, uint64_t bytes,
                                    const QString& stoppedBecause);
  // Opens the destinations' sheet, window-modal without holding the caller;
  // its OK keeps the list in the settings and the keys in the keyring.
  void destinations_btnClick();

 protected:
  // The interruption panel's reason, wrapped, the panel as tall as it needs
  // (up to four lines). UI thread, with the status line.
  void showInterruptionReason(const QString& text);
  // The status line's text (statusLineText's) into its label, with the
  // whole of it, reasons uncut, in its tooltip and accessible description.
  void showStatusLine(const QString& text, const Broadcast::Health& health);

  // The capture outputs' delegate operations: once per picture and once per
  // sound buffer, on the capture layer's streaming threads, after the
  // output's sink has given the frame to the broadcast. They do the screen's
  // part only (the first-frame notice, the meter's update), never touch
  // widgets, and post what they cause on screen to the UI thread.
  virtual void captureOutput(CaptureDecompressedVideoOutput& output, PixelBuffer& videoFrame,
                             const SampleBuffer& sampleBuffer, CaptureConnection& connection);
  virtual void captureOutput(CaptureDecompressedAudioOutput& output,
                             const SampleBuffer& sampleBuffer, CaptureConnection& connection);

  // A display name to its device; of two with one name the one listed last.
  using DeviceDictionaryMap = std::map<QString, std::shared_ptr<CaptureDevice>>;

  std::unique_ptr<Ui::CaptureViewController> ui;
  AppDelegate* myAppDelegate = nullptr;

  // Devices and preview. UI thread only.
  std::optional<DeviceDictionaryMap> videoDeviceDictionary, audioDeviceDictionary;
  std::optional<DeviceDictionaryMap> DeviceDictionary;
  std::shared_ptr<CaptureSession> captureSession;
  std::shared_ptr<CaptureDeviceInput> inputdeviceVideo, inputdeviceAudio;
  std::shared_ptr<CaptureDecompressedVideoOutput> outputVideo;
  std::shared_ptr<CaptureDecompressedAudioOutput> outputAudio;
  std::shared_ptr<CaptureDevice> videoDevice, audioDevice;
  int64_t selectedVideoIndex = 0, selectedAudioIndex = 0;
  bool isDeviceDisconnected = false;
  ObserverRegistration deviceWasDisconnectedObserver;

  // Picture size, frame rate and bit rates. UI thread only.
  float maxWidth = 0, maxHeight = 0;
  int64_t selectedVideoSizeIndex = 0, pWidth = 0, pHeight = 0;
  int64_t selectedFpsIndex = 0, pFps = 0;
  int64_t selectedVideoBitrate = 0, videoBitrate = 0;
  int64_t selectedAudioBitrate = 0, audioBitrate = 0;

  // The screen and the sign-in's results. UI thread only.
  int64_t selectedChannelIndex = 0;
  QString streamHost, serverType;
  QStringList streamNames, streamInstances, launchChats;

  // The broadcast: its session, state and retry spacing (guarded there).
  std::unique_ptr<Broadcast> broadcast;

  // The level meter's 152 views. UI thread only.
  AudioLevelMeter meter;

  QPointer<EncoderWindowController> encoderWindowController_;
  // The recording folder's dialog while it is open (it deletes itself).
  QPointer<QFileDialog> recordFolderDialog;
  // The file the broadcast's recording goes to; empty without one. Set at
  // the start, shown while the controls are locked. UI thread only.
  QString recordingFile;

 private:
  // The video half of createPreviewStuff, after the pause.
  void addVideoToPreview();
  // Makes the broadcast the sink of a new output, so its frames go there
  // straight from the capture thread. UI thread.
  void attachBroadcast(CaptureDecompressedVideoOutput& output);
  void attachBroadcast(CaptureDecompressedAudioOutput& output);
  // Takes the broadcast off the preview's outputs. UI thread. Waits for a
  // frame call under way (none of which waits for the UI thread: the
  // broadcast posts its events), so the broadcast may go once it returns.
  void detachBroadcast();
  // Stops the progress indicator once the first picture (or, without video,
  // sound buffer) of the preview `generation` has come. Any thread.
  void previewDelivered(uint64_t generation);
  // Whether the current preview's first picture (or sound buffer) is still
  // awaited. Any thread.
  bool awaitingFirstPicture() const;
  // Moves the screen's state by `event` and shows the result (the controls
  // lock on entering Broadcasting and come back on leaving it); false, and
  // nothing changed, when the event cannot happen in the current state.
  bool enter(ScreenEvent event);
  // Derives from the screen's state and the broadcast's what may change
  // without an event of the screen: Start's availability, the busy
  // indicator and the disconnect panel. UI thread.
  void showState();
  // Shows and turns the progress indicator while a preview starts or a first
  // start connects, and stops and hides it otherwise. UI thread.
  void updateBusyIndicator();
  // A kind's device list filled from the devices present, keeping the
  // selected position; false (and nothing changed) when there are none.
  bool fillDeviceList(CaptureMediaType kind);
  // A kind's checkbox changed: the preview is rebuilt with or without it.
  void onSendSource(CaptureMediaType kind);
  // A list's position into its member and its setting; false when it did not
  // move (a choice of the item already selected).
  bool takeListPosition(QComboBox* list, int64_t& selected, const Setting& setting);
  // A removal of a device the session does not use: the lists lose it.
  void removeDetachedFromLists();
  // initView's loading of the list positions from the settings.
  void loadFormatPositions();
  void loadAudioBitratePosition();
  // Selects a saved position in a list of fixed items; a position outside
  // the list selects the list's default item instead. Answers the position.
  static int64_t selectSavedPosition(QComboBox* list, int64_t saved, int fallback);
  // initView's reading of the recording box and folder from the settings.
  void loadRecordingChoices();
  // The sound codec the channel and the recording get, under the sound
  // controls: the encoder sheet chooses it, the channel's service takes what
  // it is set to, and the destinations have their own (AAC-LC by default).
  void showSoundCodec();
  // While live, the size the camera sends in place of the size list when
  // the two differ: the list then applies to the preview only.
  void showSentSize(bool live);
  void showRecordingFolder();
  // At a start with the box ticked: makes the folder, checks it can be
  // written and names the file in the plan; false (after the alert) when
  // the recording cannot be kept, and nothing is started then. The folder's
  // disk may hang: the first call of a start hands that to a thread of its
  // own and answers false; its answer makes the start again (or the alert,
  // the same as when the folder refused, when the disk did not answer
  // within kDiskCallWait).
  bool planRecording(Broadcast::Plan& plan);
  // The folder's check's answer, for the start it was made for: the folder
  // and the file chosen in it. UI thread.
  std::optional<std::pair<QString, QString>> checkedRecording_;
  bool checkingRecording_ = false;  // a check is under way
  void recordingFolderChecked(const QString& folder, const QString& problem);
  int folderChecks_ = 0;
  // At a start: the destinations that are on, with their keys, into the
  // plan, and a status line for each; false (after the alert) when one's
  // address is not an rtmp[s] one or its key is not at hand, and nothing is
  // started then.
  bool planDestinations(Broadcast::Plan& plan);
  // One destination that is on, as the broadcast takes it, with its key
  // from `keys`; the alert's text when it cannot be used (empty: none).
  QString destinationPlanOf(const DestinationEntry& entry, const std::map<QString, QString>& keys,
                            PublicationPlan* plan) const;
  // At the sheet's OK while a broadcast runs: each destination switched on
  // or added starts, each switched off or removed stops, each corrected is
  // replaced, alone and from the next key frame; the channel, the
  // recording and the others are untouched. The lines follow.
  void changeDestinationsLive(const std::vector<DestinationEntry>& entries,
                              const std::map<QString, QString>& keys);
  // A status line for each destination the broadcast publishes to
  // (liveDestinations_), then one for each of `off`.
  void showDestinationLines(const QStringList& off);
  // What the sheet's "Test" checks besides the destinations: the channel
  // chosen now, unless it (or a destination) publishes at this moment.
  DestinationsSheet::TestSetup testSetup() const;
  // At a start: when a destination that is on lacks its key because the
  // keyring did not answer the last read (locked, its prompt dismissed),
  // asks the keyring again off the UI thread and answers true; the start
  // then goes on once it answered, whatever it gave.
  bool askKeysAgain();
  bool keysAskedAgain_ = false;  // the start under way follows a second read
  // The destinations' lines from a health snapshot; hidden when there is
  // no broadcast or no destination. UI thread, with the status line.
  void updateDestinationLines(const Broadcast::Health& health);
  void hideDestinationLines();
  // Locks the controls for a broadcast, or gives them back. UI thread, from
  // enter() as the screen enters or leaves Broadcasting.
  void lockControls(bool locked);
  // The broadcast's events, carried to the UI thread; those of an attempt
  // that a stop (or a newer start) has replaced are dropped.
  void broadcastStarted(bool retry, uint64_t attempt);
  void broadcastLost(uint64_t attempt);
  void broadcastFailed(const QString& description, uint64_t attempt);

  // While startStreamFrom runs: where showAlert puts its text instead.
  QString* refusal_ = nullptr;
  // UI thread only. Changed through enter() alone.
  ScreenState state_ = ScreenState::Idle;
  Timings timings_;

  // Counts preview builds and teardowns: a delayed step of an older preview
  // (the pause, importVideoSizes, a first-frame notice) finds it changed and
  // does nothing. Written on the UI thread, read by the streaming threads.
  std::atomic<uint64_t> previewGeneration{0};
  // The preview generation whose first picture (or sound buffer) has come,
  // or which awaits none (torn down, or built without inputs). Written by
  // the streaming threads and the UI thread.
  std::atomic<uint64_t> firstPictureGeneration{0};
  // Whether the preview being built has video; read by the sound thread.
  std::atomic<bool> previewHasVideo{false};
  // The start-up call of beginPreview2; stopped by closeView.
  QTimer beginPreviewTimer;
  // The status line's clock and its two seconds of readings. UI thread.
  QTimer statusTimer;
  // After a stop, until the drain closed the recording: then its line.
  QTimer savedTimer;
  QString savedRecording;
  void showSavedRecording();
  // The line of the recording kept, from the disk's answer or the engine's
  // own figures.
  void showSavedLine(const QString& path, uint64_t bytes);
  // The broadcast's report (see BroadcastJournal) and the rate graph's
  // place. UI thread. Begun at a start with the plan's outputs; each status
  // reading is noted; a stop takes the last reading, and once the drain has
  // closed the recording the report shows and goes beside it.
  void beginReport(const Broadcast::Plan& plan);
  void noteForReport(const Broadcast::Health& health);
  void endReport();
  void showReport();
  // The graph takes the height left below the status lines, the
  // destinations' lines in use or the report, down to the recording's box.
  void placeRateGraph();
  BroadcastJournal journal_;
  QTimer reportTimer;
  int boxHeight_ = 0;  // the destinations' box's height in the layout
  HealthWindow statusWindow;
  int statusReadings = 0;  // taken into statusWindow since it was reset
  QString statusChannel;   // the channel's name, as it was at the start
  // Whether the line says the computer cannot keep up, from the pictures
  // dropped for lack of time; and whether this broadcast sends the list's
  // picture size (the remedy follows it).
  KeepUpPolicy keepUp_;
  bool sendsChosenSize_ = false;
  // The destinations' sheet, their lines and the rate of each. UI thread.
  QPointer<DestinationsSheet> destinationsSheet_;
  struct DestinationLine {
    QString id;
    QString name;
    QLabel* label;
    QPushButton* reconnect;
    HealthWindow window;
    int readings = 0;
  };
  std::vector<DestinationLine> destinationLines;
  std::vector<QLabel*> offDestinationLines;  // "NAME: off", after the others
  // What the broadcast publishes to besides the channel, in its order (the
  // health's), each with the settings' id: set at the start, changed by
  // changeDestinationsLive().
  struct LiveDestination {
    QString id;
    PublicationPlan plan;
  };
  std::vector<LiveDestination> liveDestinations_;
};

}  // namespace orbelle
