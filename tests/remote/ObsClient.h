#pragma once
// Runs the obs-websocket-js client script (obs-client.mjs) against a server
// on this thread's event loop, which keeps turning meanwhile.

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <string>

namespace orbelle::test {

struct ClientRun {
  int status = -1;
  std::string output;
};

// Runs the client script in `mode` against the server, the event loop
// turning meanwhile (the server lives on this thread). Bounded: a client
// that does not end in 4 minutes is killed.
inline ClientRun runClient(const std::string& mode, quint16 port, const std::string& password,
                           const char* encoding = "json") {
  QProcess node;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ORBELLE_OBS_ENCODING", QString::fromLatin1(encoding));
  env.insert("ORBELLE_NODE_MODULES", QString::fromLocal8Bit(std::getenv("ORBELLE_NODE_MODULES")));
  node.setProcessEnvironment(env);
  node.setProcessChannelMode(QProcess::MergedChannels);
  QEventLoop loop;
  QObject::connect(&node, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&node, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer::singleShot(std::chrono::minutes(4), &loop, &QEventLoop::quit);
  node.start("node", {QString::fromLocal8Bit(std::getenv("ORBELLE_OBS_CLIENT")),
                      QString::fromStdString(mode), QStringLiteral("ws://127.0.0.1:%1").arg(port),
                      QString::fromStdString(password)});
  loop.exec();
  ClientRun run;
  if (node.state() != QProcess::NotRunning) {
    node.kill();
    node.waitForFinished();
    run.output = "(killed after 4 minutes)\n";
  }
  run.output += node.readAll().toStdString();
  run.status = node.exitStatus() == QProcess::NormalExit ? node.exitCode() : -1;
  return run;
}

}  // namespace orbelle::test
