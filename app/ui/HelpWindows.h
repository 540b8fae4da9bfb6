#pragma once
// What the main window's Help menu opens: the user's guide (a file
// installed with the program, opened with the desktop's handler for it),
// the keyboard shortcuts and the About window (each a window of its own,
// not modal: the broadcast and the window go on while it is open), and the
// diagnostic log for a bug report, copied to the clipboard. UI thread only.

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class QAction;

namespace orbelle {

// Where the user's guide is looked for, in this order: installed with the
// program (share/doc/orbelle/user-guide.md beside its bin folder), then in
// the source tree a program run from its build folder came from.
QStringList userGuideCandidates();

// Opens the first of `candidates` that exists with the desktop's handler
// for its kind of file. When none exists, or nothing could open it, an
// alert says where the guide is looked for. True when it was opened.
bool openUserGuide(const QStringList& candidates = userGuideCandidates());

// The recent diagnostic lines (see recentLogLines) as one text for a bug
// report, every occurrence of each of `secrets` replaced by "•••" besides
// what the log itself keeps out. Secrets shorter than kLeastMaskedSecret
// characters are not looked for: they would mask ordinary words, and the
// log never holds a secret in the first place.
QString diagnosticLogText(const QStringList& secrets);
inline constexpr int kLeastMaskedSecret = 4;

// The keys the program answers to: those of `actions` that have a shortcut,
// then the screens' own (Return to sign in, Escape to cancel, ...). Not
// modal; objectName "shortcutsWindow", its table "shortcuts_table".
class ShortcutsWindow : public QDialog {
  Q_OBJECT

 public:
  ShortcutsWindow(const QList<QAction*>& actions, QWidget* parent);
  // Each row: the keys as the desktop writes them, what they do.
  static QList<QPair<QString, QString>> rows(const QList<QAction*>& actions);
};

// The program's version and those of the libraries it runs with, read from
// them at run time: FFmpeg, x264, GStreamer and Qt. Not modal; objectName
// "aboutWindow", the text in "aboutVersions_lbl".
class AboutWindow : public QDialog {
  Q_OBJECT

 public:
  explicit AboutWindow(QWidget* parent);
  // One line each: "ORBELLE 1.4.0", "FFmpeg …", "x264 core …",
  // "GStreamer …", "Qt 6.4.2".
  static QStringList versionLines();
};

}  // namespace orbelle
