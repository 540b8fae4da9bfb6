// The sign-in client against the stand-in service on 127.0.0.1, and against
// peers that refuse, do not exist or never answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QtPrinting.h"
#include "account/QAuthentication.h"
#include "platform/HttpGet.h"
#include "support/CannedHttpServer.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/ServiceFixture.h"
#include "support/SilentServer.h"

namespace orbelle {
namespace {

using testing::HasSubstr;

constexpr int kRtmpPort = 19350;

// User names and passwords that an unescaped query would mangle: "&", "#"
// and "=" change its structure, "+" becomes a space, "%" starts an escape.
struct Credentials {
  const char* username;
  const char* password;
};
const Credentials kAwkward[] = {
    {"plus+user", "p&ss+w#rd%=?/ \\\"<>"},
    {" spaced name ", "   "},
    {"per%cent", "%41%2B%"},
    {"ünï", "pässwörd€"},
};

// Escapes just the quote and the backslash, both of which occur in the first awkward password.
// Bytes of UTF-8 text pass through unchanged. Control characters are not handled, so the inputs
// must not contain any.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The literal leaves the account list open, the loop adds one account for each awkward pair, and
// the last line closes it. Every added entry begins with a comma, which relies on at least one
// account standing before it.
std::string accountsJson() {
  std::string json = R"({"accounts": [
    {"username": "demo", "password": "demo", "channels": ["Demo Channel", "Second"],
     "streams": ["demo_1001", "demo_1002"], "instances": [],
     "uri": "127.0.0.1:{RTMP_PORT}/live/", "server_type": "plain", "token": "tok+en/="},
    {"username": "wowza", "password": "wowza", "channels": ["Wowza Channel"],
     "streams": ["wowza_2001"], "instances": ["inst1?key=v"],
     "uri": "127.0.0.1:{RTMP_PORT}/live", "server_type": "wowza", "token": "w0wz4"},
    {"username": "security", "password": "security", "channels": ["Security", "Tokens"],
     "streams": ["streams_3001", "channels_3002"], "instances": ["security", "install"],
     "uri": "127.0.0.1:{RTMP_PORT}/live", "server_type": "wowza", "token": "s3c"})";
  for (const auto& c : kAwkward) {
    json += ",\n    {\"username\": " + jsonString(c.username) +
            ", \"password\": " + jsonString(c.password) +
            R"(, "channels": ["One"], "streams": ["s_1"], "instances": [],
     "uri": "127.0.0.1/live/", "server_type": "plain", "token": "t"})";
  }
  return json + "\n]}";
}

// A port on 127.0.0.1 that accepts connections (the kernel completes them)
// but never answers. Until then nothing is read from it, so a pending
// connection shows that a request was attempted.
class SilentPeer {
 public:
  // Binding to port 0 lets the system choose a free port, and getsockname() then reads back which
  // one it was. ntohs is needed because the address holds the port in network byte order.
  SilentPeer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { close(fd_); }

  int port() const { return port_; }
  // A listening socket polls as readable once a completed connection waits to be accepted. The
  // zero time-out makes this a look at the present state, not a wait. Nothing here ever accepts,
  // so a connection that came earlier still shows.
  bool connectionPending() const {
    pollfd ready{fd_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

// A port on 127.0.0.1 with nothing listening: one that was free a moment ago.
int closedPort() { return SilentPeer().port(); }

class QAuthenticationTest : public testing::Test {
 protected:
  // One service serves all tests of this suite. It is static because gtest makes a new fixture
  // object for every test, and it is released in TearDownTestSuite().
  static void SetUpTestSuite() {
    service_ = std::make_unique<test::ServiceFixture>(
        test::ServiceFixture::Options{accountsJson(), {}, kRtmpPort});
  }
  static void TearDownTestSuite() { service_.reset(); }

  static QString at(const char* account) {
    return QString::fromUtf8(account) + u'@' + QString::fromStdString(service_->host());
  }
  static QString chatAddress(const char* token, const char* id) {
    // All three values go into one arg() call, which replaces the markers in a single pass.
    // Chained calls would search the text already inserted, where a "%" and digit could be taken
    // for another marker.
    return QStringLiteral("http://%1/index.php?token=%2&channel_id=%3")
        .arg(QString::fromStdString(service_->host()), QLatin1String(token), QLatin1String(id));
  }
  static void expectEmptyResults(const QAuthentication& client) {
    EXPECT_TRUE(client.channels().isEmpty());
    EXPECT_TRUE(client.streams().isEmpty());
    EXPECT_TRUE(client.instances().isEmpty());
    EXPECT_TRUE(client.chats().isEmpty());
  }

  static std::unique_ptr<test::ServiceFixture> service_;
};

std::unique_ptr<test::ServiceFixture> QAuthenticationTest::service_;

// The accounts show two ways to the chat id. A plain server takes it from the stream name after
// the underscore, so "demo_1001" gives 1001. A wowza server takes it from the instance up to the
// "?", so "inst1?key=v" gives inst1. The "security" account has names that contain the reply's own
// key words, which a parser searching for bare words would trip over.
TEST_F(QAuthenticationTest, SignsInAndItsChatPagesOpen) {
  struct Case {
    const char* user;
    QStringList channels, streams, instances, chats;
    QString host, server_type;
    std::vector<std::string> chatTitles;
  } cases[] = {
      {"demo",
       {"Demo Channel", "Second"},
       {"demo_1001", "demo_1002"},
       {},
       {chatAddress("tok+en/=", "1001"), chatAddress("tok+en/=", "1002")},
       "rtmp://127.0.0.1:19350/live/",
       "plain",
       {"Chat: Demo Channel", "Chat: Second"}},
      {"wowza",
       {"Wowza Channel"},
       {"wowza_2001"},
       {"inst1?key=v"},
       {chatAddress("w0wz4", "inst1")},
       "rtmp://127.0.0.1:19350/live",
       "wowza",
       {"Chat: Wowza Channel"}},
      // Titles, stream names and instances that mention key words.
      {"security",
       {"Security", "Tokens"},
       {"streams_3001", "channels_3002"},
       {"security", "install"},
       {chatAddress("s3c", "security"), chatAddress("s3c", "install")},
       "rtmp://127.0.0.1:19350/live",
       "wowza",
       {"Chat: Security", "Chat: Tokens"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    QAuthentication client;
    // Each account's password equals its user name, so c.user serves as both. ASSERT stops here on
    // failure, since the comparisons after it would only repeat the same problem.
    ASSERT_TRUE(client.authenticate(at(c.user), c.user)) << client.error_message().toStdString();
    EXPECT_EQ(client.channels(), c.channels);
    EXPECT_EQ(client.streams(), c.streams);
    EXPECT_EQ(client.instances(), c.instances);
    EXPECT_EQ(client.chats(), c.chats);
    EXPECT_EQ(client.host(), c.host);
    EXPECT_EQ(client.server_type(), c.server_type);
    // The service finds each channel from its chat address: token and id
    // arrived intact.
    for (qsizetype i = 0; i < client.chats().size(); ++i) {
      const HttpGetReply page = httpGet(client.chats()[i].toStdString());
      ASSERT_TRUE(page.ok) << page.error;
      EXPECT_EQ(page.status, 200);
      EXPECT_THAT(page.body, HasSubstr(c.chatTitles[i]));
    }
  }
}

TEST_F(QAuthenticationTest, RefusalGivesServiceSentenceAndEmptyLists) {
  QAuthentication client;
  // The same client signs in first, so the empty results afterwards show that a refusal clears
  // what the earlier success had stored. "Demo" against "demo" also shows that the password is
  // compared with its case.
  ASSERT_TRUE(client.authenticate(at("demo"), "demo"));
  EXPECT_FALSE(client.authenticate(at("demo"), "Demo"));
  EXPECT_EQ(client.error_message(), "The username or password is incorrect");
  expectEmptyResults(client);
  EXPECT_TRUE(client.host().isEmpty());
  EXPECT_TRUE(client.server_type().isEmpty());
}

TEST_F(QAuthenticationTest, CredentialsReachServiceAsTypedAndNeverTheLog) {
  test::LogCapture log;
  for (const auto& c : kAwkward) {
    SCOPED_TRACE(c.username);
    const QString password = QString::fromUtf8(c.password);
    QAuthentication client;
    // The service accepts only the exact user name and password.
    EXPECT_TRUE(client.authenticate(at(c.username), password))
        << client.error_message().toStdString();
    EXPECT_EQ(client.channels(), QStringList{"One"});
    // One extra character has to be refused. Together with the success above, this shows that the
    // service received the whole password and not a shortened or altered one.
    EXPECT_FALSE(client.authenticate(at(c.username), password + u'x'));
  }
  for (const auto& line : log.lines()) {
    // One of the passwords is three spaces, so a log line with three spaces in a row would fail
    // here as well, whatever it was about.
    for (const auto& c : kAwkward) EXPECT_THAT(line, testing::Not(HasSubstr(c.password)));
    EXPECT_THAT(line, testing::Not(HasSubstr("tok+en")));
  }
}

// Each way of not getting a sign-in answer, in words that say what to check,
// the network's reason after them.
TEST_F(QAuthenticationTest, FailuresAreSaidInWordsAPersonCanActOn) {
  const QString closed = "127.0.0.1:" + QString::number(closedPort());
  const test::CannedHttpServer missing(404, "<html><body>No such page</body></html>");
  const test::CannedHttpServer broken(500, "Internal error & more");
  // The reply carries a sentence of its own in spite of status 403, and that sentence wins over
  // the HTTP error text. Of "Account+locked.+Call+us." only "Account locked" is expected: "+" is
  // read as a space, and the text ends before the first full stop.
  const test::CannedHttpServer refusing(403, "success=false&message=Account+locked.+Call+us.");
  auto host = [](const test::CannedHttpServer& server) {
    return QString::fromStdString(server.host());
  };
  struct Case {
    const char* name;
    QString user;
    QString error;
  } cases[] = {
      {"nothing listens", "demo@" + closed, "Cannot reach " + closed + " (connection refused)"},
      {"unknown host", "demo@orbelle-test.invalid",
       "Unknown host orbelle-test.invalid (couldn't resolve host name)"},
      {"no sign-in script on that host", "demo@" + host(missing),
       host(missing) + " answered with an error (HTTP 404 not found)"},
      {"service broken", "demo@" + host(broken),
       host(broken) + " answered with an error (HTTP 500 internal server error)"},
      {"refusal under an error status keeps the service's words", "demo@" + host(refusing),
       "Account locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QAuthentication client;
    EXPECT_FALSE(client.authenticate(c.user, "demo"));
    EXPECT_EQ(client.error_message(), c.error);
    expectEmptyResults(client);
  }
}

TEST_F(QAuthenticationTest, HostThatWouldReshapeTheAddressIsRefusedBeforeAnyRequest) {
  const SilentPeer peer;
  const QString host = "127.0.0.1:" + QString::number(peer.port());
  for (const char* suffix : {"/x", "?x=1", "#x", "\\x", " x", "\tx", ":81"}) {
    SCOPED_TRACE((host + suffix).toStdString());
    QAuthentication client;
    EXPECT_FALSE(client.authenticate("demo@" + host + suffix, "demo"));
    EXPECT_THAT(client.error_message().toStdString(), HasSubstr("is not a service host"));
  }
  QAuthentication client;
  EXPECT_FALSE(client.authenticate("demo@", "demo"));
  EXPECT_EQ(client.error_message(), "No service host is given after \"@\" in the user name.");
  // One look at the end covers all attempts above, because the peer accepts nothing and a
  // connection from any of them would still be waiting.
  EXPECT_FALSE(peer.connectionPending());
}

TEST_F(QAuthenticationTest, SignInsRunSideBySideOffTheMainThread) {
  std::vector<std::thread> threads;
  // Plain arrays let each thread write its own element without a lock. A std::vector<bool> would
  // not do, as its elements share bytes. The values are read only after every thread has been
  // joined.
  bool signedIn[4] = {};
  QStringList channels[4];
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      const char* user = i % 2 ? "wowza" : "demo";
      QAuthentication client;
      signedIn[i] = client.authenticate(at(user), user);
      channels[i] = client.channels();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(signedIn[i]);
    EXPECT_EQ(channels[i],
              i % 2 ? QStringList{"Wowza Channel"} : QStringList({"Demo Channel", "Second"}));
  }
}

TEST(HttpGetTest, PeerThatNeverAnswersTimesOut) {
  const SilentPeer peer;
  HttpGetOptions options;
  options.timeout = std::chrono::milliseconds(300);
  const HttpGetReply reply =
      httpGet("http://127.0.0.1:" + std::to_string(peer.port()) + "/", options);
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(reply.error, HasSubstr("timed out"));
  // The connection was made, so the 300 ms ran out while waiting for an answer and not while
  // connecting.
  EXPECT_TRUE(peer.connectionPending());
}

// A port on 127.0.0.1 whose connection attempts go unanswered, as on a
// network that drops them: it listens with no room for a connection it has
// not accepted, one connection fills that room, and the kernel drops the
// opening packets of every later attempt.
class FullBacklogPeer {
 public:
  // listenOnLoopback() reports the port through the pointer while listener_ is being initialised.
  // port_ therefore has to be declared before listener_; the other way round, its own initialiser
  // would set it back to 0 afterwards. filler_ comes last and is ready when the constructor body
  // connects it.
  FullBacklogPeer() : listener_(test::listenOnLoopback(&port_, 0, {}, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (listener_ < 0 ||
        connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot fill a listening socket on 127.0.0.1";
    }
  }
  // filler_ stays open for the object's whole life, since its connection is what keeps the backlog
  // full.
  ~FullBacklogPeer() {
    close(filler_);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int listener_;
  int filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

// The network's failures, named by host and port (never the path or query,
// which hold the password) with the reason after them. The connection is
// given up after its own limit, well inside the request's.
TEST(HttpGetTest, FailuresNameTheHostAndTheReason) {
  const int closed = closedPort();
  const test::SilentServer silent;
  const FullBacklogPeer dropping;
  using std::chrono::milliseconds;
  // In the last two rows one limit is short and the other long, which shows which of them ended
  // the request. The silent server uses up the 300 ms for the whole request and "did not answer";
  // the dropped attempts use up the 300 ms for connecting and give "Cannot reach". Both end in
  // "timed out".
  struct Case {
    const char* name;
    std::string hostAndPort;
    milliseconds timeout, connectTimeout;
    std::string error;
  } cases[] = {
      {"nothing listens", "127.0.0.1:" + std::to_string(closed), milliseconds(60000),
       milliseconds(10000),
       "Cannot reach 127.0.0.1:" + std::to_string(closed) + " (connection refused)"},
      {"unknown host", "orbelle-test.invalid", milliseconds(60000), milliseconds(10000),
       "Unknown host orbelle-test.invalid (couldn't resolve host name)"},
      {"server takes the request and stays silent", "127.0.0.1:" + std::to_string(silent.port()),
       milliseconds(300), milliseconds(10000),
       "127.0.0.1:" + std::to_string(silent.port()) + " did not answer (timed out)"},
      {"connection attempts dropped", "127.0.0.1:" + std::to_string(dropping.port()),
       milliseconds(60000), milliseconds(300),
       "Cannot reach 127.0.0.1:" + std::to_string(dropping.port()) + " (timed out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpGetOptions options;
    options.timeout = c.timeout;
    options.connectTimeout = c.connectTimeout;
    const HttpGetReply reply =
        httpGet("http://" + c.hostAndPort + "/sign-in?password=s3cret", options);
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.cancelled);
    EXPECT_NE(reply.code, 0);
    EXPECT_EQ(reply.error, c.error);
  }
}

// A stop from another thread ends a request that waits for an answer; the
// minute-long time-out would otherwise end it, with another reason.
TEST(HttpGetTest, StopEndsTheRequestAtOnce) {
  const SilentPeer peer;
  std::stop_source stop;
  HttpGetOptions options;
  options.stop = stop.get_token();
  HttpGetReply reply;
  std::thread request(
      [&] { reply = httpGet("http://127.0.0.1:" + std::to_string(peer.port()) + "/", options); });
  while (!peer.connectionPending()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  // reply is written by the other thread, so it may be read only after the join.
  request.join();
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.cancelled);
  EXPECT_EQ(reply.error, "The request was cancelled.");

  // A sign-in stopped before it starts sends nothing.
  const SilentPeer untouched;
  std::stop_source stopped;
  // The token is already stopped when authenticate() receives it. The peer would show a connection
  // if one had been tried, and the message is the same as for a request stopped halfway.
  stopped.request_stop();
  QAuthentication client;
  EXPECT_FALSE(client.authenticate("demo@127.0.0.1:" + QString::number(untouched.port()), "demo",
                                   stopped.get_token()));
  EXPECT_EQ(client.error_message(), "The request was cancelled.");
  EXPECT_FALSE(untouched.connectionPending());
}

}  // namespace
}  // namespace orbelle
