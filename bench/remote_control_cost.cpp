// What the remote control costs: the CPU this process adds with the server
// on and clients listening (its state read ten times a second, the health
// event once a second), idle and while live to a local nginx-rtmp, and the
// requests answered a second. The clients are obs-websocket-js under Node,
// in a process of their own, so their own CPU is not counted here.
//
//   remote_control_cost [SECONDS]   (each phase; 20 when not given)
// Needs the client package the remote tests install (ctest -R
// remote_client_install) and nginx with its rtmp module.

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Log.h"
#include "remote/RemoteControlProtocol.h"
#include "remote/RemoteControlServer.h"
#include "remote/TestBroadcastTarget.h"
#include "support/NginxRtmp.h"

using namespace orbelle;

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void turn(std::chrono::milliseconds t) {
  QEventLoop loop;
  QTimer::singleShot(t, &loop, &QEventLoop::quit);
  loop.exec();
}

// Percent of one core this process used over `t`, the event loop turning.
double cpuOver(std::chrono::seconds t) {
  const double c0 = cpuSeconds();
  const auto w0 = std::chrono::steady_clock::now();
  turn(t);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return 100.0 * (cpuSeconds() - c0) / wall;
}

std::unique_ptr<QProcess> client(const char* mode, quint16 port, const std::string& password,
                                 int clients, int requests = 0) {
  auto node = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ORBELLE_OBS_ENCODING", "json");
  env.insert("ORBELLE_CLIENTS", QString::number(clients));
  env.insert("ORBELLE_REQUESTS", QString::number(requests));
  env.insert("ORBELLE_NODE_MODULES", ORBELLE_NODE_MODULES);
  node->setProcessEnvironment(env);
  node->setProcessChannelMode(QProcess::MergedChannels);
  node->start("node", {ORBELLE_OBS_CLIENT, mode, QStringLiteral("ws://127.0.0.1:%1").arg(port),
                       QString::fromStdString(password)});
  return node;
}

std::string finish(QProcess& node) {
  QEventLoop loop;
  QObject::connect(&node, &QProcess::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(std::chrono::minutes(5), &loop, &QEventLoop::quit);
  if (node.state() != QProcess::NotRunning) loop.exec();
  return node.readAll().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The engine's lines per picture would bury the figures.
  setLogSink([](std::string_view) {});
  const std::chrono::seconds phase(argc > 1 ? std::atoi(argv[1]) : 20);
  orbelle::test::NginxRtmp rtmp;
  if (!rtmp.running()) return 1;
  orbelle::test::TestBroadcastTarget target(rtmp.url("bench"));
  RemoteControlServer::Limits limits;
  limits.requestsPerSecond = 1e9;  // the rate measured is the server's, not the cap's
  limits.burst = 1e9;
  RemoteControlServer server(target, "1.4.0", limits);
  const std::string password = remote::generatePassword();

  std::printf("phase of %lld s each; CPU in %% of one core, this process only\n",
              static_cast<long long>(phase.count()));
  for (const bool live : {false, true}) {
    if (live) {
      target.startStream();
      turn(std::chrono::seconds(3));
    }
    server.close();
    const double off = cpuOver(phase);
    server.listen(QHostAddress::LocalHost, 0, password);
    auto held = client("hold", server.port(), password, 4);
    turn(std::chrono::seconds(2));
    const double on = cpuOver(phase);
    const int listening = server.clientCount();
    held->terminate();
    const std::string said = finish(*held);
    std::printf("%s: server off %.2f %%, on with %d clients %.2f %%: added %.2f %% (%s)\n",
                live ? "live" : "idle", off, listening, on, on - off,
                said.substr(0, said.find('\n')).c_str());
  }
  for (const int clients : {1, 4}) {
    // How late a 5 ms timer on the server's thread fires while the
    // requests come: the longest the thread was kept from other work.
    QTimer beat;
    beat.setInterval(5);
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    std::chrono::steady_clock::duration latest{};
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const auto now = std::chrono::steady_clock::now();
      latest = std::max(latest, now - due);
      due = now + std::chrono::milliseconds(5);
    });
    beat.start();
    auto rate = client("rate", server.port(), password, clients, 20000 / clients);
    const std::string said = finish(*rate);
    beat.stop();
    std::printf(
        "live, GetStreamStatus, %d client(s): %s  the thread's timer at most %.1f ms late\n",
        clients, said.substr(0, said.find('\n')).c_str(),
        std::chrono::duration<double, std::milli>(latest).count());
  }
  target.stopStream();
  return 0;
}
