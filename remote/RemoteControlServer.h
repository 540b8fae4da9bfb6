#pragma once
// The remote-control server: the part of obs-websocket 5 that a broadcaster
// without scenes can honour, so that the tools streamers already drive their
// broadcaster with (Stream Deck plug-ins, Companion, Touch Portal, bots)
// start, stop and watch ORBELLE unchanged.
//
// A WebSocket server (Qt WebSockets) that always asks for the password
// (salted SHA-256 challenge, a fresh challenge per client), serves a few
// clients at a time, takes messages of a bounded size at a bounded rate,
// and closes a client that sends what the protocol does not allow with the
// protocol's close code. Both of the protocol's encodings: JSON text and
// MessagePack (which obs-websocket-js uses by default under Node). Requests: GetVersion, GetStats,
// GetStreamStatus, StartStream, StopStream, ToggleStream, GetRecordStatus; any other is answered
// with the protocol's "unknown request". Events: StreamStateChanged, RecordStateChanged,
// ExitStarted, and the broadcast's health once a second as the vendor event "orbelle" / "Health".
//
// Threads: everything here runs on the thread that made the server (the UI
// thread in the program), from its event loop. Every step is short: a
// message is at most Limits::messageBytes of JSON, the target's calls
// return at once, and the broadcast's state is read (under its lock, never
// held across the network) ten times a second while a client listens.

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/Broadcast.h"
#include "remote/RemoteControlTarget.h"

class QWebSocket;
class QWebSocketServer;

namespace orbelle {

class RemoteControlServer : public QObject {
  Q_OBJECT

 public:
  struct Limits {
    int clients = 4;                  // identified or not; one more is closed at once
    qint64 messageBytes = 64 * 1024;  // a bigger message closes its client
    double requestsPerSecond = 50;    // each client's; a burst of `burst` is let through
    double burst = 100;
    // A client that has not identified by then is closed.
    std::chrono::milliseconds identifyWithin{10'000};
  };

  // `version` is ORBELLE's, answered as GetVersion's obsVersion.
  RemoteControlServer(RemoteControlTarget& target, std::string version, Limits limits,
                      QObject* parent = nullptr);
  RemoteControlServer(RemoteControlTarget& target, std::string version, QObject* parent = nullptr)
      : RemoteControlServer(target, std::move(version), Limits{}, parent) {}
  ~RemoteControlServer() override;

  // Listens on `address`:`port` (0: any free port) for clients that know
  // `password`, which is never logged nor sent. False, with the reason in
  // words, when it cannot (the port taken, an empty password).
  bool listen(const QHostAddress& address, quint16 port, const std::string& password,
              QString* error = nullptr);
  // Closes every client and stops listening.
  void close();
  bool isListening() const;
  quint16 port() const;
  QHostAddress address() const;
  int clientCount() const { return static_cast<int>(clients_.size()); }
  // The clients past their password.
  int identifiedCount() const;

  // The application begins to quit: identified clients get ExitStarted.
  void exitStarted();
  // Reads the broadcast's state now (after the window itself started or
  // stopped it), instead of at the next tick.
  void broadcastChanged();

  // What the events are made of, for the tests of the table.
  // The StreamStateChanged states that lead from `from` to `to`, in order
  // ("OBS_WEBSOCKET_OUTPUT_STARTING", ...); none when nothing changed.
  static std::vector<const char*> streamStateChanges(Broadcast::State from, Broadcast::State to);

 signals:
  // A client came, went or identified (the sheet shows the count).
  void clientsChanged(int count);

 private:
  struct Client {
    QPointer<QWebSocket> socket;
    QByteArray challenge;
    bool messagePack = false;  // else JSON
    bool identified = false;
    int64_t subscriptions = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled{};
    uint64_t incoming = 0, outgoing = 0;
  };

  void acceptConnection();
  void received(Client& client, const QJsonObject& message);
  // An identified client's message of op code `code`.
  void handle(Client& client, int code, const QJsonObject& data);
  void identify(Client& client, const QJsonObject& data);
  QJsonObject answer(Client& client, const QJsonObject& request);
  QJsonObject respond(const QString& type, const QJsonObject& data, int* status, QString* comment);
  void send(Client& client, int op, const QJsonObject& data);
  void shut(Client& client, int code, const QString& reason);
  void drop(QWebSocket* socket);
  Client* find(QWebSocket* socket);
  bool takeToken(Client& client);
  // Sends `type` to every identified client subscribed to `intent`.
  void broadcastEvent(const QString& type, int64_t intent, const QJsonObject& data);
  void pollState();
  void tickHealth();
  void updateTimers();
  QJsonObject streamStatus(const Broadcast::Health& health, Broadcast::State state) const;
  QJsonObject recordStatus(const Broadcast::Health& health) const;
  QJsonObject stats(const Broadcast::Health& health) const;

  RemoteControlTarget& target_;
  const std::string version_;
  const Limits limits_;
  std::unique_ptr<QWebSocketServer> server_;
  QByteArray salt_, secret_;  // the password is kept only as base64(SHA-256(password + salt))
  std::vector<std::unique_ptr<Client>> clients_;
  QTimer stateTimer_, healthTimer_;
  Broadcast::State lastState_ = Broadcast::State::Idle;
  bool lastRecording_ = false;
  std::string lastRecordingPath_;
  // The process's CPU time and the pictures encoded at the last health
  // tick, for GetStats' shares and rates.
  std::chrono::steady_clock::time_point lastTick_{};
  double lastCpuSeconds_ = 0, cpuUsage_ = 0;
  uint64_t lastPictures_ = 0;
  double activeFps_ = 0;
};

}  // namespace orbelle
