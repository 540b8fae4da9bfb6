// The alert box as the application shows it, looked at without its modal
// loop: where a long address wraps, and what a copy from it gives.

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

#include <memory>

#include "app/ui/MessageBoxAlert.h"
#include "platform/Alert.h"

namespace orbelle {
namespace {

const QString kOpen = QStringLiteral("Open this address in a web browser:\n");

// The box's label whose text, without the invisible break marks, is `text`.
QLabel* labelShowing(QMessageBox& box, const QString& text) {
  for (QLabel* label : box.findChildren<QLabel*>()) {
    QString shown = label->text();
    shown.remove(QChar(0x200B)).remove(QChar(0x2060));
    if (shown == text) return label;
  }
  return nullptr;
}

// The lines the label shows, as laid out at its width, without the marks;
// one list per paragraph.
QList<QStringList> shownLines(QLabel* label) {
  label->grab();  // laid out at the label's width, as painted
  QList<QStringList> paragraphs;
  auto* document = label->findChild<QTextDocument*>();
  if (!document) return paragraphs;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    QStringList lines;
    const QTextLayout* layout = block.layout();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      lines << block.text()
                   .mid(line.textStart(), line.textLength())
                   .remove(QChar(0x200B))
                   .remove(QChar(0x2060));
    }
    paragraphs << lines;
  }
  return paragraphs;
}

class MessageBoxAlertTest : public QObject {
  Q_OBJECT

 private slots:
  void aLongAddressWrapsAfterItsSlashes_data();
  void aLongAddressWrapsAfterItsSlashes();
  void aCopyGivesTheTextAsWritten_data();
  void aCopyGivesTheTextAsWritten();
  void outsideWordsShowAsWrittenNeverAsMarkup();
};

void MessageBoxAlertTest::aLongAddressWrapsAfterItsSlashes_data() {
  QTest::addColumn<QString>("address");
  QTest::newRow("rtmps, a long host with hyphens and a port")
      << "rtmps://ingest-eu-west-2.live-video.example-streaming-service.com:443/live-app-name/"
         "channel-one/2026/12/17/weekly-stream";
  QTest::newRow("a chat page with its query")
      << "http://127.0.0.1:8480/index.php/chat/embedded-room/weekly-stream-of-the-demo-channel/"
         "page?token=d3m0&channel_id=1001";
  // Qt breaks no run of numbers and slashes; one wider than the screen would
  // have the box wrap its whole text at any character.
  QString numbers = QStringLiteral("rtmp://live.example.org:1935/live");
  for (int part = 1001; part <= 1040; ++part) numbers += u'/' + QString::number(part);
  QTest::newRow("a run of numbered parts wider than the screen") << numbers;
}

// Every line of the address but its last ends at a slash: nothing breaks
// inside a host name, at a port or a hyphen, or at whatever character the
// line happens to end; and nothing is cut off at the box's edge.
void MessageBoxAlertTest::aLongAddressWrapsAfterItsSlashes() {
  QFETCH(QString, address);
  const QString informative = kOpen + address;
  const auto box = makeAlertBox(
      {"No web browser could be started for the chat page.", informative.toStdString()}, nullptr);
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box.get()));
  QLabel* label = labelShowing(*box, informative);
  QVERIFY(label);

  const QList<QStringList> paragraphs = shownLines(label);
  QCOMPARE(paragraphs.size(), 2);
  const QStringList lines = paragraphs[1];
  QVERIFY2(lines.size() > 1, qPrintable(lines.join(" | ")));
  QCOMPARE(lines.join(QString()), address);
  for (int i = 0; i + 1 < lines.size(); ++i)
    QVERIFY2(lines[i].endsWith(u'/'), qPrintable(lines.join(" | ")));
  auto* document = label->findChild<QTextDocument*>();
  QVERIFY(document->size().width() <= label->contentsRect().width());
}

void MessageBoxAlertTest::aCopyGivesTheTextAsWritten_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("informative");
  QTest::newRow("a long address")
      << "No web browser could be started for the product page."
      << kOpen +
             "https://www.example-streaming-service.com/products/orbelle/desktop/linux/"
             "weekly-streamer/index.html";
  QTest::newRow("a long address in the message")
      << "Cannot reach rtmps://ingest-eu-west-2.live-video.example-streaming-service.com:443/"
         "live-app-name/channel-one"
      << "";
  QTest::newRow("short words only, shown as written") << "ORBELLE 1.4 Error:"
                                                      << "Please select Video or Audio Sources";
}

// The whole text selected and copied, as a user does to paste an address
// into a browser.
void MessageBoxAlertTest::aCopyGivesTheTextAsWritten() {
  QFETCH(QString, message);
  QFETCH(QString, informative);
  const auto box = makeAlertBox({message.toStdString(), informative.toStdString()}, nullptr);
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box.get()));
  for (const QString& text : {message, informative}) {
    if (text.isEmpty()) continue;
    QLabel* label = labelShowing(*box, text);
    QVERIFY(label);
    // Marked where an address is, shown as written elsewhere.
    QCOMPARE(label->text() != text, text.contains(u'/'));
    QGuiApplication::clipboard()->clear();
    label->setSelection(0, int(label->text().size()));
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
  }
}

// An alert's words may come from outside (a keyring's error, a
// destination's name): what looks like markup is shown as written, and
// holds no link to follow.
void MessageBoxAlertTest::outsideWordsShowAsWrittenNeverAsMarkup() {
  const QString name = QStringLiteral("<b>Studio</b> <a href=\"https://example.invalid/\">fix</a>");
  const QString reason = QStringLiteral("<img src=\"x\"><i>locked</i>");
  const auto box = makeAlertBox(
      {("The destination " + name + " cannot be used.").toStdString(), reason.toStdString()},
      nullptr);
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box.get()));
  for (const QString& text : {"The destination " + name + " cannot be used.", reason}) {
    QLabel* label = labelShowing(*box, text);
    QVERIFY2(label, qPrintable(text));
    QCOMPARE(label->textFormat(), Qt::PlainText);
    const QList<QStringList> paragraphs = shownLines(label);
    QString shown;
    for (const QStringList& lines : paragraphs) shown += lines.join(QString());
    QCOMPARE(shown, text);
  }
}

}  // namespace
}  // namespace orbelle

QTEST_MAIN(orbelle::MessageBoxAlertTest)
#include "MessageBoxAlertTest.moc"
