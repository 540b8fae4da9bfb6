#include "app/ui/WebBrowser.h"

#include <QDesktopServices>
#include <QDir>
#include <QMutex>
#include <QUrl>

#include "app/OffThread.h"
#include "platform/Alert.h"

namespace orbelle {
namespace {

// Qt warns on the terminal when it cannot open an address ("Unable to detect
// a web browser to launch '...'"), quoting the address whole: the chat
// page's token with it. While an address is being opened, messages that
// quote it are passed on with the address cut before its query; all others
// pass unchanged. Other threads may log meanwhile, so the handler reads the
// address under a lock.
class AddressOutOfQtMessages {
 public:
  explicit AddressOutOfQtMessages(const QUrl& address) {
    QMutexLocker lock(&mutex());
    // Only the query and the fragment carry what is not to be seen; an
    // address without them passes as it is.
    if (address.hasQuery() || address.hasFragment()) {
      state().hidden = address.toString();
      const QString encoded = QString::fromLatin1(address.toEncoded());
      if (encoded != state().hidden) state().hiddenEncoded = encoded;
      state().shown =
          address.toString(QUrl::RemoveQuery | QUrl::RemoveFragment) + QStringLiteral("?…");
    }
    // Installed under the lock, so that no message reaches the filter before
    // it knows where to pass messages on.
    state().next = qInstallMessageHandler(&filter);
  }
  // The handler before stays installed after; a thread that had already
  // picked up the filter still finds where to pass its message on.
  ~AddressOutOfQtMessages() {
    QMutexLocker lock(&mutex());
    qInstallMessageHandler(state().next);
    state().hidden.clear();
    state().hiddenEncoded.clear();
  }
  AddressOutOfQtMessages(const AddressOutOfQtMessages&) = delete;
  AddressOutOfQtMessages& operator=(const AddressOutOfQtMessages&) = delete;

 private:
  struct State {
    QString hidden, hiddenEncoded, shown;
    QtMessageHandler next = nullptr;
  };
  static QMutex& mutex() {
    static QMutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
  // Any thread that logs through Qt meanwhile.
  static void filter(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QString passed = message;
    QtMessageHandler next = nullptr;
    {
      QMutexLocker lock(&mutex());
      const State& s = state();
      if (!s.hidden.isEmpty()) passed.replace(s.hidden, s.shown);
      if (!s.hiddenEncoded.isEmpty()) passed.replace(s.hiddenEncoded, s.shown);
      next = s.next;
    }
    if (next) next(type, context, passed);
  }
};

}  // namespace

void openFolder(QObject* context, const QString& folder) {
  callOffThread<bool>(
      context, kDiskCallWait, [folder] { return QDir().mkpath(folder); },
      [folder](std::optional<bool> made, const QString& why) {
        AlertRequest alert;
        alert.informativeText = QStringLiteral("The folder is:\n%1")
                                    .arg(QDir::toNativeSeparators(folder))
                                    .toStdString();
        if (!made) {
          alert.message = QStringLiteral("The folder cannot be opened: %1.").arg(why).toStdString();
          showAlert(alert);
          return;
        }
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return;
        alert.message = "No file manager could be started.";
        showAlert(alert);
      });
}

bool openInWebBrowser(const QString& address, const QString& page) {
  const QUrl url = QUrl::fromUserInput(address);
  bool opened = false;
  if (url.isValid()) {
    const AddressOutOfQtMessages quiet(url);
    opened = QDesktopServices::openUrl(url);
  }
  if (opened) return true;
  AlertRequest alert;
  alert.message = QStringLiteral("No web browser could be started for %1.").arg(page).toStdString();
  alert.informativeText =
      QStringLiteral("Open this address in a web browser:\n%1").arg(address).toStdString();
  alert.informativeTextIsSecret = true;
  showAlert(alert);
  return false;
}

}  // namespace orbelle
