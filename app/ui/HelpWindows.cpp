/*
 * Serves the Help menu: finds and opens the user's guide, builds the masked log text for the
 * clipboard, and defines two non-modal dialogs, one listing keyboard shortcuts and one listing
 * versions. The application's delegate drives all of it: it passes in the secrets to mask and the
 * main window's actions, and keeps at most one window of each kind. Each dialog fills itself once,
 * in its constructor, from its own row or line builder, so a window already open does not follow
 * later changes.
 */
#include "app/ui/HelpWindows.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "capture/CaptureFramework.h"
#include "engine/LibraryVersions.h"
#include "platform/Alert.h"
#include "platform/Log.h"

#ifndef ORBELLE_VERSION
#error "ORBELLE_VERSION must give the program's version"
#endif
#ifndef ORBELLE_DOC_FROM_BIN
// Relative to the program's own directory, not the working directory: a program in /usr/bin looks
// in /usr/share/doc/orbelle. A build may define another path.
#define ORBELLE_DOC_FROM_BIN "../share/doc/orbelle"
#endif

namespace orbelle {

namespace {

constexpr char kGuide[] = "user-guide.md";

}  // namespace

// The order matters: openUserGuide takes the first candidate that exists and names the first one
// when none does, so the installed place comes before the source tree's.
QStringList userGuideCandidates() {
  const QDir bin(QCoreApplication::applicationDirPath());
  QStringList candidates{
      QDir::cleanPath(bin.absoluteFilePath(QStringLiteral(ORBELLE_DOC_FROM_BIN "/") + kGuide))};
#ifdef ORBELLE_SOURCE_DOCS
  candidates << QDir::cleanPath(QStringLiteral(ORBELLE_SOURCE_DOCS "/") + kGuide);
#endif
  return candidates;
}

// Returns true only if the desktop accepted the file; either failure has already been shown in an
// alert. The first existing file decides: if it cannot be opened, later candidates are not tried.
bool openUserGuide(const QStringList& candidates) {
  for (const QString& path : candidates) {
    const QFileInfo file(path);
    if (!file.isFile()) continue;
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(file.absoluteFilePath()))) return true;
    showAlert({"The user's guide could not be opened.",
               "Nothing on this desktop opens it; it is the file " +
                   QDir::toNativeSeparators(file.absoluteFilePath()).toStdString() + "."});
    return false;
  }
  // value(0) gives an empty string for an empty list, where indexing would be out of range.
  showAlert(
      {"The user's guide is not installed.",
       "It is looked for as " + QDir::toNativeSeparators(candidates.value(0)).toStdString() + "."});
  return false;
}

// Masks by plain, case-sensitive text replacement in each line. With the secrets "abcd1234" and
// "abcd", replacing the shorter first would leave "1234" readable; longest first hides the whole.
// Secrets under kLeastMaskedSecret characters are not replaced.
QString diagnosticLogText(const QStringList& secrets) {
  QStringList masked;
  for (const QString& secret : secrets)
    if (secret.size() >= kLeastMaskedSecret) masked << secret;
  // The longest first: one secret may hold another.
  std::sort(masked.begin(), masked.end(),
            [](const QString& a, const QString& b) { return a.size() > b.size(); });
  QString text;
  for (const std::string& line : recentLogLines()) {
    QString shown = QString::fromStdString(line);
    for (const QString& secret : masked)
      shown.replace(secret, QStringLiteral("\u2022\u2022\u2022"));
    // Every line gets its newline, the last too: copyDiagnosticLog counts newlines to tell the
    // user how many lines were copied.
    text += shown + QLatin1Char('\n');
  }
  return text;
}

ShortcutsWindow::ShortcutsWindow(const QList<QAction*>& actions, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("shortcutsWindow"));
  setWindowTitle(QStringLiteral("Keyboard Shortcuts"));
  setAccessibleName(QStringLiteral("Keyboard shortcuts"));
  setModal(false);
  const auto list = rows(actions);
  auto* table = new QTableWidget(static_cast<int>(list.size()), 2, this);
  table->setObjectName(QStringLiteral("shortcuts_table"));
  table->setAccessibleName(QStringLiteral("Keyboard shortcuts"));
  table->setHorizontalHeaderLabels({QStringLiteral("Keys"), QStringLiteral("What they do")});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setWordWrap(true);
  for (int i = 0; i < list.size(); ++i) {
    // The table takes ownership of the items.
    table->setItem(i, 0, new QTableWidgetItem(list[i].first));
    table->setItem(i, 1, new QTableWidgetItem(list[i].second));
  }
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setStretchLastSection(true);
  table->resizeRowsToContents();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("shortcutsClose_btn"));
  // Close has the reject role, so its click arrives as rejected. The delegate sets
  // WA_DeleteOnClose, so closing also deletes the window, and the next request builds a new one.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  auto* all = new QVBoxLayout(this);
  all->addWidget(table);
  all->addWidget(buttons);
  resize(560, 420);
}

// Actions without a shortcut are left out. The menu text loses its mnemonic marks and ellipsis, so
// "&Open…" is listed as "Open"; text() returns a copy, so the action itself keeps its label.
QList<QPair<QString, QString>> ShortcutsWindow::rows(const QList<QAction*>& actions) {
  QList<QPair<QString, QString>> out;
  for (const QAction* action : actions) {
    if (action->shortcut().isEmpty()) continue;
    out.append({action->shortcut().toString(QKeySequence::NativeText),
                action->text().remove(QLatin1Char('&')).remove(QChar(0x2026))});
  }
  // The rows from here on are written by hand, not read from actions, so they must be updated
  // whenever the keys they describe change.
  out.append({QStringLiteral("Return"),
              QStringLiteral("Sign in, in the user name or password field or on Remember me")});
  out.append({QStringLiteral("Escape"), QStringLiteral("Cancel a sign-in under way")});
  out.append({QStringLiteral("Alt + the underlined letter"),
              QStringLiteral("Go to the control it marks (User name, Password, Sign in, the "
                             "encoder settings' lists and boxes)")});
  out.append(
      {QStringLiteral("Tab, Shift+Tab"), QStringLiteral("Go to the next or the previous control")});
  out.append({QStringLiteral("Space"),
              QStringLiteral("Press the button, or tick the box, that has the focus")});
  out.append({QStringLiteral("Return, Escape in a sheet"),
              QStringLiteral("OK, Cancel (Encoder settings, Destinations)")});
  return out;
}

AboutWindow::AboutWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("aboutWindow"));
  setWindowTitle(QStringLiteral("About ORBELLE"));
  setAccessibleName(QStringLiteral("About ORBELLE"));
  setModal(false);
  const QString text = versionLines().join(QLatin1Char('\n'));
  auto* label = new QLabel(text, this);
  label->setObjectName(QStringLiteral("aboutVersions_lbl"));
  label->setAccessibleName(QStringLiteral("Versions"));
  label->setAccessibleDescription(text);
  // Keeps Qt from guessing at rich text, so the lines appear exactly as given.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // To be copied into a bug report.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("aboutClose_btn"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  auto* all = new QVBoxLayout(this);
  all->addWidget(label);
  all->addWidget(buttons);
  setMinimumWidth(520);
}

// ORBELLE_VERSION must be a string literal, since it is joined to the one before it at compile
// time. qVersion() reports the Qt library running now, which may differ from the one built
// against.
QStringList AboutWindow::versionLines() {
  return {QStringLiteral("ORBELLE " ORBELLE_VERSION), QString::fromStdString(ffmpegVersionText()),
          QString::fromStdString(x264VersionText()),
          QString::fromStdString(captureFrameworkVersionText()),
          QStringLiteral("Qt %1").arg(QLatin1String(qVersion()))};
}

}  // namespace orbelle
