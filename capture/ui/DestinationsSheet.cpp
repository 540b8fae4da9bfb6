/*
 * Edits a list of broadcast destinations, with one set of fields showing whichever row of rows_ is
 * current in the list. showRow() copies a row into the fields and takeFields() copies every edit
 * back, with showing_ keeping the first from setting off the second. Both end in showWarning(),
 * which through showKind() fits labels and visible rows to an SRT address or another kind.
 * accept() closes the dialog only when each row passes its check, and entries() and keys() give
 * the edited result. test() checks the outputs on another thread, whose lines come back through
 * inbox_ to showTestResults().
 */
#include "capture/ui/DestinationsSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "engine/LeftBehind.h"

namespace orbelle {

namespace {

// Returns the widget it was given, with its own type, so that creation, naming and assignment to a
// member fit in one expression.
template <typename W>
W* named(W* widget, const char* objectName, const QString& accessibleName) {
  widget->setObjectName(QLatin1String(objectName));
  widget->setAccessibleName(accessibleName);
  return widget;
}

// A Show button for a secret's field: pressed, the field shows its text
// and the button reads "Hide".
QToolButton* showButton(QWidget* parent, QLineEdit* field, const char* objectName,
                        const QString& secret) {
  auto* button =
      named(new QToolButton(parent), objectName, QStringLiteral("Show the %1").arg(secret));
  button->setText(QStringLiteral("Show"));
  button->setCheckable(true);
  // The field is the connection's context object, so the connection goes when the field does and
  // the lambda cannot run on a deleted field.
  QObject::connect(button, &QToolButton::toggled, field, [field, button](bool shown) {
    field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    button->setText(shown ? QStringLiteral("Hide") : QStringLiteral("Show"));
    QString name = button->accessibleName();
    // "Show" and "Hide" are both four letters long, so replacing the first four swaps the verb and
    // keeps the rest: "Show the stream key" becomes "Hide the stream key". An accessible name set
    // elsewhere must keep this form, as nameShown() does.
    name.replace(0, 4, shown ? QStringLiteral("Hide") : QStringLiteral("Show"));
    button->setAccessibleName(name);
  });
  return button;
}

// What the Show button of a field says it shows.
void nameShown(QToolButton* button, const QString& secret) {
  // The verb comes from the button's present state, so renaming the secret while it is shown gives
  // "Hide the passphrase" and not "Show the passphrase".
  button->setAccessibleName(
      QStringLiteral("%1 the %2")
          .arg(button->isChecked() ? QStringLiteral("Hide") : QStringLiteral("Show"), secret));
}

// The label of a destination in the list: a name of blanks only gives "(no name)", and a
// destination "Studio" that is switched off gives "Studio (off)".
QString listText(const DestinationEntry& e) {
  const QString name = e.name.trimmed().isEmpty() ? QStringLiteral("(no name)") : e.name.trimmed();
  return e.on ? name : QStringLiteral("%1 (off)").arg(name);
}

}  // namespace

DestinationsSheet::DestinationsSheet(const std::vector<DestinationEntry>& entries,
                                     const std::map<QString, QString>& keys, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("destinationsSheet"));
  setWindowTitle(QStringLiteral("Destinations"));
  setAccessibleName(QStringLiteral("Destinations"));
  for (const DestinationEntry& e : entries) {
    const auto key = keys.find(e.id);
    const QString known = key == keys.end() ? QString() : key->second;
    // The two flags mark secrets that the entry says it has but that did not arrive: a key absent
    // from the map or empty in it, and an empty stream id. showKind() turns them into the prompts
    // to type the secret again.
    rows_.push_back(
        {e, known, keepsASecret(e) && known.isEmpty(), keepsAStreamId(e) && e.streamId.isEmpty()});
  }

  list_ = named(new QListWidget(this), "destinations_list", QStringLiteral("Destinations"));
  list_->setMinimumWidth(170);
  add_ = named(new QPushButton(QStringLiteral("Add"), this), "addDestination_btn",
               QStringLiteral("Add a destination"));
  remove_ = named(new QPushButton(QStringLiteral("Remove"), this), "removeDestination_btn",
                  QStringLiteral("Remove the selected destination"));
  name_ = named(new QLineEdit(this), "destinationName_edit", QStringLiteral("Name"));
  address_ = named(new QLineEdit(this), "destinationAddress_edit", QStringLiteral("Address"));
  address_->setPlaceholderText(QStringLiteral("rtmps://host[:port]/app"));
  address_->setMinimumWidth(300);
  key_ = named(new QLineEdit(this), "destinationKey_edit", QStringLiteral("Stream key"));
  key_->setEchoMode(QLineEdit::Password);
  // The key is a secret: no completion, no drag out of the field.
  key_->setDragEnabled(false);
  keyLabel_ = new QLabel(QStringLiteral("Stream key:"), this);
  keyLabel_->setBuddy(key_);
  // Dots by default (someone may watch the screen, or share it); shown on
  // demand to check what was pasted.
  showKey_ = showButton(this, key_, "destinationShowKey_btn", QStringLiteral("stream key"));
  auto* keyRow = new QHBoxLayout;
  keyRow->setContentsMargins(0, 0, 0, 0);
  keyRow->addWidget(key_, 1);
  keyRow->addWidget(showKey_);
  // Listeners authenticate publishers by it ("publish:live:NAME:PASSWORD"):
  // a secret as the key is.
  streamId_ = named(new QLineEdit(this), "destinationStreamId_edit", QStringLiteral("Stream id"));
  streamId_->setEchoMode(QLineEdit::Password);
  streamId_->setDragEnabled(false);
  showStreamId_ =
      showButton(this, streamId_, "destinationShowStreamId_btn", QStringLiteral("stream id"));
  auto* streamIdRow = new QHBoxLayout;
  streamIdRow->setContentsMargins(0, 0, 0, 0);
  streamIdRow->addWidget(streamId_, 1);
  streamIdRow->addWidget(showStreamId_);
  latency_ = named(new QSpinBox(this), "destinationLatency_spin", QStringLiteral("Latency"));
  // A spin box clamps what it is given, so a stored latency outside this range is shown as the
  // nearest limit, and the next takeFields() writes that limit into the row.
  latency_->setRange(kSrtLatencyLeastMs, kSrtLatencyMostMs);
  latency_->setSingleStep(20);
  latency_->setSuffix(QStringLiteral(" ms"));
  latencyMeaning_ = named(new QLabel(this), "destinationLatencyMeaning_lbl",
                          QStringLiteral("What the latency means"));
  latencyMeaning_->setWordWrap(true);
  latencyMeaning_->setTextFormat(Qt::PlainText);
  latencyMeaning_->setText(QStringLiteral(
      "The delay SRT may use to send again what the link lost: the listener waits this long "
      "for each packet. Three to four times the link's round trip; more rides out a worse "
      "link and delays the picture as much."));
  latency_->setToolTip(latencyMeaning_->text());
  latency_->setAccessibleDescription(latencyMeaning_->text());
  on_ = named(new QCheckBox(QStringLiteral("Broadcast to this destination"), this),
              "destinationOn_check", QStringLiteral("Broadcast to this destination"));
  sound_ = named(new QComboBox(this), "destinationSound_popup", QStringLiteral("Sound codec"));
  // The second argument is the item's data, the value kept in the entry; the text is for display
  // only. AAC must stay at index 0, because showRow() falls back to that index for a value it does
  // not find.
  sound_->addItem(QStringLiteral("AAC-LC (YouTube, Twitch, Facebook and most platforms)"),
                  QStringLiteral("aac"));
  sound_->addItem(QStringLiteral("MP3"), QStringLiteral("mp3"));
  sound_->setToolTip(QStringLiteral(
      "The sound this destination takes. Most platforms take AAC only; the channel keeps the "
      "encoder sheet's choice. The picture is encoded once for every destination."));
  problem_ = named(new QLabel(this), "destinationProblem_lbl", QStringLiteral("Problem"));
  problem_->setWordWrap(true);
  problem_->setTextFormat(Qt::PlainText);
  problem_->setStyleSheet(QStringLiteral("color: #c00000"));
  warning_ = named(new QLabel(this), "destinationWarning_lbl", QStringLiteral("Warning"));
  warning_->setWordWrap(true);
  warning_->setTextFormat(Qt::PlainText);
  warning_->setStyleSheet(QStringLiteral("color: #8a5a00"));
  test_ = named(new QPushButton(QStringLiteral("Test"), this), "testDestinations_btn",
                QStringLiteral("Test the channel and the destinations"));
  test_->setToolTip(QStringLiteral(
      "Checks the channel and each destination without publishing: the server's name, the "
      "connection, the certificate, the RTMP connect or the SRT handshake with its passphrase. "
      "The stream key itself is read by a server only when publishing."));
  testResults_lbl_ = named(new QLabel(this), "testResults_lbl", QStringLiteral("Test results"));
  testResults_lbl_->setWordWrap(true);
  // The lines hold names typed by the user and words from the checks, so plain text keeps any
  // markup in them from being rendered.
  testResults_lbl_->setTextFormat(Qt::PlainText);
  testResults_lbl_->hide();
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  named(buttons_->button(QDialogButtonBox::Ok), "destinationsOk_btn", QStringLiteral("OK"));
  named(buttons_->button(QDialogButtonBox::Cancel), "destinationsCancel_btn",
        QStringLiteral("Cancel"));

  auto* fields = new QFormLayout;
  fields_ = fields;
  fields->addRow(QStringLiteral("Name:"), name_);
  fields->addRow(QStringLiteral("Address:"), address_);
  fields->addRow(keyLabel_, keyRow);
  streamIdLabel_ = new QLabel(QStringLiteral("Stream id:"), this);
  // The row's field is a layout, not a widget, so the form cannot pick a buddy by itself; it is
  // set by hand, as for the key's label.
  streamIdLabel_->setBuddy(streamId_);
  fields->addRow(streamIdLabel_, streamIdRow);
  fields->addRow(QStringLiteral("Latency:"), latency_);
  fields->addRow(QString(), latencyMeaning_);
  fields->addRow(QStringLiteral("Sound:"), sound_);
  fields->addRow(QString(), on_);
  auto* left = new QVBoxLayout;
  left->addWidget(list_);
  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(add_);
  listButtons->addWidget(remove_);
  left->addLayout(listButtons);
  auto* right = new QVBoxLayout;
  right->addLayout(fields);
  right->addWidget(warning_);
  right->addWidget(problem_);
  right->addWidget(testResults_lbl_);
  right->addStretch();
  auto* columns = new QHBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right, 1);
  // Given the dialog as parent, this becomes the dialog's own layout, the one fitTheFields()
  // measures.
  auto* all = new QVBoxLayout(this);
  all->addLayout(columns);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(test_);
  bottom->addWidget(buttons_, 1);
  all->addLayout(bottom);

  connect(add_, &QPushButton::clicked, this, &DestinationsSheet::add);
  connect(remove_, &QPushButton::clicked, this, &DestinationsSheet::remove);
  connect(list_, &QListWidget::currentRowChanged, this, &DestinationsSheet::showRow);
  for (QLineEdit* edit : {name_, address_, key_, streamId_})
    connect(edit, &QLineEdit::textChanged, this, &DestinationsSheet::takeFields);
  connect(latency_, &QSpinBox::valueChanged, this, &DestinationsSheet::takeFields);
  connect(on_, &QCheckBox::toggled, this, &DestinationsSheet::takeFields);
  connect(sound_, &QComboBox::currentIndexChanged, this, &DestinationsSheet::takeFields);
  connect(test_, &QPushButton::clicked, this, &DestinationsSheet::test);
  {
    // The test's thread reads receiver under this same mutex, so it is set under it too.
    std::lock_guard lock(inbox_->mutex);
    inbox_->receiver = this;
  }
  connect(buttons_, &QDialogButtonBox::accepted, this, &DestinationsSheet::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &DestinationsSheet::reject);

  refreshList();
  list_->setCurrentRow(rows_.empty() ? -1 : 0);
  // With no rows the current row was already -1, so setCurrentRow() emits nothing; this call then
  // empties and disables the fields. With rows it only repeats what the signal did.
  showRow(list_->currentRow());
  setProblem({});
}

// Works on copies: rows_ keeps the text as typed, so trimming never moves the cursor during an
// edit. One entry is made for each row, in the same order, and accept() and test() rely on this
// when they use one index for both.
std::vector<DestinationEntry> DestinationsSheet::entries() const {
  std::vector<DestinationEntry> out;
  for (const Row& r : rows_) {
    DestinationEntry e = r.entry;
    e.name = e.name.trimmed();
    e.address = e.address.trimmed();
    // The two flags are worked out afresh from the address and the secrets, since an edit may have
    // changed the address from one kind to the other.
    e.encrypted = isSrtAddress(e.address) && !r.key.isEmpty();
    // A stream id that was lost still counts as present until the user types one, so the entry
    // does not forget that it had one.
    e.hasStreamId = isSrtAddress(e.address) && (!e.streamId.isEmpty() || r.streamIdLost);
    out.push_back(std::move(e));
  }
  return out;
}

// Goes through entries() and not the rows' own entries, because only there are the flags brought
// up to date with the edited address and key. The secret is then looked up by id; an id that keeps
// a secret gets its entry even when the text is empty.
std::map<QString, QString> DestinationsSheet::keys() const {
  std::map<QString, QString> out;
  // An SRT listener without a passphrase keeps nothing in the keyring.
  for (const DestinationEntry& e : entries())
    if (keepsASecret(e))
      for (const Row& r : rows_)
        if (r.entry.id == e.id) out[e.id] = r.key;
  return out;
}

// Calls showKind() because the reason changes the prompt of the row already on screen.
void DestinationsSheet::setMissingKeyReason(MissingKey why) {
  missingKey_ = why;
  showKind();
}

QString DestinationsSheet::problem() const { return problem_->text(); }

// Expects an entry for which destinationProblem() found something. It repeats the checks one by
// one and returns the field of the first that fails; what none of them explains is put down to the
// key field.
QWidget* DestinationsSheet::fieldAtFault(const DestinationEntry& entry, const QString& key) const {
  // In the order destinationProblem() looks at them.
  if (entry.name.trimmed().isEmpty()) return name_;
  if (!addressProblem(entry.address).isEmpty()) return address_;
  if (isSrtAddress(entry.address)) {
    if (!passphraseProblem(key).isEmpty()) return key_;
    if (!streamIdProblem(entry.streamId).isEmpty()) return streamId_;
    if (!latencyProblem(entry.latencyMs).isEmpty()) return latency_;
  }
  return key_;
}

QString DestinationsSheet::warning() const { return warning_->text(); }

// Stops at the first row with a problem and leaves the dialog open with that row selected. Nothing
// typed is lost, since rows_ is not altered by the check.
void DestinationsSheet::accept() {
  takeFields();
  const std::vector<DestinationEntry> checked = entries();
  for (size_t i = 0; i < checked.size(); ++i) {
    const QString why = destinationProblem(checked[i], rows_[i].key);
    if (!why.isEmpty()) {
      // Selecting the row runs showRow(), so the fields hold the faulty destination before one of
      // them gets the focus.
      list_->setCurrentRow(static_cast<int>(i));
      setProblem(why);
      // Where the user types next: the field the sentence is about.
      fieldAtFault(checked[i], rows_[i].key)->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  setProblem({});
  QDialog::accept();
}

// QDialog sends both accept() and reject() through here, so the secrets are masked again whichever
// way the dialog closes.
void DestinationsSheet::done(int result) {
  hideSecrets();
  QDialog::done(result);
}

// Unchecking a button emits toggled, and the handler made in showButton() then masks the field and
// resets the button's text. Nothing happens for a button that is already unchecked.
void DestinationsSheet::hideSecrets() {
  showKey_->setChecked(false);
  showStreamId_->setChecked(false);
}

void DestinationsSheet::add() {
  if (static_cast<int>(rows_.size()) >= kMaxDestinations) return;
  DestinationEntry e;
  e.id = newDestinationId();
  // The number is the row count plus one, so it can repeat: with destinations 1, 2 and 3, removing
  // the first and adding one gives a second "Destination 3". The id tells them apart, not the
  // name.
  e.name = QStringLiteral("Destination %1").arg(rows_.size() + 1);
  rows_.push_back({e, {}});
  refreshList();
  // refreshList() leaves no row current, so this is a change and runs showRow(). That enables the
  // fields, which must come before the focus: a disabled field cannot take it.
  list_->setCurrentRow(static_cast<int>(rows_.size()) - 1);
  name_->setFocus();
  name_->selectAll();
}

void DestinationsSheet::remove() {
  const int i = list_->currentRow();
  if (i < 0 || i >= static_cast<int>(rows_.size())) return;
  rows_.erase(rows_.begin() + i);
  refreshList();
  // The row that moved up into the gap is selected, or the new last one: removing index 2 of three
  // rows selects min(2, 1) = 1. Removing the only row gives -1.
  list_->setCurrentRow(std::min(i, static_cast<int>(rows_.size()) - 1));
  // After the last row is gone the index stays -1 and no signal comes, so the fields are emptied
  // and disabled here.
  showRow(list_->currentRow());
  // The sentence may have been about the row just removed.
  setProblem({});
}

// Accepts an index outside the rows, such as -1 for no selection: the fields then get empty or
// default values and are disabled.
void DestinationsSheet::showRow(int index) {
  const bool valid = index >= 0 && index < static_cast<int>(rows_.size());
  // What was shown for one destination is not left shown for the next.
  hideSecrets();
  // Each setter below emits a change signal. The list already points to the new row, so without
  // this flag setting the name would run takeFields(), which would write the previous row's
  // address and key into the new row.
  showing_ = true;
  name_->setText(valid ? rows_[index].entry.name : QString());
  address_->setText(valid ? rows_[index].entry.address : QString());
  key_->setText(valid ? rows_[index].key : QString());
  streamId_->setText(valid ? rows_[index].entry.streamId : QString());
  latency_->setValue(valid ? rows_[index].entry.latencyMs : kSrtLatencyDefaultMs);
  on_->setChecked(valid && rows_[index].entry.on);
  // findData() gives -1 for a value not in the list, and max() turns that into 0, AAC. The row
  // itself keeps its old value until the next takeFields(), which accept() also calls, stores
  // "aac".
  sound_->setCurrentIndex(
      std::max(0, sound_->findData(valid ? rows_[index].entry.sound : QString())));
  showing_ = false;
  for (QWidget* w : std::initializer_list<QWidget*>{name_, address_, key_, streamId_, latency_, on_,
                                                    sound_, remove_})
    w->setEnabled(valid);
  // This and the loop above must come before showWarning(), which looks at whether the address
  // field is enabled to tell if a destination is shown.
  add_->setEnabled(static_cast<int>(rows_.size()) < kMaxDestinations);
  showWarning();
}

// Copies the fields into the current row on every edit; accept() and test() call it as well, so
// that they work on what the fields show. It does nothing while showRow() is filling the fields or
// when no row is current.
void DestinationsSheet::takeFields() {
  if (showing_) return;
  const int i = list_->currentRow();
  if (i < 0 || i >= static_cast<int>(rows_.size())) return;
  Row& r = rows_[i];
  r.entry.name = name_->text();
  r.entry.address = address_->text();
  r.key = key_->text();
  // The comparison needs the old stream id, so it comes before the assignment below. An edit to
  // another field leaves the two equal, and the id stays marked as lost.
  if (streamId_->text() != r.entry.streamId) r.streamIdLost = false;  // typed anew
  r.entry.streamId = streamId_->text();
  r.entry.latencyMs = latency_->value();
  r.entry.on = on_->isChecked();
  r.entry.sound = sound_->currentData().toString();
  if (QListWidgetItem* item = list_->item(i)) item->setText(listText(r.entry));
  showWarning();
}

void DestinationsSheet::refreshList() {
  // clear() would otherwise report a change of current row and run showRow() halfway through the
  // rebuild. The selection is lost without a signal, so a caller must set the current row
  // afterwards.
  const QSignalBlocker quiet(list_);
  list_->clear();
  for (const Row& r : rows_) list_->addItem(listText(r.entry));
  add_->setEnabled(static_cast<int>(rows_.size()) < kMaxDestinations);
}

// An empty text hides the label, so this also serves to clear the last problem.
void DestinationsSheet::setProblem(const QString& text) {
  problem_->setText(text);
  problem_->setAccessibleDescription(text);
  problem_->setVisible(!text.isEmpty());
}

// Reads the address from the field, so the labels follow each keystroke: typing an SRT address
// turns "Stream key" into "Passphrase" and brings up the stream id and latency rows. The lost
// flags come from the current row, with the index checked because there may be none.
void DestinationsSheet::showKind() {
  const bool srt = isSrtAddress(address_->text().trimmed());
  keyLabel_->setText(srt ? QStringLiteral("Passphrase:") : QStringLiteral("Stream key:"));
  key_->setAccessibleName(srt ? QStringLiteral("Passphrase") : QStringLiteral("Stream key"));
  const int i = list_->currentRow();
  const bool lost = i >= 0 && i < static_cast<int>(rows_.size()) && rows_[i].lost;
  const QString what = srt ? QStringLiteral("passphrase") : QStringLiteral("key");
  QString lostText;
  switch (missingKey_) {
    case MissingKey::NotHeld:
      lostText = QStringLiteral("Not in the keyring: type the %1 again");
      break;
    case MissingKey::Locked:
      lostText = QStringLiteral("The keyring is locked: unlock it, or type the %1 again");
      break;
    case MissingKey::NoKeyring:
      lostText = QStringLiteral("No keyring: type the %1 again (kept until ORBELLE quits)");
      break;
  }
  // Each of the three sentences holds one %1, filled here with "passphrase" or "key".
  lostText = lostText.arg(what);
  key_->setPlaceholderText(
      lost  ? lostText
      : srt ? QStringLiteral("%1 to %2 characters; empty when the listener asks for none")
                  .arg(kSrtPassphraseLeastBytes)
                  .arg(kSrtPassphraseMostBytes)
            : QString());
  key_->setToolTip(lost ? lostText : QString());
  key_->setAccessibleDescription(lost ? lostText : QString());
  nameShown(showKey_, srt ? QStringLiteral("passphrase") : QStringLiteral("stream key"));
  const bool idLost = i >= 0 && i < static_cast<int>(rows_.size()) && rows_[i].streamIdLost;
  const QString idLostText = QStringLiteral("Not in the keyring: type the stream id again");
  streamId_->setPlaceholderText(
      idLost ? idLostText : QStringLiteral("as the listener's service gives it, if any"));
  streamId_->setToolTip(idLost ? idLostText : QString());
  streamId_->setAccessibleDescription(idLost ? idLostText : QString());
  // The stream id's row is named by its label, because its field and button sit in a nested layout
  // where the form does not find them as its own. Hiding by any widget of a row hides the whole
  // row.
  for (QWidget* w : std::initializer_list<QWidget*>{streamIdLabel_, latency_, latencyMeaning_})
    fields_->setRowVisible(w, srt);
  fitTheFields();
}

// Rows shown, and a wrapped text's lines, need room the sheet did not have
// when it opened: it grows to give every line, never shrinking under the
// user's hand.
void DestinationsSheet::fitTheFields() {
  QLayout* all = layout();
  if (!all) return;
  // Brings the layout up to date with the rows just shown or hidden; the sizes asked for below
  // could otherwise be the old ones.
  all->activate();
  // Wrapped labels need more height the narrower they are, so the height is asked for at the
  // present width, which is kept.
  const int need =
      all->hasHeightForWidth() ? all->totalHeightForWidth(width()) : all->totalSizeHint().height();
  if (height() < need) resize(width(), need);
}

void DestinationsSheet::showWarning() {
  showKind();
  const QString text =
      address_->isEnabled() ? addressWarning(address_->text().trimmed()) : QString();
  warning_->setText(text);
  warning_->setAccessibleDescription(text);
  warning_->setVisible(!text.isEmpty());
}

// After this lock is released the test's thread finds no receiver and drops its result. A result
// queued earlier is discarded by Qt when the object is destroyed, so it never reaches a dead
// sheet.
DestinationsSheet::~DestinationsSheet() {
  std::lock_guard lock(inbox_->mutex);
  inbox_->receiver = nullptr;
}

// Builds one item for each line of the answer, checks only those with a plan, and returns at once.
// testing_ stays set until showTestResults() runs, so a second test cannot start meanwhile.
void DestinationsSheet::test() {
  if (testing_) return;
  takeFields();
  // What each line is about, in the order the check answers; a line
  // already said (not tested) has no plan.
  struct Item {
    QString label;
    std::optional<PublicationPlan> plan;
    QString said;
  };
  std::vector<Item> items;
  const QString channel =
      testSetup_.channelName.isEmpty() ? QStringLiteral("The channel") : testSetup_.channelName;
  if (testSetup_.channel) {
    if (testSetup_.channelLive)
      items.push_back({channel, std::nullopt, QStringLiteral("live now: not tested")});
    else
      items.push_back({channel, testSetup_.channel, {}});
  }
  const std::vector<DestinationEntry> all = entries();
  for (size_t i = 0; i < all.size(); ++i) {
    const DestinationEntry& e = all[i];
    const QString label = e.name.isEmpty() ? QStringLiteral("(no name)") : e.name;
    // Looked at before the entry's problems, so a destination that is live is reported as live
    // even if its edited fields would not pass.
    if (testSetup_.liveIds.count(e.id)) {
      items.push_back({label, std::nullopt, QStringLiteral("live now: not tested")});
      continue;
    }
    if (const QString why = destinationProblem(e, rows_[i].key); !why.isEmpty()) {
      items.push_back({label, std::nullopt, QStringLiteral("not tested: %1").arg(why)});
      continue;
    }
    PublicationPlan p;
    p.name = e.name.toStdString();
    p.address = publishableAddress(e.address).toStdString();
    if (keepsASecret(e)) p.streamKey = rows_[i].key.toStdString();
    if (isSrtAddress(e.address)) {
      p.streamId = e.streamId.toStdString();
      p.latencyMs = e.latencyMs;
    }
    items.push_back({label, p, {}});
  }
  std::vector<PublicationPlan> plans;
  // Only items with a plan go to the check, in item order. The thread relies on that order to
  // match the answers to the labels again.
  for (const Item& item : items)
    if (item.plan) plans.push_back(*item.plan);
  testing_ = true;
  test_->setEnabled(false);
  test_->setText(QStringLiteral("Testing\u2026"));
  testResults_.clear();
  testResults_lbl_->setText(QStringLiteral("Testing\u2026"));
  testResults_lbl_->setAccessibleDescription(testResults_lbl_->text());
  testResults_lbl_->show();
  QStringList labels, said;
  for (const Item& item : items) {
    labels << item.label;
    said << item.said;
  }
  // Off the window's thread: a name lookup or a server that does not
  // answer holds only the test's thread, which the window never waits on.
  const bool started = leftBehind::startThread([inbox = inbox_, plans, limits = testSetup_.limits,
                                                labels, said] {
    // Runs before the mutex is taken: the destructor waits for that mutex, so holding it here
    // would make closing the window wait for the network.
    const std::vector<OutputCheck> checks = checkOutputs(plans, limits);
    QStringList lines;
    size_t next = 0;
    for (qsizetype i = 0; i < labels.size(); ++i) {
      QString words = said[i];
      // Empty words mark an item that was checked, so it takes the next answer. With a live
      // channel, a good A, a faulty B and a good C, there are two answers: A takes checks[0] and C
      // takes checks[1], while the other two keep their own words. A planless item must therefore
      // never have empty words.
      if (words.isEmpty() && next < checks.size())
        words = QString::fromStdString(checks[next++].summary());
      lines << QStringLiteral("%1: %2").arg(labels[i], words);
    }
    std::lock_guard lock(inbox->mutex);
    // The mutex is held from this test until the call is queued, so the sheet cannot be destroyed
    // in between. The queued call then runs on the sheet's own thread, where widgets may be
    // touched.
    if (QObject* sheet = inbox->receiver)
      QMetaObject::invokeMethod(
          sheet, [sheet, lines] { static_cast<DestinationsSheet*>(sheet)->showTestResults(lines); },
          Qt::QueuedConnection);
  });
  // No thread will report back, so the result is shown directly; this also clears testing_ and
  // gives the button back.
  if (!started)
    showTestResults({QStringLiteral(
        "The test could not start: no thread could be made (the system's limit on threads).")});
}

// Ends a test, whether it ran or failed to start. No lines means there was neither a channel nor a
// destination to look at.
void DestinationsSheet::showTestResults(const QStringList& lines) {
  testing_ = false;
  test_->setEnabled(true);
  test_->setText(QStringLiteral("Test"));
  testResults_ = lines;
  const QString text = lines.isEmpty() ? QStringLiteral("Nothing to test.") : lines.join('\n');
  testResults_lbl_->setText(text);
  testResults_lbl_->setAccessibleDescription(text);
  testResults_lbl_->show();
  // Emitted last, so whoever listens finds the results stored and the sheet ready for another
  // test.
  emit tested();
}

}  // namespace orbelle
