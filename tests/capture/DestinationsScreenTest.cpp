// The capture screen's extra destinations: the sheet that edits them (the
// list into the settings file, the keys into a real Secret Service on a
// private bus, never into the file), a broadcast that reaches a second
// nginx-rtmp beside the channel's, and the status line of each destination.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>
#include <algorithm>

#include "app/Destinations.h"
#include "app/HeldKeyring.h"
#include "capture/CaptureScreenSupport.h"
#include "capture/ui/DestinationsSheet.h"
#include "capture/ui/RateGraph.h"
#include "platform/SecretStore.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SrtListener.h"
#include "support/TlsRelay.h"

using namespace orbelle;
using namespace orbelle::test;

Q_DECLARE_METATYPE(orbelle::Broadcast::Health::Destination)

namespace {

constexpr std::chrono::seconds kSettle{60};

template <typename T>
T* control(QWidget* screen, const char* name) {
  auto* c = screen->findChild<T*>(name);
  if (!c) qFatal("no control %s", name);
  return c;
}

QByteArray bytesOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void typeInto(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

}  // namespace

class DestinationsScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(SecretStore::clear().status == SecretStatus::Ok, "no keyring to test against");
  }

  // Add, a refused address and a missing key said in the sheet, OK: the
  // list in the file, the key in the keyring and in memory, never in the
  // file. A new store reads both back; Remove takes the key out of the
  // keyring.
  void sheetEditsRoundTripToSettingsAndKeyring() {
    LogCapture log;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    auto screen = env.openScreen();
    auto* button = control<QPushButton>(screen.get(), "destinations_btn");
    QCOMPARE(button->accessibleName(), QStringLiteral("Destinations"));
    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<DestinationsSheet> sheet = screen->destinationsSheet();
    QVERIFY(sheet && sheet->isVisible());
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    screen->destinations_btnClick();  // a second click opens no second sheet
    QCOMPARE(screen->findChildren<DestinationsSheet*>().size(), 1);
    for (const char* name : {"destinations_list", "addDestination_btn", "removeDestination_btn",
                             "destinationName_edit", "destinationAddress_edit",
                             "destinationKey_edit", "destinationOn_check", "destinationSound_popup",
                             "destinationsOk_btn", "destinationsCancel_btn"}) {
      QVERIFY2(!control<QWidget>(sheet, name)->accessibleName().isEmpty(), name);
    }
    auto* key = control<QLineEdit>(sheet, "destinationKey_edit");
    QCOMPARE(key->echoMode(), QLineEdit::Password);
    // Shown on demand, dots again after.
    auto* showKey = control<QToolButton>(sheet, "destinationShowKey_btn");
    QVERIFY(!showKey->accessibleName().isEmpty());
    showKey->click();
    QCOMPARE(key->echoMode(), QLineEdit::Normal);
    showKey->click();
    QCOMPARE(key->echoMode(), QLineEdit::Password);
    auto* ok = control<QPushButton>(sheet, "destinationsOk_btn");
    auto* problem = control<QLabel>(sheet, "destinationProblem_lbl");

    QTest::mouseClick(control<QPushButton>(sheet, "addDestination_btn"), Qt::LeftButton);
    typeInto(control<QLineEdit>(sheet, "destinationName_edit"), "Backup");
    typeInto(control<QLineEdit>(sheet, "destinationAddress_edit"), "http://127.0.0.1/live");
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(sheet->isVisible());
    QVERIFY2(problem->isVisible() &&
                 problem->text().startsWith("Backup: Only rtmp://, rtmps:// and srt://"),
             qPrintable(problem->text()));
    QCOMPARE(problem->accessibleDescription(), problem->text());
    // The field at fault takes the focus, so the user types the fix there.
    QCOMPARE(sheet->focusWidget(), control<QWidget>(sheet, "destinationAddress_edit"));
    typeInto(control<QLineEdit>(sheet, "destinationAddress_edit"), "rtmps://127.0.0.1:1936/live");
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(sheet->isVisible());
    QCOMPARE(sheet->focusWidget(), static_cast<QWidget*>(key));
    QCOMPARE(problem->text(), QStringLiteral("Backup: the stream key is empty."));
    typeInto(key, "sk-zorkmid-1");
    QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_VERIFY(!sheet);  // accepted, and gone
    QVERIFY(env.alerts.isEmpty());

    const std::vector<DestinationEntry> kept = parseDestinations(*settings.destinations());
    QCOMPARE(kept.size(), size_t{1});
    QCOMPARE(kept[0].name, QStringLiteral("Backup"));
    QCOMPARE(kept[0].address, QStringLiteral("rtmps://127.0.0.1:1936/live"));
    QVERIFY(kept[0].on);
    QCOMPARE(kept[0].sound, QStringLiteral("aac"));  // what the big platforms take
    const QString id = kept[0].id;
    QCOMPARE(settings.streamKeys().at(id), QStringLiteral("sk-zorkmid-1"));
    QCOMPARE(QString::fromStdString(SecretStore::lookupStreamKey(id.toStdString()).password),
             QStringLiteral("sk-zorkmid-1"));

    settings.writeXmlSettings();
    const QByteArray file = bytesOf(settings.location().userFile);
    QVERIFY2(file.contains("Backup") && file.contains("<key>destinations</key>"), file.constData());
    QVERIFY2(!file.contains("zorkmid"), file.constData());
    SettingsStore again(settings.location());
    again.readXmlSettings();
    QCOMPARE(again.streamKeys().at(id), QStringLiteral("sk-zorkmid-1"));

    // Reopened: the key is back in its field; renamed and turned off, the
    // key stays under the same id; Cancel keeps nothing.
    QTest::mouseClick(button, Qt::LeftButton);
    sheet = screen->destinationsSheet();
    QVERIFY(sheet);
    QCOMPARE(control<QLineEdit>(sheet, "destinationKey_edit")->text(),
             QStringLiteral("sk-zorkmid-1"));
    typeInto(control<QLineEdit>(sheet, "destinationName_edit"), "Renamed");
    control<QCheckBox>(sheet, "destinationOn_check")->setChecked(false);
    QCOMPARE(control<QListWidget>(sheet, "destinations_list")->item(0)->text(),
             QStringLiteral("Renamed (off)"));
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsCancel_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    QCOMPARE(parseDestinations(*settings.destinations()).at(0).name, QStringLiteral("Backup"));
    QTest::mouseClick(button, Qt::LeftButton);
    sheet = screen->destinationsSheet();
    typeInto(control<QLineEdit>(sheet, "destinationName_edit"), "Renamed");
    control<QCheckBox>(sheet, "destinationOn_check")->setChecked(false);
    auto* sound = control<QComboBox>(sheet, "destinationSound_popup");
    sound->setCurrentIndex(sound->findData(QStringLiteral("mp3")));
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsOk_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    const std::vector<DestinationEntry> renamed = parseDestinations(*settings.destinations());
    QCOMPARE(renamed.at(0).sound, QStringLiteral("mp3"));
    QCOMPARE(renamed.at(0).id, id);
    QCOMPARE(renamed.at(0).name, QStringLiteral("Renamed"));
    QVERIFY(!renamed.at(0).on);
    QCOMPARE(QString::fromStdString(SecretStore::lookupStreamKey(id.toStdString()).password),
             QStringLiteral("sk-zorkmid-1"));

    // Removed: the key leaves the keyring.
    QTest::mouseClick(button, Qt::LeftButton);
    sheet = screen->destinationsSheet();
    QTest::mouseClick(control<QPushButton>(sheet, "removeDestination_btn"), Qt::LeftButton);
    QVERIFY(!control<QLineEdit>(sheet, "destinationKey_edit")->isEnabled());
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsOk_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    QCOMPARE(*settings.destinations(), QStringLiteral("[]"));
    QCOMPARE(SecretStore::lookupStreamKey(id.toStdString()).status, SecretStatus::NotFound);
    settings.writeXmlSettings();
    for (const std::string& line : log.lines())
      QVERIFY2(line.find("zorkmid") == std::string::npos, line.c_str());
  }

  // An srt:// address turns the key's field into the passphrase's and shows
  // the stream id (as dots, with its own Show button) and the latency, with
  // what the latency means; the passphrase is checked as libsrt takes it,
  // and it and the stream id are kept in the keyring, the latency in the
  // list, and nothing secret in the file.
  void anSrtListenerTakesAPassphraseAStreamIdAndALatency() {
    LogCapture log;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    auto screen = env.openScreen();
    auto* button = control<QPushButton>(screen.get(), "destinations_btn");
    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<DestinationsSheet> sheet = screen->destinationsSheet();
    QVERIFY(sheet);
    QTest::mouseClick(control<QPushButton>(sheet, "addDestination_btn"), Qt::LeftButton);
    auto* address = control<QLineEdit>(sheet, "destinationAddress_edit");
    auto* key = control<QLineEdit>(sheet, "destinationKey_edit");
    auto* streamId = control<QLineEdit>(sheet, "destinationStreamId_edit");
    auto* latency = control<QSpinBox>(sheet, "destinationLatency_spin");
    auto* meaning = control<QLabel>(sheet, "destinationLatencyMeaning_lbl");
    QVERIFY(!streamId->isVisible() && !latency->isVisible());
    QCOMPARE(key->accessibleName(), QStringLiteral("Stream key"));
    typeInto(control<QLineEdit>(sheet, "destinationName_edit"), "Venue");
    typeInto(address, "srt://127.0.0.1:9000");
    QVERIFY(streamId->isVisible() && latency->isVisible() && meaning->isVisible());
    QCOMPARE(key->accessibleName(), QStringLiteral("Passphrase"));
    QCOMPARE(key->echoMode(), QLineEdit::Password);
    QCOMPARE(streamId->echoMode(), QLineEdit::Password);
    auto* showStreamId = control<QToolButton>(sheet, "destinationShowStreamId_btn");
    QVERIFY(showStreamId->isVisible());
    QCOMPARE(showStreamId->accessibleName(), QStringLiteral("Show the stream id"));
    QCOMPARE(control<QToolButton>(sheet, "destinationShowKey_btn")->accessibleName(),
             QStringLiteral("Show the passphrase"));
    QCOMPARE(latency->value(), 120);
    QVERIFY2(meaning->text().contains("send again what the link lost"),
             qPrintable(meaning->text()));
    QCOMPARE(latency->accessibleDescription(), meaning->text());
    // Its help is not clipped: the sheet gives it every line it wraps to.
    QTRY_VERIFY2(meaning->height() >= meaning->heightForWidth(meaning->width()),
                 qPrintable(QStringLiteral("%1 < %2")
                                .arg(meaning->height())
                                .arg(meaning->heightForWidth(meaning->width()))));
    QCOMPARE(sheet->warning(), QString());

    auto* ok = control<QPushButton>(sheet, "destinationsOk_btn");
    typeInto(key, "zorkmid");
    QTest::mouseClick(ok, Qt::LeftButton);
    QVERIFY(sheet->isVisible());
    QVERIFY2(sheet->problem().startsWith("Venue: The passphrase must be 10 to 79 characters"),
             qPrintable(sheet->problem()));
    typeInto(key, "zorkmid-passphrase-1");
    typeInto(streamId, "#!::r=live/venue,m=publish,s=zorkmid-id");
    latency->setValue(800);
    QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    QVERIFY(env.alerts.isEmpty());

    const std::vector<DestinationEntry> kept = parseDestinations(*settings.destinations());
    QCOMPARE(kept.size(), size_t{1});
    QCOMPARE(kept[0].address, QStringLiteral("srt://127.0.0.1:9000"));
    QVERIFY(kept[0].streamId.isEmpty());  // not in the list
    QVERIFY(kept[0].hasStreamId);
    QCOMPARE(settings.destinationEntries().at(0).streamId,
             QStringLiteral("#!::r=live/venue,m=publish,s=zorkmid-id"));
    QCOMPARE(QString::fromStdString(SecretStore::lookupStreamId(kept[0].id.toStdString()).password),
             QStringLiteral("#!::r=live/venue,m=publish,s=zorkmid-id"));
    QCOMPARE(kept[0].latencyMs, 800);
    QVERIFY(kept[0].encrypted);
    QCOMPARE(
        QString::fromStdString(SecretStore::lookupStreamKey(kept[0].id.toStdString()).password),
        QStringLiteral("zorkmid-passphrase-1"));
    settings.writeXmlSettings();
    const QByteArray file = bytesOf(settings.location().userFile);
    QVERIFY2(
        file.contains("hasstreamid") && !file.contains("r=live/venue") && !file.contains("zorkmid"),
        file.constData());
    // A new start reads it back from the keyring, into its field, as dots.
    SettingsStore again(settings.location());
    again.readXmlSettings();
    QCOMPARE(again.destinationEntries().at(0).streamId,
             QStringLiteral("#!::r=live/venue,m=publish,s=zorkmid-id"));

    // Without a passphrase (a listener that asks for none) nothing is kept
    // in the keyring; back to RTMP, the key's field is the key's again.
    QTest::mouseClick(button, Qt::LeftButton);
    sheet = screen->destinationsSheet();
    QCOMPARE(control<QLineEdit>(sheet, "destinationKey_edit")->text(),
             QStringLiteral("zorkmid-passphrase-1"));
    QCOMPARE(control<QSpinBox>(sheet, "destinationLatency_spin")->value(), 800);
    QCOMPARE(control<QLineEdit>(sheet, "destinationStreamId_edit")->text(),
             QStringLiteral("#!::r=live/venue,m=publish,s=zorkmid-id"));
    QCOMPARE(control<QLineEdit>(sheet, "destinationStreamId_edit")->echoMode(),
             QLineEdit::Password);
    typeInto(control<QLineEdit>(sheet, "destinationKey_edit"), "");
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsOk_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    QVERIFY(!parseDestinations(*settings.destinations()).at(0).encrypted);
    QCOMPARE(SecretStore::lookupStreamKey(kept[0].id.toStdString()).status, SecretStatus::NotFound);
    // The stream id emptied: it leaves the keyring too.
    QTest::mouseClick(button, Qt::LeftButton);
    sheet = screen->destinationsSheet();
    typeInto(control<QLineEdit>(sheet, "destinationStreamId_edit"), "");
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsOk_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    QVERIFY(!parseDestinations(*settings.destinations()).at(0).hasStreamId);
    QCOMPARE(SecretStore::lookupStreamId(kept[0].id.toStdString()).status, SecretStatus::NotFound);
    QTest::mouseClick(button, Qt::LeftButton);
    sheet = screen->destinationsSheet();
    typeInto(control<QLineEdit>(sheet, "destinationAddress_edit"), "rtmp://127.0.0.1/live");
    QCOMPARE(control<QLineEdit>(sheet, "destinationKey_edit")->accessibleName(),
             QStringLiteral("Stream key"));
    QVERIFY(!control<QSpinBox>(sheet, "destinationLatency_spin")->isVisible());
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsCancel_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    for (const std::string& line : log.lines())
      QVERIFY2(line.find("zorkmid") == std::string::npos, line.c_str());
  }

  // Show reveals its own field only, for the destination selected, and
  // reads "Hide" meanwhile; another destination selected, or the sheet
  // closed (by OK, by Cancel), every secret is dots again and every button
  // says "Show". Streamers share their screens.
  void showRevealsItsOwnFieldOnly() {
    DestinationEntry venue{"v1", "Venue", "srt://127.0.0.1:9000", true};
    venue.encrypted = true;
    venue.hasStreamId = true;
    venue.streamId = QStringLiteral("publish:live:venue:zorkmid-id");
    DestinationsSheet sheet({{"t1", "Twitch", "rtmp://a.example/app", true}, venue},
                            {{"t1", "sk-zorkmid-1"}, {"v1", "zorkmid-passphrase-1"}});
    auto* list = control<QListWidget>(&sheet, "destinations_list");
    auto* key = control<QLineEdit>(&sheet, "destinationKey_edit");
    auto* streamId = control<QLineEdit>(&sheet, "destinationStreamId_edit");
    auto* showKey = control<QToolButton>(&sheet, "destinationShowKey_btn");
    auto* showStreamId = control<QToolButton>(&sheet, "destinationShowStreamId_btn");
    const auto select = [list](int row) {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                        list->visualItemRect(list->item(row)).center());
      QCOMPARE(list->currentRow(), row);
    };
    const auto allDots = [&] {
      return key->echoMode() == QLineEdit::Password &&
             streamId->echoMode() == QLineEdit::Password &&
             showKey->text() == QLatin1String("Show") &&
             showStreamId->text() == QLatin1String("Show") && !showKey->isChecked() &&
             !showStreamId->isChecked();
    };
    for (const char* closeWith : {"destinationsOk_btn", "destinationsCancel_btn"}) {
      sheet.show();
      QVERIFY(QTest::qWaitForWindowExposed(&sheet));
      QVERIFY2(allDots(), closeWith);
      select(0);
      QTest::mouseClick(showKey, Qt::LeftButton);
      QCOMPARE(key->echoMode(), QLineEdit::Normal);
      QCOMPARE(showKey->text(), QStringLiteral("Hide"));
      QCOMPARE(showKey->accessibleName(), QStringLiteral("Hide the stream key"));
      // The next destination's passphrase is not shown for it.
      select(1);
      QCOMPARE(key->text(), QStringLiteral("zorkmid-passphrase-1"));
      QVERIFY(allDots());
      QCOMPARE(showKey->accessibleName(), QStringLiteral("Show the passphrase"));
      QTest::mouseClick(showStreamId, Qt::LeftButton);
      QCOMPARE(streamId->echoMode(), QLineEdit::Normal);
      QCOMPARE(showStreamId->text(), QStringLiteral("Hide"));
      QCOMPARE(key->echoMode(), QLineEdit::Password);  // its own field only
      QCOMPARE(showKey->text(), QStringLiteral("Show"));
      QTest::mouseClick(showKey, Qt::LeftButton);
      QTest::mouseClick(showStreamId, Qt::LeftButton);
      QCOMPARE(streamId->echoMode(), QLineEdit::Password);
      QCOMPARE(showStreamId->text(), QStringLiteral("Show"));
      QCOMPARE(key->echoMode(), QLineEdit::Normal);
      // Back to the first: its key as dots, though it was shown before.
      select(0);
      QVERIFY(allDots());
      QTest::mouseClick(showKey, Qt::LeftButton);
      select(1);
      QTest::mouseClick(showKey, Qt::LeftButton);
      QTest::mouseClick(showStreamId, Qt::LeftButton);
      QCOMPARE(key->echoMode(), QLineEdit::Normal);
      QCOMPARE(streamId->echoMode(), QLineEdit::Normal);
      QTest::mouseClick(control<QPushButton>(&sheet, closeWith), Qt::LeftButton);
      QVERIFY2(!sheet.isVisible(), closeWith);
      QVERIFY2(allDots(), closeWith);
    }
  }

  // A stream id the keyring did not give at the start is marked in its
  // field, and OK leaves it to the keyring (the destination still has one)
  // unless the user typed another, or emptied the field.
  void aStreamIdNotAtHandIsMarkedAndKeptForTheKeyring() {
    DestinationEntry venue{"v1", "Venue", "srt://127.0.0.1:9000", true};
    venue.hasStreamId = true;
    for (const QString& typed :
         {QString(), QStringLiteral("publish:live:venue:zorkmid-new"), QStringLiteral("x")}) {
      DestinationsSheet sheet({venue}, {});
      sheet.show();
      auto* streamId = control<QLineEdit>(&sheet, "destinationStreamId_edit");
      QCOMPARE(streamId->placeholderText(),
               QStringLiteral("Not in the keyring: type the stream id again"));
      QCOMPARE(streamId->accessibleDescription(), streamId->placeholderText());
      const bool emptied = typed == QLatin1String("x");
      if (!typed.isEmpty()) typeInto(streamId, typed);
      if (emptied) typeInto(streamId, "");
      QTest::mouseClick(control<QPushButton>(&sheet, "destinationsOk_btn"), Qt::LeftButton);
      QCOMPARE(sheet.result(), int(QDialog::Accepted));
      const DestinationEntry kept = sheet.entries().at(0);
      QCOMPARE(kept.hasStreamId, !emptied);
      QCOMPARE(kept.streamId, emptied ? QString() : typed);
    }
  }

  // The sheet holds at most as many destinations as the screen has lines for.
  void addStopsAtTheScreensRoom() {
    DestinationsSheet sheet({}, {});
    auto* add = control<QPushButton>(&sheet, "addDestination_btn");
    for (int i = 0; i < kMaxDestinations; ++i) {
      QVERIFY(add->isEnabled());
      QTest::mouseClick(add, Qt::LeftButton);
    }
    QVERIFY(!add->isEnabled());
    QCOMPARE(sheet.entries().size(), size_t(kMaxDestinations));
  }

  // The address is checked as it is typed: a key pasted into it is warned
  // about, an application's path is not, and neither stops OK; the scheme
  // is taken in any case.
  void aKeyInTheAddressIsWarnedAboutNotRefused() {
    DestinationsSheet sheet({{"w1", "Twitch", "rtmp://a.example/app", true}}, {{"w1", "sk-1"}});
    sheet.show();
    auto* address = control<QLineEdit>(&sheet, "destinationAddress_edit");
    auto* warning = control<QLabel>(&sheet, "destinationWarning_lbl");
    QVERIFY(!warning->accessibleName().isEmpty());
    QVERIFY(!warning->isVisible());
    const std::pair<const char*, bool> cases[] = {
        {"rtmp://live.twitch.tv/app/live_123456789_AbCdEfGhIjKlMnOp", true},
        {"rtmp://a.rtmp.youtube.com/live2", false},
        {"rtmp://a.rtmp.youtube.com/live2/ab12-cd34-ef56-gh78-ij90", true},
        {"rtmp://127.0.0.1/app/inst1", false},
        {"RTMPS://a.example:443/app/sk_9fQ2LmXp8ZtR4vWy", true},
    };
    for (const auto& [typed, warned] : cases) {
      typeInto(address, typed);
      QVERIFY2(warning->isVisible() == warned, typed);
      QCOMPARE(warning->accessibleDescription(), warning->text());
      QCOMPARE(sheet.warning().isEmpty(), !warned);
    }
    QTest::mouseClick(control<QPushButton>(&sheet, "destinationsOk_btn"), Qt::LeftButton);
    QCOMPARE(sheet.problem(), QString());
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    QCOMPARE(sheet.entries().at(0).address,
             QStringLiteral("RTMPS://a.example:443/app/sk_9fQ2LmXp8ZtR4vWy"));
  }

  // A broadcast from the screen: the channel on one nginx-rtmp, a destination
  // on a second that records it, one on a port where nothing listens (its
  // line waits to reconnect, with its button), one off (listed as off). The
  // controls, the sheet's button among them, are locked meanwhile. The rate
  // graph follows the channel and each destination that is on, and stays
  // after the stop.
  void broadcastReachesASecondServerAndEachLineSaysHowItGoes() {
    NginxRtmp channelServer, second;
    LogCapture log;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    *settings.value("videosource") = "1";
    *settings.value("audiosource") = "1";
    *settings.value("preset") = "0";
    const std::string secondApp = second.url("", "live");
    // The scheme in capitals: read in any case, given to the broadcast in
    // lower case.
    const QString secondAddress =
        QStringLiteral("RTMP") + QString::fromStdString(secondApp.substr(4, secondApp.size() - 5));
    const QString nowhere = QStringLiteral("rtmp://127.0.0.1:%1/live").arg(freeTcpPort());
    *settings.destinations() = writeDestinations({
        {"d1", "Second", secondAddress, true},
        {"d2", "Nowhere", nowhere, true},
        {"d3", "Off one", secondAddress, false},
    });
    QCOMPARE(settings.saveStreamKeys(
                 {{"d1", "sk-zorkmid-live"}, {"d2", "sk-zorkmid-2"}, {"d3", "sk-zorkmid-3"}}),
             QString());

    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(channelServer.url("")), {"chan"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* button = control<QPushButton>(screen.get(), "destinations_btn");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 20000);
    // A sheet left open is closed by the start: the plan has been taken.
    QTest::mouseClick(button, Qt::LeftButton);
    QPointer<DestinationsSheet> sheet = screen->destinationsSheet();
    QVERIFY(sheet);
    screen->startStream();
    QTRY_VERIFY(!sheet);
    // Opened again while live, it changes the broadcast's destinations at
    // its OK (changingDestinationsWhileLiveLeavesTheChannelAlone).
    QVERIFY(button->isEnabled());
    QVERIFY(env.alerts.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 20000);

    auto* box = control<QWidget>(screen.get(), "destinationStatus_box");
    QVERIFY(box->isVisible());
    // The one turned off comes last, said as off, with nothing to press.
    auto* offLine = control<QLabel>(screen.get(), "destinationStatus_lbl_2");
    QTRY_COMPARE(offLine->text(), QStringLiteral("Off one: off"));
    QVERIFY(!offLine->isEnabled());
    QVERIFY(!screen->findChild<QPushButton*>("reconnectNow_btn_2"));
    auto* liveLine = control<QLabel>(screen.get(), "destinationStatus_lbl_0");
    auto* deadLine = control<QLabel>(screen.get(), "destinationStatus_lbl_1");
    QTRY_VERIFY2_WITH_TIMEOUT(liveLine->accessibleDescription().startsWith("Second: live, ") &&
                                  liveLine->accessibleDescription().endsWith(" kbit/s") &&
                                  !liveLine->accessibleDescription().contains(" 0 kbit/s"),
                              qPrintable(liveLine->accessibleDescription()), 30000);
    QCOMPARE(liveLine->text(), liveLine->accessibleDescription());  // whole, not cut
    QVERIFY(!control<QPushButton>(screen.get(), "reconnectNow_btn_0")->isVisible());
    QTRY_VERIFY2_WITH_TIMEOUT(
        deadLine->accessibleDescription().startsWith("Nowhere: reconnecting in "),
        qPrintable(deadLine->accessibleDescription()), 30000);
    auto* reconnect = control<QPushButton>(screen.get(), "reconnectNow_btn_1");
    QVERIFY(reconnect->isVisible());
    QVERIFY(!reconnect->accessibleName().isEmpty());
    QTest::mouseClick(reconnect, Qt::LeftButton);  // tries at once; nothing listens still
    QTRY_VERIFY_WITH_TIMEOUT(deadLine->accessibleDescription().startsWith("Nowhere: reconnecting"),
                             30000);
    // Once it tried again, the attempt's reason: longer than the line, it is
    // cut there, and whole in the tooltip and the accessible description.
    QTRY_VERIFY2_WITH_TIMEOUT(deadLine->accessibleDescription().contains("attempt 1: "),
                              qPrintable(deadLine->accessibleDescription()), 30000);
    {
      const QString whole = deadLine->accessibleDescription();
      QVERIFY2(whole.endsWith("refused the connection: is the stream server running?"),
               qPrintable(whole));
      QTextDocument tip;
      tip.setHtml(deadLine->toolTip());
      QCOMPARE(tip.toPlainText(), whole);
      QVERIFY(QFontMetrics(deadLine->font()).horizontalAdvance(deadLine->text()) <=
              deadLine->contentsRect().width());
      if (deadLine->text() != whole) QVERIFY(deadLine->text().endsWith(QChar(0x2026)));
    }
    QVERIFY(screen->broadcastControl().isStreaming());
    // Each line and its button lie inside the box, the box inside the
    // screen, with the status line above it, the graph and the recording's
    // controls below, and over no other control.
    const QRect boxRect = box->geometry();
    QVERIFY(screen->rect().contains(boxRect));
    QVERIFY(boxRect.top() >
            control<QWidget>(screen.get(), "broadcastStatus_lbl")->geometry().bottom());
    auto* graph = control<RateGraph>(screen.get(), "rateGraph");
    QVERIFY(boxRect.bottom() < graph->geometry().top());
    QVERIFY(graph->geometry().bottom() <
            control<QWidget>(screen.get(), "recordCheckbox")->geometry().top());
    for (QWidget* w : box->findChildren<QWidget*>()) {
      if (w->isVisible())
        QVERIFY2(box->rect().contains(w->geometry()), qPrintable(w->objectName()));
    }
    for (QWidget* other : screen->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (other == box || other->isWindow() || !other->isVisible()) continue;
      QVERIFY2(!boxRect.intersects(other->geometry()),
               qPrintable("overlaps " + other->objectName()));
    }

    // Pictures for the second server to keep, however long a busy machine
    // takes to encode them.
    const uint64_t encoded = screen->broadcastControl().health().engine.picturesEncoded;
    QTRY_VERIFY_WITH_TIMEOUT(
        screen->broadcastControl().health().engine.picturesEncoded >= encoded + 45, 120000);
    // The graph: a series per output that is on, the channel first; the
    // channel and "Second" have rates, "Nowhere" none.
    QVERIFY(graph->isVisible());
    const auto& series = graph->history().series();
    QCOMPARE(series.size(), size_t(3));
    QCOMPARE(series[0].name, std::string("One"));
    QCOMPARE(series[1].name, std::string("Second"));
    QCOMPARE(series[2].name, std::string("Nowhere"));
    const auto hasRate = [](const RateHistory::Series& s) {
      return std::any_of(s.points.begin(), s.points.end(),
                         [](const RateHistory::Point& p) { return p.kbitPerSecond > 0.0; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        hasRate(graph->history().series()[0]) && hasRate(graph->history().series()[1]), 30000);
    QVERIFY(!hasRate(graph->history().series()[2]));
    QVERIFY2(graph->accessibleDescription().contains("Nowhere: not publishing"),
             qPrintable(graph->accessibleDescription()));
    QTest::mouseClick(control<QPushButton>(screen.get(), "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(!box->isVisible());
    QVERIFY(button->isEnabled());
    QVERIFY(graph->isVisible());  // until the next start
    QVERIFY(hasRate(graph->history().series()[0]));
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    second.stop();
    channelServer.stop();
    const Recording rec = readRecording(second.recordingPath("sk-zorkmid-live"));
    QVERIFY2(rec.opened, rec.error.c_str());
    QVERIFY(rec.find("video") && rec.find("video")->packets.size() >= 10);
    for (const std::string& line : log.lines())
      QVERIFY2(line.find("zorkmid") == std::string::npos, line.c_str());
  }

  // While live, through the sheet: an SRT destination refused for its
  // wrong passphrase corrected, an RTMP one switched off, one added and
  // one removed; each starts or stops alone, its line appears or goes. The
  // channel is the same publication throughout (nginx-rtmp takes it once)
  // and the recording one file without a gap.
  void changingDestinationsWhileLiveLeavesTheChannelAlone() {
    NginxRtmp channelServer, others;
    const QString right = QStringLiteral("zorkmid-right-passphrase");
    SrtListener listener(right.toStdString());
    LogCapture log;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    *settings.value("videosource") = "1";
    *settings.value("audiosource") = "1";
    *settings.value("preset") = "0";
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    *settings.value("record") = "1";
    *settings.value("record_folder") = folder.path();
    const std::string app = others.url("");
    const QString othersApp = QString::fromStdString(app.substr(0, app.size() - 1));
    DestinationEntry venue{"d1", "Venue", QString::fromStdString(listener.address()), true};
    venue.encrypted = true;
    *settings.destinations() = writeDestinations({venue, {"d2", "Mirror", othersApp, true}});
    QCOMPARE(settings.saveStreamKeys({{"d1", "zorkmid-wrong-passphrase"}, {"d2", "mirror"}}),
             QString());

    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(channelServer.url("")), {"chan"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 20000);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 20000);
    const auto line = [&](int i) {
      auto* label = screen->findChild<QLabel*>(QStringLiteral("destinationStatus_lbl_%1").arg(i));
      return label ? label->accessibleDescription() : QString();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        line(0).startsWith("Venue: refused") && line(0).contains("wrong passphrase"),
        qPrintable(line(0)), 60000);
    QTRY_VERIFY2_WITH_TIMEOUT(line(1).startsWith("Mirror: live"), qPrintable(line(1)), 60000);

    auto* button = control<QPushButton>(screen.get(), "destinations_btn");
    const auto openSheet = [&]() -> DestinationsSheet* {
      QTest::mouseClick(button, Qt::LeftButton);
      return screen->destinationsSheet();
    };
    const auto okSheet = [&](QPointer<DestinationsSheet> sheet) {
      QTest::mouseClick(control<QPushButton>(sheet, "destinationsOk_btn"), Qt::LeftButton);
      QTRY_VERIFY(!sheet);
    };

    // Corrected: the right passphrase, into the keyring; Venue comes up.
    QVERIFY(button->isEnabled());
    QPointer<DestinationsSheet> sheet = openSheet();
    QVERIFY(sheet && sheet->isVisible());
    control<QListWidget>(sheet, "destinations_list")->setCurrentRow(0);
    typeInto(control<QLineEdit>(sheet, "destinationKey_edit"), right);
    okSheet(sheet);
    QTRY_VERIFY2_WITH_TIMEOUT(line(0).startsWith("Venue: live"), qPrintable(line(0)), 60000);
    QCOMPARE(QString::fromStdString(SecretStore::lookupStreamKey("d1").password), right);
    QVERIFY(line(1).startsWith("Mirror: live"));

    // Switched off: its line says so, and it stops alone.
    sheet = openSheet();
    control<QListWidget>(sheet, "destinations_list")->setCurrentRow(1);
    control<QCheckBox>(sheet, "destinationOn_check")->setChecked(false);
    okSheet(sheet);
    QCOMPARE(line(1), QStringLiteral("Mirror: off"));
    QTRY_COMPARE(screen->broadcastControl().health().destinations.size(), size_t{1});

    // Added: a line of its own appears, live once it connects.
    sheet = openSheet();
    QTest::mouseClick(control<QPushButton>(sheet, "addDestination_btn"), Qt::LeftButton);
    typeInto(control<QLineEdit>(sheet, "destinationName_edit"), "Extra");
    typeInto(control<QLineEdit>(sheet, "destinationAddress_edit"), othersApp);
    typeInto(control<QLineEdit>(sheet, "destinationKey_edit"), "extra");
    okSheet(sheet);
    QTRY_VERIFY2_WITH_TIMEOUT(line(1).startsWith("Extra: live"), qPrintable(line(1)), 60000);
    QCOMPARE(line(2), QStringLiteral("Mirror: off"));
    QCOMPARE(control<RateGraph>(screen.get(), "rateGraph")->history().series().size(), size_t{3});

    // Removed: its line goes.
    sheet = openSheet();
    control<QListWidget>(sheet, "destinations_list")->setCurrentRow(2);
    QCOMPARE(control<QLineEdit>(sheet, "destinationName_edit")->text(), QStringLiteral("Extra"));
    QTest::mouseClick(control<QPushButton>(sheet, "removeDestination_btn"), Qt::LeftButton);
    okSheet(sheet);
    QCOMPARE(line(1), QStringLiteral("Mirror: off"));
    QVERIFY(!screen->findChild<QLabel*>("destinationStatus_lbl_2"));
    QTRY_COMPARE(screen->broadcastControl().health().destinations.size(), size_t{1});
    QVERIFY(env.alerts.isEmpty());

    // Pictures after the last change, then the stop.
    const uint64_t encoded = screen->broadcastControl().health().engine.picturesEncoded;
    QTRY_VERIFY_WITH_TIMEOUT(
        screen->broadcastControl().health().engine.picturesEncoded >= encoded + 30, 120000);
    QVERIFY(line(0).startsWith("Venue: live"));
    QVERIFY(screen->broadcastControl().isStreaming());
    QCOMPARE(screen->broadcastControl().health().reconnections, uint64_t{0});
    const QString recording = screen->recordingFilePath();
    QTest::mouseClick(control<QPushButton>(screen.get(), "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    channelServer.stop();
    others.stop();
    QCOMPARE(channelServer.publications("chan"), 1);
    QCOMPARE(others.publications("mirror"), 1);
    QCOMPARE(others.publications("extra"), 1);

    // One recording, every picture period in it.
    QVERIFY(!recording.isEmpty());
    const Recording rec = readRecording(recording.toStdString());
    QVERIFY2(rec.opened, rec.error.c_str());
    QVERIFY(rec.find("video"));
    std::vector<int64_t> times;
    for (const RecordedPacket& p : rec.find("video")->packets) times.push_back(p.pts);
    std::sort(times.begin(), times.end());
    QVERIFY(times.size() >= 30);
    int64_t largest = 0;
    for (size_t i = 1; i < times.size(); ++i) largest = std::max(largest, times[i] - times[i - 1]);
    QVERIFY2(largest <= 1000, qPrintable(QString::number(largest)));
    QVERIFY(!QFileInfo::exists(
        QString::fromStdString(Broadcast::recordingPartPath(recording.toStdString(), 2))));
    for (const std::string& l : log.lines())
      QVERIFY2(l.find("zorkmid") == std::string::npos, l.c_str());
  }

  // "Test" in the sheet: the channel and each destination checked without
  // publishing, off the window's thread, a line each in words: the channel
  // passes, a server that is down, a TLS front whose certificate no known
  // authority signed and an SRT listener that asks another passphrase fail,
  // and one with a wrong address is not tried. Nothing is published.
  void theSheetsTestSaysEachOutputInWordsAndPublishesNothing() {
    NginxRtmp server;
    TestAuthority authority;
    TlsRelay front(server.port(), authority.issue("localhost", true));
    SrtListener listener("zorkmid-listener-passphrase");
    LogCapture log;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    const int down = freeTcpPort();
    DestinationEntry srt{"d3", "Venue", QString::fromStdString(listener.address()), true};
    srt.encrypted = true;
    *settings.destinations() = writeDestinations({
        {"d1", "Down", QStringLiteral("rtmp://127.0.0.1:%1/live").arg(down), true},
        {"d2", "Front", QStringLiteral("rtmps://localhost:%1/live").arg(front.port()), false},
        srt,
    });
    QCOMPARE(settings.saveStreamKeys(
                 {{"d1", "zorkmid-1"}, {"d2", "zorkmid-2"}, {"d3", "zorkmid-other-passphrase"}}),
             QString());
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server.url("")), {"chan"}, {}, {}, "plain");
    QTest::mouseClick(control<QPushButton>(screen.get(), "destinations_btn"), Qt::LeftButton);
    QPointer<DestinationsSheet> sheet = screen->destinationsSheet();
    QVERIFY(sheet);
    auto* test = control<QPushButton>(sheet, "testDestinations_btn");
    QVERIFY(!test->accessibleName().isEmpty());
    QVERIFY(!test->toolTip().isEmpty());
    QTest::mouseClick(test, Qt::LeftButton);
    // The click returns at once; the window goes on meanwhile.
    QVERIFY(sheet->testing());
    QVERIFY(!test->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->testing(), 30000);
    const QStringList lines = sheet->testResults();
    const QStringList expected = {
        "One: passed: connected, RTMP connect accepted",
        QStringLiteral("Down: failed: 127.0.0.1:%1 refused the connection: is the stream server "
                       "running?")
            .arg(down),
        "Front: failed: certificate not trusted for localhost: it is not from a known authority, "
        "or not for this name (passed: name found, connected)",
        QStringLiteral("Venue: failed: 127.0.0.1:%1 refused the connection: wrong passphrase")
            .arg(listener.port()),
    };
    QCOMPARE(lines, expected);
    auto* results = control<QLabel>(sheet, "testResults_lbl");
    QVERIFY(results->isVisible());
    QCOMPARE(results->accessibleDescription(), lines.join('\n'));
    QVERIFY(test->isEnabled());

    // A destination whose address cannot be used is said, not tried.
    control<QListWidget>(sheet, "destinations_list")->setCurrentRow(0);
    typeInto(control<QLineEdit>(sheet, "destinationAddress_edit"), "http://127.0.0.1/live");
    QTest::mouseClick(test, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->testing(), 30000);
    QVERIFY2(sheet->testResults().value(1).startsWith(
                 "Down: not tested: Down: Only rtmp://, rtmps:// and srt://"),
             qPrintable(sheet->testResults().value(1)));
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsCancel_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    server.stop();
    QCOMPARE(server.publications("chan"), 0);
    for (const std::string& l : log.lines())
      QVERIFY2(l.find("zorkmid") == std::string::npos, l.c_str());
  }

  // A destination whose key the keyring did not give back, or whose address
  // (the settings file edited by hand) is not an rtmp[s] one, stops the
  // start with an alert rather than broadcasting without it unawares; an
  // address that FFmpeg would open as a file is not made.
  void aWrongDestinationStopsTheStart() {
    NginxRtmp server;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    *settings.value("audiosource") = "1";
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("made.flv"));
    const QString good = QString::fromStdString(server.url("", "live")).chopped(1);
    QCOMPARE(settings.saveStreamKeys(
                 {{"good", "sk-zorkmid-1"}, {"bad", "sk-zorkmid-2"}, {"short", "zorkmid"}}),
             QString());
    const QString cannotBeUsed = QStringLiteral(
        "The address of the destination \"Bad\" cannot be used. Only rtmp://, rtmps:// "
        "and srt://");
    struct Case {
      const char* name;
      QString id, address;
      QString alertStart;
      bool encrypted = false;
      QString streamId = {};
      int latencyMs = kSrtLatencyDefaultMs;
      bool hasStreamId = false;  // without a stream id: the keyring did not give it
    };
    const Case cases[] = {
        {"no key", "keyless", good, "The stream key of the destination \"Bad\" is not at hand"},
        {"a file path", "bad", file, cannotBeUsed},
        {"no scheme", "bad", QStringLiteral("127.0.0.1:%1/live").arg(server.port()), cannotBeUsed},
        {"a file address", "bad", QUrl::fromLocalFile(file).toString(), cannotBeUsed},
        {"another scheme", "bad", QStringLiteral("http://127.0.0.1:%1/live").arg(server.port()),
         cannotBeUsed},
        {"a query", "bad", good + "?key=x",
         "The address of the destination \"Bad\" cannot be used. The address must not carry"},
        {"an SRT passphrase not at hand", "keyless", QStringLiteral("srt://127.0.0.1:9"),
         "The passphrase of the destination \"Bad\" is not at hand", true},
        {"SRT options in a query", "bad",
         QStringLiteral("srt://127.0.0.1:9?passphrase=sk-zorkmid-2"),
         "The address of the destination \"Bad\" cannot be used. The address must not carry"},
        // What the sheet refuses, edited into the settings file by hand.
        {"an SRT passphrase libsrt does not take", "short", QStringLiteral("srt://127.0.0.1:9"),
         "The settings of the destination \"Bad\" cannot be used. The passphrase must be 10 to "
         "79 characters",
         true},
        {"an SRT stream id with a control character", "bad", QStringLiteral("srt://127.0.0.1:9"),
         "The settings of the destination \"Bad\" cannot be used. The stream id holds a control",
         true, QStringLiteral("live\x01x")},
        {"an SRT latency out of range",
         "bad",
         QStringLiteral("srt://127.0.0.1:9"),
         "The settings of the destination \"Bad\" cannot be used. The latency must be between",
         true,
         {},
         9},
        {"an SRT stream id not at hand",
         "bad",
         QStringLiteral("srt://127.0.0.1:9"),
         "The stream id of the destination \"Bad\" is not at hand",
         true,
         {},
         kSrtLatencyDefaultMs,
         true},
    };
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server.url("")), {"chan"}, {}, {}, "plain");
    QTRY_VERIFY_WITH_TIMEOUT(
        control<QPushButton>(screen.get(), "startBroadcast_btn")->isEnabled() &&
            screen->audioDevice,
        20000);
    for (const Case& c : cases) {
      // A good one first: the wrong one stops the start all the same.
      DestinationEntry bad{c.id, "Bad", c.address, true};
      bad.encrypted = c.encrypted;
      bad.streamId = c.streamId;
      bad.latencyMs = c.latencyMs;
      bad.hasStreamId = c.hasStreamId;
      // The stream id, a secret, through the keyring as the sheet's OK
      // keeps it.
      QCOMPARE(
          settings.saveDestinations({{"good", "Good", good, true}, bad}, settings.streamKeys()),
          QString());
      env.alerts.clear();
      screen->startStream();
      QVERIFY2(env.alerts.size() == 1, c.name);
      QVERIFY2(env.alerts[0].startsWith(c.alertStart), qPrintable(c.name + (": " + env.alerts[0])));
      QVERIFY2(!env.alerts[0].contains("zorkmid"), c.name);
      QVERIFY2(!screen->isLive(), c.name);
      QVERIFY2(!screen->broadcastControl().session(), c.name);
      QVERIFY2(!control<QWidget>(screen.get(), "destinationStatus_box")->isVisible(), c.name);
    }
    QVERIFY(!QFileInfo::exists(file));
  }

  // A keyring locked at the start: the keys it did not give are marked in the
  // sheet as locked away (not as keys it lacks), and Start asks the keyring again (once each press,
  // off the UI thread) rather than refusing until a restart; once it answers, a destination that is
  // on and still has no key is the only one counted.
  void aKeyLockedAwayAtTheStartIsAskedForAgainAtStart() {
    NginxRtmp server;
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    *settings.value("audiosource") = "1";
    const QString address = QString::fromStdString(server.url("", "live")).chopped(1);
    QCOMPARE(SecretStore::storeStreamKey("k1", "sk-zorkmid-1").status, SecretStatus::Ok);
    QCOMPARE(SecretStore::clearStreamKey("k2").status, SecretStatus::Ok);
    QCOMPARE(SecretStore::clearStreamKey("k3").status, SecretStatus::Ok);
    *settings.destinations() = writeDestinations({{"k1", "Kept", address, true},
                                                  {"k2", "Never kept", address, true},
                                                  {"k3", "Off one", address, false}});
    settings.writeSettingsFile();
    auto keyring = std::make_shared<HeldKeyring>();
    keyring->open();
    keyring->refuse("the unlock prompt was cancelled", SecretStatus::Locked);
    settings.setKeyring(keyring);
    settings.readXmlSettings();
    QVERIFY(settings.streamKeys().empty());

    auto screen = env.openScreen();
    QTest::mouseClick(control<QPushButton>(screen.get(), "destinations_btn"), Qt::LeftButton);
    QPointer<DestinationsSheet> sheet = screen->destinationsSheet();
    QVERIFY(sheet);
    auto* list = control<QListWidget>(sheet, "destinations_list");
    auto* key = control<QLineEdit>(sheet, "destinationKey_edit");
    for (int row = 0; row < 3; ++row) {
      list->setCurrentRow(row);
      QCOMPARE(key->placeholderText(),
               QStringLiteral("The keyring is locked: unlock it, or type the key again"));
      QCOMPARE(key->toolTip(), key->placeholderText());
      QCOMPARE(key->accessibleName(), QStringLiteral("Stream key"));
    }
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsCancel_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);

    screen->setChannles({"One"}, QString::fromStdString(server.url("")), {"chan"}, {}, {}, "plain");
    QTRY_VERIFY_WITH_TIMEOUT(
        control<QPushButton>(screen.get(), "startBroadcast_btn")->isEnabled() &&
            screen->audioDevice,
        20000);
    struct Case {
      const char* name;
      bool unlocked;
      QString alert;
    };
    const Case cases[] = {
        {"still locked", false,
         "The stream key of the destination \"Kept\" is not at hand (The stream keys could not "
         "be read from the keyring: it is locked (the unlock prompt was cancelled))."},
        {"unlocked since", true,
         "The stream key of the destination \"Never kept\" is not at hand (The keyring holds no "
         "stream key for 1 destination(s); enter them again under Destinations\u2026)."},
    };
    int calls = keyring->calls();
    for (const Case& c : cases) {
      if (c.unlocked) keyring->refuse("");
      env.alerts.clear();
      screen->startStream();
      QTRY_VERIFY2_WITH_TIMEOUT(env.alerts.size() == 1, c.name, 60000);
      QVERIFY2(env.alerts[0].startsWith(c.alert), qPrintable(env.alerts[0]));
      QCOMPARE(keyring->calls(), ++calls);
      QVERIFY2(!screen->isLive(), c.name);
    }
    QCOMPARE(settings.streamKeys().at("k1"), QStringLiteral("sk-zorkmid-1"));
    // The keyring answered: what it lacks is not asked again.
    env.alerts.clear();
    screen->startStream();
    QCOMPARE(env.alerts.size(), 1);
    QCOMPARE(keyring->calls(), calls);
  }

  void linesSayEachState_data() {
    QTest::addColumn<Broadcast::Health::Destination>("destination");
    QTest::addColumn<double>("kbit");  // negative: not measured yet
    QTest::addColumn<QString>("expected");
    using State = Publication::State;
    Broadcast::Health::Destination d;
    d.name = "Twitch";
    QTest::newRow("connecting") << d << -1.0 << QString::fromUtf8("Twitch: connecting\u2026");
    d.state = State::Live;
    QTest::newRow("live, the rate measured")
        << d << 2480.4 << QStringLiteral("Twitch: live, 2480 kbit/s");
    QTest::newRow("live, the rate not yet measured") << d << -1.0 << QStringLiteral("Twitch: live");
    d.state = State::Reconnecting;
    d.secondsToRetry = 4;
    d.reason = "Connection refused";
    QTest::newRow("reconnecting: the wait")
        << d << -1.0 << QStringLiteral("Twitch: reconnecting in 4 s");
    d.secondsToRetry = 0;
    QTest::newRow("reconnecting, an attempt under way")
        << d << -1.0 << QStringLiteral("Twitch: reconnecting now");
    d.secondsToRetry = 7;
    d.attempts = 3;
    d.reason = "127.0.0.1:1935 did not answer within 15 s";
    QTest::newRow("reconnecting after attempts: the last one's reason")
        << d << -1.0
        << QString::fromUtf8(
               "Twitch: reconnecting in 7 s \u2014 attempt 3: 127.0.0.1:1935 did not answer "
               "within 15 s");
    d.networkDown = true;
    QTest::newRow("the network down: said so, no wait, no server blamed")
        << d << -1.0 << QStringLiteral("Twitch: the network is down: waiting for it");
    d.networkDown = false;
    d.attempts = 0;
    d.state = State::Refused;
    d.reason = "Publishing refused:\n stream key not valid";
    QTest::newRow("refused: the server's words on one line")
        << d << -1.0
        << QString::fromUtf8("Twitch: refused \u2014 Publishing refused: stream key not valid");
    d.reason = std::string(100, 'x');
    QTest::newRow("refused: a long reason whole (the label cuts it)")
        << d << -1.0 << QString::fromUtf8("Twitch: refused \u2014 ") + QString(100, 'x');
    d.reason = "127.0.0.1:9000 refused the connection: wrong passphrase";
    QTest::newRow("refused: an SRT listener's passphrase")
        << d << -1.0
        << QString::fromUtf8(
               "Twitch: refused \u2014 127.0.0.1:9000 refused the connection: wrong passphrase");
    d.reason.clear();
    QTest::newRow("refused without a reason") << d << -1.0 << QStringLiteral("Twitch: refused");
    // A server's words cannot drive the line: controls and the characters
    // that reorder text shown as "?", tags shown as written.
    d.reason = "Bad\x1b[31m key\u202Egnp.exe\u2066x\u2069\u200E\u061C\x7f";
    QTest::newRow("refused: controls and direction changes replaced")
        << d << -1.0 << QString::fromUtf8("Twitch: refused \u2014 Bad?[31m key?gnp.exe?x????");
    d.reason = "<b>x</b> <a href=\"http://evil.example\">here</a>";
    QTest::newRow("refused: tags kept as text")
        << d << -1.0
        << QString::fromUtf8(
               "Twitch: refused \u2014 <b>x</b> <a href=\"http://evil.example\">here</a>");
    d.name = "Back\u202Eup";
    d.reason = "no";
    QTest::newRow("a name edited into the settings file")
        << d << -1.0 << QString::fromUtf8("Back?up: refused \u2014 no");
  }

  void linesSayEachState() {
    QFETCH(Broadcast::Health::Destination, destination);
    QFETCH(double, kbit);
    QFETCH(QString, expected);
    const QString text = CaptureViewController::destinationLineText(
        destination, kbit < 0 ? std::nullopt : std::optional(kbit));
    QCOMPARE(text, expected);
    // Shown as the screen shows it: whole in the accessible description,
    // and in a tooltip that Qt renders to the same text.
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.resize(2000, 22);
    CaptureViewController::showDestinationLine(&label, text);
    QCOMPARE(label.text(), expected);
    QCOMPARE(label.accessibleDescription(), expected);
    QVERIFY(Qt::mightBeRichText(label.toolTip()));  // so Qt renders it as HTML
    QTextDocument shown;
    shown.setHtml(label.toolTip());
    QCOMPARE(shown.toPlainText(), expected);
    // A label too narrow for it cuts the line at its end; the tooltip and
    // the accessible description keep it whole.
    label.resize(120, 22);
    CaptureViewController::showDestinationLine(&label, text);
    QVERIFY(QFontMetrics(label.font()).horizontalAdvance(label.text()) <=
            label.contentsRect().width());
    if (label.text() != expected)
      QVERIFY2(label.text().endsWith(QChar(0x2026)), qPrintable(label.text()));
    QCOMPARE(label.accessibleDescription(), expected);
    shown.setHtml(label.toolTip());
    QCOMPARE(shown.toPlainText(), expected);
  }

  // The box has room for a line per destination the sheet allows.
  void theBoxHoldsAsManyLinesAsTheSheetAllows() {
    ScreenEnvironment env;
    auto screen = env.openScreen();
    auto* box = control<QWidget>(screen.get(), "destinationStatus_box");
    constexpr int kLine = 22, kSpacing = 2;
    QVERIFY(kMaxDestinations * kLine + (kMaxDestinations - 1) * kSpacing <= box->height());
    QVERIFY(screen->rect().contains(box->geometry()));
    auto* button = control<QPushButton>(screen.get(), "destinations_btn");
    QVERIFY(button->sizeHint().width() <= button->width());
    for (QWidget* w : std::initializer_list<QWidget*>{box, button}) {
      for (QWidget* other : screen->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other == w || other->isWindow()) continue;
        QVERIFY2(!w->geometry().intersects(other->geometry()),
                 qPrintable(w->objectName() + " overlaps " + other->objectName()));
      }
    }
  }
};

QTEST_MAIN(DestinationsScreenTest)
#include "DestinationsScreenTest.moc"
