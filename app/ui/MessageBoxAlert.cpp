#include "app/ui/MessageBoxAlert.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QThread>

#include <algorithm>
#include <vector>

#include "platform/Alert.h"

namespace orbelle {
namespace {

// A word longer than this is an address, a path or a token: it breaks only
// after its slashes. A piece between two slashes longer than kWholePiece
// keeps the breaks Qt finds in it, so that it still fits a box no wider than
// the screen allows (QMessageBox would otherwise wrap the whole text at any
// character).
constexpr qsizetype kLongWord = 40;
constexpr qsizetype kWholePiece = 80;
constexpr QChar kMayBreak(0x200B);  // ZERO WIDTH SPACE
constexpr QChar kNoBreak(0x2060);   // WORD JOINER

// Whether a line may break before word[p]: right after a run of slashes,
// unless the run opens the word or follows a scheme ("rtmps://"), which
// stays on the line of the host it names.
bool afterSlashes(const QString& word, qsizetype p) {
  if (word[p - 1] != u'/' || word[p] == u'/') return false;
  qsizetype run = p - 1;
  while (run > 0 && word[run - 1] == u'/') --run;
  return run > 0 && word[run - 1] != u':';
}

QString breakableAtSlashes(const QString& word) {
  const qsizetype n = word.size();
  std::vector<bool> qtBreaks(n, false);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, word);
  for (qsizetype p = finder.toNextBoundary(); p > 0 && p < n; p = finder.toNextBoundary())
    qtBreaks[p] = true;
  QString shown;
  shown.reserve(n * 2);
  qsizetype pieceEnd = 0;
  bool wholePiece = true;
  for (qsizetype p = 0; p < n; ++p) {
    if (p == pieceEnd) {
      pieceEnd = p + 1;
      while (pieceEnd < n && !afterSlashes(word, pieceEnd)) ++pieceEnd;
      wholePiece = pieceEnd - p <= kWholePiece;
      if (p > 0) shown += kMayBreak;
    } else if (qtBreaks[p] && wholePiece) {
      shown += kNoBreak;
    }
    shown += word[p];
  }
  return shown;
}

// `text` as the box shows it: its long words with break marks. A text that
// holds either mark itself is shown as it is, so that a copy can tell the
// marks added here from its own; so is one the label would take for markup,
// where a mark could land inside a tag.
QString shownText(const QString& text) {
  if (text.contains(kMayBreak) || text.contains(kNoBreak) || Qt::mightBeRichText(text)) return text;
  QString shown;
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = start;
    const bool space = text[start].isSpace();
    while (end < text.size() && text[end].isSpace() == space) ++end;
    const QString run = text.mid(start, end - start);
    shown += !space && run.size() > kLongWord ? breakableAtSlashes(run) : run;
    start = end;
  }
  return shown;
}

QString withoutMarks(QString text) { return text.remove(kMayBreak).remove(kNoBreak); }

// What is copied from the box (the clipboard, or the X11 selection on
// mouse-up) is the text as given: an address pasted into a browser must not
// carry the marks. Only data made in this program is read: a text control's
// copy is a plain QMimeData, while another program's clipboard comes wrapped
// in a subclass of Qt's whose reading would ask that program and wait for
// it. Replacing the copy from inside the notice of it is safe: Qt is done
// with the data it replaces by then.
void keepCopiesAsWritten(QMessageBox& box, const QStringList& shown) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  QObject::connect(
      clipboard, &QClipboard::changed, &box, [clipboard, shown](QClipboard::Mode mode) {
        const QMimeData* data = clipboard->mimeData(mode);
        if (!data || data->metaObject() != &QMimeData::staticMetaObject || !data->hasText()) return;
        const QString copied = data->text();
        if (copied == withoutMarks(copied)) return;
        if (std::none_of(shown.begin(), shown.end(),
                         [&](const QString& s) { return s.contains(copied); }))
          return;
        clipboard->setText(withoutMarks(copied), mode);
      });
}

// Every text of a box as plain text: an alert carries outside words (a
// keyring's error, a destination's name, a server's reason), which Qt would
// otherwise take for markup, links and all, whenever they looked like it.
void showAsPlainText(QMessageBox& box) {
  box.setTextFormat(Qt::PlainText);
  for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

// What an alert says (an address to open by hand, a reason to look up) can
// be selected and copied.
void setTexts(QMessageBox& box, const std::string& message, const std::string& informativeText) {
  const QString text = shownText(QString::fromStdString(message));
  const QString informative = shownText(QString::fromStdString(informativeText));
  box.setText(text);
  box.setInformativeText(informative);
  showAsPlainText(box);
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  keepCopiesAsWritten(box, {text, informative});
}

}  // namespace

std::unique_ptr<QMessageBox> makeAlertBox(const AlertRequest& request, QWidget* parent) {
  auto box =
      std::make_unique<QMessageBox>(QMessageBox::Warning, QApplication::applicationDisplayName(),
                                    QString(), QMessageBox::Ok, parent);
  setTexts(*box, request.message, request.informativeText);
  return box;
}

void installMessageBoxAlerts(QWidget* parent) {
  QPointer<QWidget> owner(parent);
  setAlertHandler([owner](const AlertRequest& request) {
    auto show = [owner, request] { makeAlertBox(request, owner.data())->exec(); };
    if (QThread::currentThread() == qApp->thread()) {
      show();
    } else {
      // Alerts belong to the UI thread. One raised elsewhere is shown there
      // without holding its thread: a capture thread that waited here could
      // hold a lock the UI thread needs.
      QMetaObject::invokeMethod(qApp, show, Qt::QueuedConnection);
    }
  });
  setQuestionHandler([owner](const QuestionRequest& request) {
    // A question is asked only where its answer can be waited for.
    if (QThread::currentThread() != qApp->thread()) return QuestionAnswer::Cancel;
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(),
                    QString::fromStdString(request.message), QMessageBox::NoButton, owner.data());
    box.setInformativeText(QString::fromStdString(request.informativeText));
    showAsPlainText(box);
    QPushButton* accept =
        box.addButton(QString::fromStdString(request.acceptText), QMessageBox::AcceptRole);
    QPushButton* cancel =
        box.addButton(QString::fromStdString(request.cancelText), QMessageBox::RejectRole);
    // Return and Escape both leave things as they are: going ahead takes a
    // deliberate choice.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == accept ? QuestionAnswer::Accept : QuestionAnswer::Cancel;
  });
}

}  // namespace orbelle
