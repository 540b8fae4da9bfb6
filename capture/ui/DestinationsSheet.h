#pragma once
// The "Destinations…" sheet of the capture screen: the extra places a
// broadcast goes besides the service's channel. A list of them on the left;
// the selected one's name, address, stream key (shown as dots) and on/off
// box on the right; Add, Remove, OK and Cancel. A destination that needs a
// key but came without one (the keyring did not give it) says so in its key
// field. For an srt:// address the
// key's field takes the SRT passphrase instead, and the stream id (dots
// too: listeners authenticate publishers by it) and the latency (with what it
// means) show beside it. Each secret's Show button reveals its own field,
// for the destination selected, and reads "Hide" meanwhile; another
// destination selected, or the sheet closed, every field is dots again
// (streamers share their screens). OK keeps the list only when
// every destination is complete and its address is one the broadcast can
// publish to; otherwise the sheet stays open, the first wrong one selected
// and the reason shown under the fields. An address that seems to hold the
// stream key is warned about under the fields as it is typed, but kept.
//
// The sheet edits copies: its owner reads entries() and keys() once it is
// accepted, and stores them (the keys and stream ids in the keyring, never
// in the file).
// Opened with open() (window-modal), never exec(). UI thread only.
//
// "Test" checks before going live, off the window's thread and within a
// bound: the channel and each destination as the fields have it, everything
// short of publishing (OutputCheck.h); the results, one line per output in
// words, show under the fields. One publishing now is not tested.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "app/Destinations.h"
#include "engine/OutputCheck.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QFormLayout;
class QListWidget;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace orbelle {

class DestinationsSheet : public QDialog {
  Q_OBJECT

 public:
  DestinationsSheet(const std::vector<DestinationEntry>& entries,
                    const std::map<QString, QString>& keys, QWidget* parent = nullptr);

  // The list as edited, and the key of each, by id.
  std::vector<DestinationEntry> entries() const;
  std::map<QString, QString> keys() const;
  // Why the keys the sheet was given without are not at hand, as their
  // fields say: the keyring holds none ("Not in the keyring: type the key
  // again"), it is locked ("The keyring is locked: …"), or there is no
  // keyring at all.
  enum class MissingKey { NotHeld, Locked, NoKeyring };
  void setMissingKeyReason(MissingKey why);

  // What the sheet says is wrong; empty when nothing is.
  QString problem() const;
  // What the sheet warns of in the selected destination; empty for nothing.
  QString warning() const;

  // What "Test" checks besides the destinations in the fields, given by the
  // owner when it opens the sheet.
  struct TestSetup {
    std::optional<PublicationPlan> channel;  // none: no channel to test
    QString channelName;
    bool channelLive = false;   // publishing now: not tested
    std::set<QString> liveIds;  // destinations publishing now: not tested
    CheckLimits limits;
  };
  void setTestSetup(TestSetup setup) { testSetup_ = std::move(setup); }
  // The test's results, one line per output; empty before a test ends.
  QStringList testResults() const { return testResults_; }
  bool testing() const { return testing_; }

 signals:
  // A test ended and its results are shown.
  void tested();

 public slots:
  // Checks every destination first; stays open with the reason when one is
  // wrong.
  void accept() override;
  // Closed by OK or Cancel: every secret is dots again.
  void done(int result) override;

 private:
  struct Row {
    DestinationEntry entry;
    QString key;
    bool lost = false;  // its key was not at hand when the sheet opened
    // Its stream id was not at hand, and has not been typed since: the
    // keyring keeps it.
    bool streamIdLost = false;
  };
  // Every secret's field as dots, its Show button unpressed.
  void hideSecrets();
  void add();
  void remove();
  // Shows row `index` (-1: none) in the fields.
  void showRow(int index);
  // The fields into the selected row.
  void takeFields();
  void refreshList();
  void setProblem(const QString& text);
  // The field a problem of destinationProblem() is about.
  QWidget* fieldAtFault(const DestinationEntry& entry, const QString& key) const;
  // The warning for the address in the field.
  void showWarning();
  // The fields an SRT address has, or RTMP's, for the address in the field.
  void showKind();
  // Starts the test of what the fields hold.
  void test();
  void showTestResults(const QStringList& lines);
  // Grows the sheet to what its fields need now.
  void fitTheFields();

  std::vector<Row> rows_;
  bool showing_ = false;  // the fields are being filled, not edited
  MissingKey missingKey_ = MissingKey::NotHeld;

  QListWidget* list_;
  QLineEdit* name_;
  QLineEdit* address_;
  QLineEdit* key_;
  QToolButton* showKey_;
  QLabel* keyLabel_;
  QLineEdit* streamId_;
  QToolButton* showStreamId_;
  QLabel* streamIdLabel_;
  QSpinBox* latency_;
  QLabel* latencyMeaning_;
  QFormLayout* fields_;
  QCheckBox* on_;
  QComboBox* sound_;
  QPushButton* add_;
  QPushButton* remove_;
  QLabel* problem_;
  QLabel* warning_;
  QDialogButtonBox* buttons_;
  QPushButton* test_;
  QLabel* testResults_lbl_;

  TestSetup testSetup_;
  QStringList testResults_;
  bool testing_ = false;
  // Where a test's thread hands its results: the sheet while it lives. The
  // thread holds it; the sheet's destructor lets go of it under its lock,
  // so nothing is posted to a sheet that has gone.
  struct Inbox {
    std::mutex mutex;
    QObject* receiver = nullptr;  // guarded by mutex
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

 public:
  ~DestinationsSheet() override;
};

}  // namespace orbelle
