/*
 * Serves remote-control clients over WebSocket with a subset of the obs-websocket 5 protocol. A
 * connection becomes a Client, gets Hello with salt and challenge, and must answer with Identify
 * before its requests are handled; messages then pass through received, handle, answer and
 * respond, which asks the RemoteControlTarget or acts on it. Two timers run while at least one
 * client is identified: one turns changes of the broadcast's state into events, the other measures
 * load and sends health. Clients live in clients_, and drop destroys them, so a Client reference
 * must not be used after shut or drop; code that goes on looks the client up again by its socket.
 */
#include "remote/RemoteControlServer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/Log.h"
#include "platform/PrintableText.h"
#include "remote/MessagePack.h"
#include "remote/RemoteControlProtocol.h"

namespace orbelle {

using namespace remote;

namespace {

// The texts sent as outputState. Stream events use the whole set, recording events only the
// started and stopped ones, and pollState compares against them to tell whether the output counts
// as active.
constexpr const char* kStarting = "OBS_WEBSOCKET_OUTPUT_STARTING";
constexpr const char* kStarted = "OBS_WEBSOCKET_OUTPUT_STARTED";
constexpr const char* kStopping = "OBS_WEBSOCKET_OUTPUT_STOPPING";
constexpr const char* kStopped = "OBS_WEBSOCKET_OUTPUT_STOPPED";
constexpr const char* kReconnecting = "OBS_WEBSOCKET_OUTPUT_RECONNECTING";
constexpr const char* kReconnected = "OBS_WEBSOCKET_OUTPUT_RECONNECTED";

// The requests served, as GetVersion lists them.
const QStringList& availableRequests() {
  // This list only advertises: respond compares the names on its own, so a request added there has
  // to be added here too, or clients that read availableRequests will not know of it.
  static const QStringList list{
      "GetVersion", "GetStats",     "GetStreamStatus", "StartStream",
      "StopStream", "ToggleStream", "GetRecordStatus",
  };
  return list;
}
// A batch longer than this is refused whole.
constexpr qsizetype kBatchMost = 50;

// Lost counts as active because the broadcast is still on while it reconnects. Connecting does
// not: GetStreamStatus then says outputActive false, though running below is true and StartStream
// is refused.
bool active(Broadcast::State s) {
  return s == Broadcast::State::Live || s == Broadcast::State::Lost;
}
bool running(Broadcast::State s) { return s == Broadcast::State::Connecting || active(s); }

// "HH:MM:SS.mmm", as the protocol's output timecodes.
QString timecode(std::chrono::milliseconds t) {
  // 3,723,004 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds and 4 ms:
  // "01:02:03.004". Hours are not wrapped, so 100 hours print with three digits.
  const long long ms = t.count();
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3'600'000, ms / 60'000 % 60,
                ms / 1000 % 60, ms % 1000);
  return QString::fromLatin1(text);
}

// User and system time of the whole process, all its threads together. Only the difference of two
// readings is of use; with several threads busy it can grow faster than the clock.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory in MB, from the kernel's count of pages.
double residentMegabytes() {
  // The "e" keeps the descriptor from being inherited by programs this process starts.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  long long size = 0, resident = 0;
  // The first two fields are the total and the resident size, both in pages. With pages of 4096
  // bytes, 25,600 resident pages give 104.8576 MB, as a megabyte is 1,000,000 bytes here. A file
  // that cannot be opened or read gives 0.
  const int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

QString peerText(const QWebSocket& socket) {
  return socket.peerAddress().toString() + QLatin1Char(':') + QString::number(socket.peerPort());
}

}  // namespace

// The timers are only set up here. updateTimers starts them once a client has identified, so a
// server nobody uses does no polling.
RemoteControlServer::RemoteControlServer(RemoteControlTarget& target, std::string version,
                                         Limits limits, QObject* parent)
    : QObject(parent), target_(target), version_(std::move(version)), limits_(limits) {
  stateTimer_.setInterval(100);
  healthTimer_.setInterval(1000);
  connect(&stateTimer_, &QTimer::timeout, this, &RemoteControlServer::pollState);
  connect(&healthTimer_, &QTimer::timeout, this, &RemoteControlServer::tickHealth);
}

RemoteControlServer::~RemoteControlServer() { close(); }

// Starts anew each time: a server already running is closed first, its clients with it, even when
// the new password or address is then refused. After a return of false nothing is listening.
bool RemoteControlServer::listen(const QHostAddress& address, quint16 port,
                                 const std::string& password, QString* error) {
  close();
  if (password.empty()) {
    if (error) *error = QStringLiteral("The remote control needs a password.");
    return false;
  }
  // A child too: a server whose deletion was put off goes with this object
  // at the latest.
  server_ = std::make_unique<QWebSocketServer>(QStringLiteral("ORBELLE"),
                                               QWebSocketServer::NonSecureMode, this);
  server_->setSupportedSubprotocols(
      {QString::fromLatin1(kSubprotocol), QString::fromLatin1(kMessagePackSubprotocol)});
  server_->setMaxPendingConnections(limits_.clients);
  // The time for the WebSocket handshake; acceptConnection grants the same span again for the
  // Identify that must follow it.
  server_->setHandshakeTimeout(limits_.identifyWithin);
  if (!server_->listen(address, port)) {
    if (error)
      *error = QStringLiteral("The remote control cannot listen on %1 port %2: %3")
                   .arg(address.toString())
                   .arg(port)
                   .arg(server_->errorString());
    // May be deleted at once, unlike in close: it never listened, so no socket's call can be
    // running inside it.
    server_.reset();
    return false;
  }
  // A new salt with each successful listen, shared by the clients of that run; the challenge, in
  // contrast, is made anew for each connection.
  salt_ = randomBase64(32);
  // The inner half of the authentication string, base64(SHA-256(password + salt)). It does not
  // depend on the challenge, so it is worked out once and the password itself need not be kept;
  // identify adds the outer half.
  secret_ = QCryptographicHash::hash(QByteArray::fromStdString(password) + salt_,
                                     QCryptographicHash::Sha256)
                .toBase64();
  connect(server_.get(), &QWebSocketServer::newConnection, this,
          &RemoteControlServer::acceptConnection);
  lastState_ = target_.state();
  // The port is asked back from the server because a request for port 0 lets the system choose
  // one.
  logf("Remote control: listening on %s port %u", address.toString().toStdString().c_str(),
       static_cast<unsigned>(server_->serverPort()));
  return true;
}

// May be called when nothing is open: listen and the destructor both do so. The signal goes out
// last, when the list, the server and the timers have already settled, and only if there were
// clients to lose.
void RemoteControlServer::close() {
  for (auto& client : clients_) {
    if (client->socket) {
      // Cut off before closing, or a disconnected signal from the close would reach drop, which
      // erases from clients_ while this loop walks over it.
      client->socket->disconnect(this);
      client->socket->close(QWebSocketProtocol::CloseCodeGoingAway,
                            QStringLiteral("The remote control was turned off"));
      client->socket->deleteLater();
    }
  }
  const bool had = !clients_.empty();
  clients_.clear();
  if (server_) {
    server_->close();
    // Later: a close may come from inside one of its sockets' calls (a
    // client's message), which still needs it when this returns.
    server_.release()->deleteLater();
  }
  secret_.clear();
  // With the list empty this stops both timers.
  updateTimers();
  if (had) emit clientsChanged(0);
}

// Counts those past authentication; clients_ also holds connections that have had their Hello but
// have not identified yet.
int RemoteControlServer::identifiedCount() const {
  return static_cast<int>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->identified; }));
}

bool RemoteControlServer::isListening() const { return server_ && server_->isListening(); }
quint16 RemoteControlServer::port() const { return server_ ? server_->serverPort() : 0; }
QHostAddress RemoteControlServer::address() const {
  return server_ ? server_->serverAddress() : QHostAddress();
}

void RemoteControlServer::acceptConnection() {
  // Takes what is waiting until the queue gives null, so several connections that came in together
  // are all served by one signal.
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    // Connections not yet identified count towards the limit too, so they hold a place until they
    // identify, leave or run out of time.
    if (static_cast<int>(clients_.size()) >= limits_.clients) {
      logf("Remote control: %s turned away: %d clients are connected already",
           peerText(*socket).toStdString().c_str(), limits_.clients);
      socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                    QStringLiteral("Too many clients"));
      socket->deleteLater();
      continue;
    }
    // Qt makes the socket a child of the server that accepted it. Moved under this object, it does
    // not go down with the server, and its own deleteLater decides when it ends.
    socket->setParent(this);
    // A bigger message is not read into memory: Qt closes the socket with
    // "message too big" (1009).
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(limits_.messageBytes));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(limits_.messageBytes));
    auto client = std::make_unique<Client>();
    client->socket = socket;
    // Without a subprotocol asked for, JSON, as the protocol says.
    client->messagePack = socket->subprotocol() == QLatin1String(kMessagePackSubprotocol);
    client->challenge = randomBase64(32);
    // Starts with a full bucket, so a tool may send its opening requests in one go; see takeToken.
    client->tokens = limits_.burst;
    client->refilled = std::chrono::steady_clock::now();
    // Goes with the socket, which is deleted later than any of its calls.
    QTimer::singleShot(limits_.identifyWithin, socket, [this, socket] {
      // A client that left in the meantime is not found, and one that identified is left alone, so
      // the timer need not be cancelled.
      if (Client* c = find(socket); c && !c->identified)
        shut(*c, NotIdentified, QStringLiteral("No Identify came in time"));
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
      // The lambdas hold the socket, not the Client, and look it up each time: a message that
      // comes after the client was dropped finds nothing and is ignored.
      Client* c = find(socket);
      if (!c) return;
      if (c->messagePack)
        return shut(*c, MessageDecodeError, QStringLiteral("Text in a MessagePack session"));
      ++c->incoming;
      QJsonParseError parseError{};
      const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
      if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return shut(*c, MessageDecodeError, QStringLiteral("The message is not a JSON object"));
      received(*c, doc.object());
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray& bytes) {
              Client* c = find(socket);
              if (!c) return;
              if (!c->messagePack)
                return shut(*c, MessageDecodeError,
                            QStringLiteral("Binary messages are not JSON text"));
              // Counted before it is decoded, as in the text handler; GetStats reports the sum.
              ++c->incoming;
              QString why;
              const auto value = fromMessagePack(bytes, &why);
              if (!value || !value->isObject())
                return shut(*c, MessageDecodeError,
                            QStringLiteral("The message is not a MessagePack map: %1").arg(why));
              received(*c, value->toObject());
            });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { drop(socket); });
    // Taken before the move. The unique_ptr changes hands but the Client stays where it is, so the
    // reference holds after push_back, and also when the vector grows later.
    Client& c = *client;
    clients_.push_back(std::move(client));
    emit clientsChanged(clientCount());
    // The first message of a session. A client answers it with an Identify whose authentication is
    // made from the password, this salt and this challenge.
    send(c, Hello,
         QJsonObject{{"obsWebSocketVersion", QString::fromLatin1(kProtocolVersion)},
                     {"rpcVersion", kRpcVersion},
                     {"authentication", QJsonObject{{"challenge", QString::fromLatin1(c.challenge)},
                                                    {"salt", QString::fromLatin1(salt_)}}}});
  }
}

// Null means that the client was dropped, which is how code that has called out to others learns
// whether its client is still there.
RemoteControlServer::Client* RemoteControlServer::find(QWebSocket* socket) {
  for (auto& c : clients_)
    if (c->socket == socket) return c.get();
  return nullptr;
}

// Calling it for a socket no longer in the list does nothing. The Client is destroyed here, while
// the socket is only marked for deletion, since this often runs inside one of the socket's own
// signals.
void RemoteControlServer::drop(QWebSocket* socket) {
  const auto it = std::find_if(clients_.begin(), clients_.end(),
                               [socket](const auto& c) { return c->socket == socket; });
  if (it == clients_.end()) return;
  clients_.erase(it);
  socket->deleteLater();
  // The one that left may have been the last identified client, and then the timers have to stop.
  updateTimers();
  emit clientsChanged(clientCount());
}

// Closes with a code and a reason the tool can show, then drops the client. The reference passed
// in is dead on return, which is why callers return right away.
void RemoteControlServer::shut(Client& client, int code, const QString& reason) {
  QWebSocket* socket = client.socket;
  if (!socket) return;
  logf("Remote control: closed %s (%d): %s", peerText(*socket).toStdString().c_str(), code,
       reason.toStdString().c_str());
  // Keeps close from calling drop through the disconnected signal, and further messages from
  // arriving while the closing handshake is under way.
  socket->disconnect(this);
  // The protocol's own codes lie above the standard's; Qt passes the number
  // on as it is.
  socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
  drop(socket);
}

// Wraps the data in the envelope the protocol uses for all messages, op and d, and writes it in
// the encoding the client chose at the handshake.
void RemoteControlServer::send(Client& client, int op, const QJsonObject& data) {
  if (!client.socket) return;
  ++client.outgoing;
  const QJsonObject message{{"op", op}, {"d", data}};
  if (client.messagePack)
    client.socket->sendBinaryMessage(toMessagePack(message));
  else
    client.socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// A token bucket: time fills it at requestsPerSecond up to burst, and each call takes one token, a
// refused call as well. With a burst of 10 and no time passing, ten calls leave 9 down to 0 and
// are served; the eleventh leaves -1 and is refused.
bool RemoteControlServer::takeToken(Client& client) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - client.refilled).count();
  // Set on each call, so the same stretch of time is not credited twice.
  client.refilled = now;
  client.tokens = std::min(limits_.burst, client.tokens + elapsed * limits_.requestsPerSecond);
  // Below zero the requests are refused, and counted: a client that keeps
  // on a whole burst past the cap is closed (see received).
  client.tokens = std::max(-limits_.burst, client.tokens - 1);
  return client.tokens >= 0;
}

// Checks the envelope and the session's stage before anything is acted on. A breach of the
// protocol closes the connection, whereas a request that merely fails gets a response with a
// status.
void RemoteControlServer::received(Client& client, const QJsonObject& message) {
  QWebSocket* socket = client.socket;
  // Tools for version 4 send request-type and no op. Checked first, so that they hear that their
  // version is not served rather than that an op code is missing.
  if (!client.identified && message.contains(QStringLiteral("request-type")))
    return shut(client, UnsupportedRpcVersion,
                QStringLiteral("obs-websocket 4 requests are not served"));
  const QJsonValue op = message.value(QStringLiteral("op"));
  if (!op.isDouble()) return shut(client, UnknownOpCode, QStringLiteral("No op code"));
  const QJsonValue d = message.value(QStringLiteral("d"));
  if (!d.isObject()) return shut(client, MissingDataField, QStringLiteral("No data object"));
  const QJsonObject data = d.toObject();
  // A number that is not whole, such as 1.5, becomes -1 and so matches no op code.
  const int code = op.toInt(-1);
  if (!client.identified) {
    if (code != Identify) return shut(client, NotIdentified, QStringLiteral("Identify first"));
    return identify(client, data);
  }
  handle(client, code, data);
  // Looked up again because handle may have closed the client. The check comes after the whole
  // message, so a batch is answered in full before its sender is closed. With a burst of 10,
  // twenty requests at once bring the tokens to -10 and end the session.
  if (Client* still = find(socket); still && still->tokens <= -limits_.burst)
    shut(*still, SessionInvalidated,
         QStringLiteral("Requests kept coming past %1 a second").arg(limits_.requestsPerSecond));
}

void RemoteControlServer::handle(Client& client, int code, const QJsonObject& data) {
  switch (code) {
    case Identify: return shut(client, AlreadyIdentified, QStringLiteral("Already identified"));
    case Reidentify: {
      // Out of tokens, the message is passed over without an answer; it carries no requestId that
      // a refusal could refer to.
      if (!takeToken(client)) return;
      const QJsonValue subs = data.value(QStringLiteral("eventSubscriptions"));
      if (!subs.isUndefined() && !subs.isDouble())
        return shut(client, InvalidDataFieldType, QStringLiteral("eventSubscriptions"));
      // Leaving eventSubscriptions out does not keep the former choice: it sets SubscribeAll, just
      // as in Identify.
      client.subscriptions = subs.isDouble() ? static_cast<int64_t>(subs.toDouble()) : SubscribeAll;
      return send(client, Identified, QJsonObject{{"negotiatedRpcVersion", kRpcVersion}});
    }
    case Request: {
      if (!data.value(QStringLiteral("requestId")).isString())
        return shut(client, MissingDataField, QStringLiteral("requestId"));
      const QJsonObject response = answer(client, data);
      return send(client, RequestResponse, response);
    }
    case RequestBatch: {
      if (!data.value(QStringLiteral("requestId")).isString())
        return shut(client, MissingDataField, QStringLiteral("requestId"));
      const QJsonValue requests = data.value(QStringLiteral("requests"));
      if (!requests.isArray()) return shut(client, MissingDataField, QStringLiteral("requests"));
      const QJsonArray list = requests.toArray();
      if (list.size() > kBatchMost)
        return shut(client, InvalidDataFieldValue,
                    QStringLiteral("A batch of more than %1 requests").arg(kBatchMost));
      const bool haltOnFailure = data.value(QStringLiteral("haltOnFailure")).toBool(false);
      QJsonArray results;
      // Runs in the order given, and each entry takes a token of its own, so a long batch can run
      // dry midway; the entries after that come back as failed results.
      for (const QJsonValue& r : list) {
        if (!r.isObject()) return shut(client, InvalidDataFieldType, QStringLiteral("requests"));
        const QJsonObject result = answer(client, r.toObject());
        results.append(result);
        // The result that failed is appended before the stop, so when a batch of five fails at its
        // second entry, two results are sent and the failure is the last of them.
        if (haltOnFailure &&
            !result.value(QStringLiteral("requestStatus")).toObject().value("result").toBool())
          break;
      }
      return send(client, RequestBatchResponse,
                  QJsonObject{{"requestId", data.value(QStringLiteral("requestId"))},
                              {"results", results}});
    }
    default:
      return shut(client, UnknownOpCode, QStringLiteral("Op code %1 is not served").arg(code));
  }
}

// Nothing about the session changes until all checks have passed; a failed one closes the
// connection, so a client gets one try per challenge.
void RemoteControlServer::identify(Client& client, const QJsonObject& data) {
  const QJsonValue rpc = data.value(QStringLiteral("rpcVersion"));
  if (!rpc.isDouble()) return shut(client, MissingDataField, QStringLiteral("rpcVersion"));
  if (rpc.toInt() != kRpcVersion)
    return shut(client, UnsupportedRpcVersion,
                QStringLiteral("Only rpcVersion %1 is served").arg(kRpcVersion));
  const QJsonValue auth = data.value(QStringLiteral("authentication"));
  // The outer half of the authentication string: secret_ is already the base64 text of the inner
  // hash, so this equals authenticationString with the same password, salt and challenge.
  const QByteArray expected =
      QCryptographicHash::hash(secret_ + client.challenge, QCryptographicHash::Sha256).toBase64();
  if (!auth.isString() || !equalInConstantTime(auth.toString().toUtf8(), expected))
    return shut(client, AuthenticationFailed, QStringLiteral("Authentication failed"));
  const QJsonValue subs = data.value(QStringLiteral("eventSubscriptions"));
  if (!subs.isUndefined() && !subs.isDouble())
    return shut(client, InvalidDataFieldType, QStringLiteral("eventSubscriptions"));
  client.subscriptions = subs.isDouble() ? static_cast<int64_t>(subs.toDouble()) : SubscribeAll;
  // Has to be set before updateTimers below, which looks for an identified client to start the
  // timers.
  client.identified = true;
  logf("Remote control: %s identified", peerText(*client.socket).toStdString().c_str());
  send(client, Identified, QJsonObject{{"negotiatedRpcVersion", kRpcVersion}});
  updateTimers();
  emit clientsChanged(clientCount());
}

// Makes the response for one request, alone or from a batch. Type and id are handed back as they
// came, so the client can match them; a field that was missing stays out, since an undefined value
// is not stored in a JSON object.
QJsonObject RemoteControlServer::answer(Client& client, const QJsonObject& request) {
  QJsonObject response{{"requestType", request.value(QStringLiteral("requestType"))},
                       {"requestId", request.value(QStringLiteral("requestId"))}};
  // respond touches the status only when something fails, so this stands for a request that went
  // through.
  int status = Success;
  QString comment;
  QJsonObject data;
  const QJsonValue type = request.value(QStringLiteral("requestType"));
  // Asked before the type is looked at, so requests without a valid type use up tokens as well.
  if (!takeToken(client)) {
    status = RequestProcessingFailed;
    comment = QStringLiteral("Too many requests: at most %1 a second")
                  .arg(limits_.requestsPerSecond, 0, 'f', 0);
  } else if (!type.isString() || type.toString().isEmpty()) {
    status = MissingRequestType;
  } else {
    data = respond(type.toString(), request.value(QStringLiteral("requestData")).toObject(),
                   &status, &comment);
  }
  QJsonObject requestStatus{{"result", status == Success}, {"code", status}};
  if (!comment.isEmpty()) requestStatus.insert(QStringLiteral("comment"), comment);
  response.insert(QStringLiteral("requestStatus"), requestStatus);
  // Left out when empty, as after StartStream, which has nothing to report beyond its status.
  if (!data.isEmpty()) response.insert(QStringLiteral("responseData"), data);
  return response;
}

// Carries out one request by name. The queries return early; the three that change the stream
// share the code below them. The request's own data is not used, as none of the requests served
// takes any.
QJsonObject RemoteControlServer::respond(const QString& type, const QJsonObject&, int* status,
                                         QString* comment) {
  if (type == QLatin1String("GetVersion")) {
    return QJsonObject{
        {"obsVersion", QString::fromStdString("ORBELLE " + version_)},
        {"obsWebSocketVersion", QString::fromLatin1(kProtocolVersion)},
        {"rpcVersion", kRpcVersion},
        {"availableRequests", QJsonArray::fromStringList(availableRequests())},
        {"supportedImageFormats", QJsonArray()},
        {"platform", QStringLiteral("linux")},
        {"platformDescription", QSysInfo::prettyProductName()},
    };
  }
  if (type == QLatin1String("GetStats")) return stats(target_.health());
  if (type == QLatin1String("GetStreamStatus"))
    return streamStatus(target_.health(), target_.state());
  if (type == QLatin1String("GetRecordStatus")) return recordStatus(target_.health());
  const bool start = type == QLatin1String("StartStream");
  const bool stop = type == QLatin1String("StopStream");
  const bool toggle = type == QLatin1String("ToggleStream");
  if (!start && !stop && !toggle) {
    *status = UnknownRequestType;
    *comment = QStringLiteral("ORBELLE does not serve %1").arg(type.left(100));
    return {};
  }
  const Broadcast::State now = target_.state();
  // Taken before acting and used for the answer as well. Stopping counts as not running, so
  // StartStream then goes on to the target, and a refusal from there is passed back as the
  // comment.
  const bool on = running(now);
  if (start && on) {
    *status = OutputRunning;
    return {};
  }
  if (stop && !on) {
    *status = OutputNotRunning;
    return {};
  }
  if (on) {
    target_.stopStream();
  } else {
    const std::string refusal = target_.startStream();
    if (!refusal.empty()) {
      *status = RequestProcessingFailed;
      *comment = QString::fromStdString(printableText(refusal));
      return {};
    }
  }
  // Looks at the state now instead of waiting for the timer, so an event for a change already
  // visible goes out ahead of the response to the request that caused it.
  broadcastChanged();
  // The state the toggle asked for: if the stream was on, the answer is false. A start may still
  // be connecting at this point.
  if (toggle) return QJsonObject{{"outputActive", !on}};
  return {};
}

// The data of GetStreamStatus, and also the base of the Health event in tickHealth, so a field
// changed here changes in both. Time and congestion read 0 unless the stream is active. For
// congestion, 500,000 µs in the queue give 0.25, and 3,000,000 µs are held at 1.
QJsonObject RemoteControlServer::streamStatus(const Broadcast::Health& h,
                                              Broadcast::State state) const {
  const auto live = std::chrono::duration_cast<std::chrono::milliseconds>(h.live);
  // The share of the last two seconds of media still waiting for the
  // connection: 0 while it keeps up, 1 when it is two seconds behind.
  const double congestion = std::clamp(static_cast<double>(h.engine.queuedUs) / 2e6, 0.0, 1.0);
  return QJsonObject{
      {"outputActive", active(state)},
      {"outputReconnecting", state == Broadcast::State::Lost},
      {"outputTimecode", timecode(active(state) ? live : std::chrono::milliseconds{0})},
      {"outputDuration", static_cast<double>(active(state) ? live.count() : 0)},
      {"outputCongestion", active(state) ? congestion : 0.0},
      {"outputBytes", static_cast<double>(h.engine.bytesWritten)},
      {"outputSkippedFrames",
       static_cast<double>(h.engine.picturesDropped + h.engine.picturesNotSent)},
      {"outputTotalFrames", static_cast<double>(h.engine.picturesEncoded)},
  };
}

QJsonObject RemoteControlServer::recordStatus(const Broadcast::Health& h) const {
  const auto live = std::chrono::duration_cast<std::chrono::milliseconds>(h.live);
  return QJsonObject{
      {"outputActive", h.recording},
      {"outputPaused", false},
      {"outputTimecode", timecode(h.recording ? live : std::chrono::milliseconds{0})},
      {"outputDuration", static_cast<double>(h.recording ? live.count() : 0)},
      {"outputBytes", static_cast<double>(h.recordingBytes)},
  };
}

// CPU use and picture rate are those of the last tickHealth, while memory is read on the spot.
// Pictures the capture dropped did not reach the encoder, so they are added for the render total:
// 5,990 encoded and 10 dropped give 6,000, of which 10 were skipped.
QJsonObject RemoteControlServer::stats(const Broadcast::Health& h) const {
  uint64_t incoming = 0, outgoing = 0;
  for (const auto& c : clients_) {
    incoming += c->incoming;
    outgoing += c->outgoing;
  }
  return QJsonObject{
      {"cpuUsage", cpuUsage_},
      {"memoryUsage", residentMegabytes()},
      {"activeFps", activeFps_},
      {"averageFrameRenderTime", static_cast<double>(h.engine.pictureDelayUs) / 1000.0},
      {"renderSkippedFrames", static_cast<double>(h.picturesDroppedByCapture)},
      {"renderTotalFrames",
       static_cast<double>(h.engine.picturesEncoded + h.picturesDroppedByCapture)},
      {"outputSkippedFrames",
       static_cast<double>(h.engine.picturesDropped + h.engine.picturesNotSent)},
      {"outputTotalFrames", static_cast<double>(h.engine.picturesEncoded)},
      {"webSocketSessionIncomingMessages", static_cast<double>(incoming)},
      {"webSocketSessionOutgoingMessages", static_cast<double>(outgoing)},
  };
}

// Lists the events that lead from one state to another, in order, because polling may miss what
// lay between. Idle to Live gives starting and started, though Connecting was not seen; Live to
// Idle gives stopping and stopped.
std::vector<const char*> RemoteControlServer::streamStateChanges(Broadcast::State from,
                                                                 Broadcast::State to) {
  using S = Broadcast::State;
  if (from == to) return {};
  std::vector<const char*> out;
  // The way from `from` down to Idle, then from Idle up to `to`, each
  // step said once; a reconnection is said between two active states.
  if (active(from) && active(to)) return {to == S::Lost ? kReconnecting : kReconnected};
  // Starting was already said when Connecting was reached, so only the rest is added; without this
  // case the code below would report a stop and a new start.
  if ((from == S::Connecting && active(to))) {
    out.push_back(kStarted);
    if (to == S::Lost) out.push_back(kReconnecting);
    return out;
  }
  if (from == S::Connecting || active(from)) {
    out.push_back(kStopping);
    if (to == S::Stopping) return out;
    // Reached when the poll sees the stream beyond its stop. Live to Connecting therefore gives
    // stopping, stopped and starting: one broadcast ended and another began between two looks.
    out.push_back(kStopped);
  } else if (from == S::Stopping) {
    out.push_back(kStopped);
  }
  if (to == S::Connecting || active(to)) out.push_back(kStarting);
  if (active(to)) out.push_back(kStarted);
  if (to == S::Lost) out.push_back(kReconnecting);
  return out;
}

void RemoteControlServer::broadcastChanged() { pollState(); }

void RemoteControlServer::pollState() {
  const Broadcast::State now = target_.state();
  if (now == lastState_) return;
  const auto changes = streamStateChanges(lastState_, now);
  // Stored before the events go out, so that a poll made while they are being sent does not report
  // the same change again.
  lastState_ = now;
  for (const char* state : changes) {
    const QLatin1String name(state);
    // A stream that is reconnecting still counts as active, in keeping with active() above;
    // starting, stopping and stopped give false.
    const bool outputActive = name == QLatin1String(kStarted) ||
                              name == QLatin1String(kReconnecting) ||
                              name == QLatin1String(kReconnected);
    broadcastEvent(QStringLiteral("StreamStateChanged"), SubscribeOutputs,
                   QJsonObject{{"outputActive", outputActive}, {"outputState", name}});
  }
}

// Measures the load since the last tick, reports a recording that began or ended, and sends the
// Health event. The first tick has nothing to compare with, so it only stores its readings.
void RemoteControlServer::tickHealth() {
  const auto now = std::chrono::steady_clock::now();
  const double cpu = processCpuSeconds();
  const Broadcast::Health h = target_.health();
  if (lastTick_ != std::chrono::steady_clock::time_point{}) {
    // The rates divide by the time that really passed, not by the timer's interval, so a late tick
    // does not distort them. Half a second of CPU time within one second gives 50; several busy
    // threads can give more than 100.
    const double wall = std::chrono::duration<double>(now - lastTick_).count();
    if (wall > 0) {
      cpuUsage_ = 100.0 * (cpu - lastCpuSeconds_) / wall;
      const uint64_t pictures = h.engine.picturesEncoded;
      // The count can start over from a lower number. The difference is unsigned and would wrap to
      // a huge value, so that tick reports 0.
      activeFps_ =
          pictures >= lastPictures_ ? static_cast<double>(pictures - lastPictures_) / wall : 0.0;
    }
  }
  lastTick_ = now;
  lastCpuSeconds_ = cpu;
  lastPictures_ = h.engine.picturesEncoded;

  if (h.recording != lastRecording_) {
    // Once a recording has ended, the path comes from the one remembered at its start, so the
    // stopped event can still name the file.
    const QString path = QString::fromStdString(h.recording ? h.recordingPath : lastRecordingPath_);
    lastRecording_ = h.recording;
    if (h.recording) lastRecordingPath_ = h.recordingPath;
    QJsonObject data{{"outputActive", h.recording},
                     {"outputState", QLatin1String(h.recording ? kStarted : kStopped)}};
    if (!path.isEmpty()) data.insert(QStringLiteral("outputPath"), path);
    broadcastEvent(QStringLiteral("RecordStateChanged"), SubscribeOutputs, data);
  }

  const Broadcast::State state = target_.state();
  QJsonObject health = streamStatus(h, state);
  health.insert(QStringLiteral("state"),
                QLatin1String(state == Broadcast::State::Idle         ? "idle"
                              : state == Broadcast::State::Connecting ? "connecting"
                              : state == Broadcast::State::Live       ? "live"
                              : state == Broadcast::State::Lost       ? "reconnecting"
                                                                      : "stopping"));
  health.insert(QStringLiteral("reconnections"), static_cast<double>(h.reconnections));
  health.insert(QStringLiteral("attempts"), static_cast<double>(h.attempts));
  health.insert(QStringLiteral("secondsToRetry"), h.secondsToRetry);
  health.insert(QStringLiteral("picturesDroppedByCapture"),
                static_cast<double>(h.picturesDroppedByCapture));
  health.insert(QStringLiteral("soundDroppedByCapture"),
                static_cast<double>(h.soundDroppedByCapture));
  health.insert(QStringLiteral("videoBitrate"), h.engine.videoBitrate);
  health.insert(QStringLiteral("recording"), h.recording);
  health.insert(QStringLiteral("recordingBytes"), static_cast<double>(h.recordingBytes));
  health.insert(QStringLiteral("cpuUsage"), cpuUsage_);
  broadcastEvent(QStringLiteral("VendorEvent"), SubscribeVendors,
                 QJsonObject{{"vendorName", QStringLiteral("orbelle")},
                             {"eventType", QStringLiteral("Health")},
                             {"eventData", health}});
}

// Sends one event to the identified clients whose subscriptions share a bit with the intent. A
// client subscribed to 64 gets stream and recording changes, but not Health, whose bit is 512.
void RemoteControlServer::broadcastEvent(const QString& type, int64_t intent,
                                         const QJsonObject& data) {
  QJsonObject event{{"eventType", type}, {"eventIntent", static_cast<double>(intent)}};
  if (!data.isEmpty()) event.insert(QStringLiteral("eventData"), data);
  for (auto& c : clients_)
    if (c->identified && (c->subscriptions & intent)) send(*c, Event, event);
}

void RemoteControlServer::exitStarted() {
  broadcastEvent(QStringLiteral("ExitStarted"), SubscribeGeneral, {});
  // Pushes the buffered bytes out now, since the event loop that would otherwise write them may
  // not run again before the program ends.
  for (auto& c : clients_)
    if (c->socket) c->socket->flush();
}

// To be called after each change in who is identified; identify, drop and close do so. The two
// timers start and stop together, so looking at one is enough.
void RemoteControlServer::updateTimers() {
  const bool anyone =
      std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->identified; });
  if (anyone && !stateTimer_.isActive()) {
    // Changes made while nobody was listening are not told afterwards: the first client starts
    // from the state as it is now. A second client does not reset this, or a change not yet polled
    // would be lost to the first.
    lastState_ = target_.state();
    stateTimer_.start();
    healthTimer_.start();
  } else if (!anyone) {
    stateTimer_.stop();
    healthTimer_.stop();
  }
}

}  // namespace orbelle
