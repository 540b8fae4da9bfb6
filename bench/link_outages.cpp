// link_outages: how soon a broadcast is back after its link returns, four
// ways of losing it, each RUNS times: a relay on loopback that holds the link
// still (shorter than nginx's patience, and past it), the server's end of a
// veth link down, and the broadcaster's own interface down (the route gone).
// A channel and one destination, both to a real nginx-rtmp, 320x240 at 30
// fps, 800 kbit/s, the channel's spacing on the real tick counter; the link
// stays away OUTAGE_S seconds after both publications found it lost. Per row:
// the median time from the link's return to the server's acceptance (the
// publication live again), the refusals ("Already publishing") after the
// return, and the bytes of old video that reached the server after the
// return (the relay's count; for the veth rows, what the process's old
// sockets to the server sent after it).
//
// The veth rows need root (network namespaces); they are left out otherwise.
//
//   sudo build/bench/link_outages [RUNS] [OUTAGE_S]   (5 3)

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/QAVStream.h"
#include "support/LogCapture.h"
#include "support/NetworkPair.h"
#include "support/NginxRtmp.h"
#include "support/ThrottledRelay.h"
#include "tests/engine/EngineTestUtil.h"

using namespace orbelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = Publication::State;

namespace {

enum class Fault { RelayHolds, FarEndDown, OwnInterfaceDown };

struct Row {
  const char* name;
  Fault fault;
  const char* serverDirectives;
};

// Bytes each of the process's TCP sockets to `port` has sent, by inode.
std::map<ino_t, uint64_t> sentTo(int port) {
  std::map<ino_t, uint64_t> sent;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return sent;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0)
      sent[st.st_ino] = info.tcpi_bytes_sent;
  }
  ::closedir(dir);
  return sent;
}

struct Result {
  double channelS = -1, destinationS = -1;
  int refusals = 0;
  int64_t oldBytes = 0;
};

std::optional<Result> once(const Row& row, std::chrono::seconds outage) {
  const bool veth = row.fault != Fault::RelayHolds;
  std::optional<test::NetworkPair> pair;
  std::optional<test::NetworkPair::Enter> inside;
  test::NginxRtmp::Options options;
  options.serverDirectives = row.serverDirectives;
  if (veth) {
    pair.emplace();
    if (!pair->available()) return std::nullopt;
    inside.emplace(*pair);
    options.address = pair->farAddress();
    options.port = 1935;
    options.netns = pair->farName();
  }
  test::NginxRtmp server(options);
  if (!server.running()) return std::nullopt;
  std::optional<test::ThrottledRelay> relay;
  int port = server.port();
  std::string base = "rtmp://" + options.address + ":" + std::to_string(port) + "/live/";
  if (!veth) {
    relay.emplace(server.port());
    port = relay->port();
    base = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/";
  }
  test::LogCapture log;
  QAVStream s;
  test::configure(s, base + "chan", true, false);
  s.setIoTimeout(2000ms);
  s.addDestination({"dest", base, "dest"});
  if (!s.startStream()) return std::nullopt;
  test::PacedCamera camera(s, 30);
  auto live = [&](const Publication::Status& st) { return st.state == State::Live; };
  if (!test::waitFor([&] { return live(s.destinationStatus().at(0)) && camera.latest() > 60; }))
    return std::nullopt;

  switch (row.fault) {
    case Fault::RelayHolds: relay->hold(true); break;
    case Fault::FarEndDown: pair->setFarLink(false); break;
    case Fault::OwnInterfaceDown: pair->setNearLink(false); break;
  }
  // Away until both publications found the link lost, and a while longer.
  if (!test::waitFor(
          [&] { return !live(s.publicationStatus()) && !live(s.destinationStatus().at(0)); }))
    return std::nullopt;
  std::this_thread::sleep_for(outage);
  const size_t returnedLine = log.lines().size();
  const std::map<ino_t, uint64_t> atReturn = sentTo(port);
  const auto returned = Clock::now();
  switch (row.fault) {
    case Fault::RelayHolds: relay->hold(false); break;
    case Fault::FarEndDown: pair->setFarLink(true); break;
    case Fault::OwnInterfaceDown: pair->setNearLink(true); break;
  }
  Result r;
  std::map<ino_t, uint64_t> most = atReturn;
  for (const auto giveUp = returned + 60s; Clock::now() < giveUp;) {
    for (const auto& [inode, sent] : sentTo(port))
      if (atReturn.count(inode)) most[inode] = std::max(most[inode], sent);
    const double since = std::chrono::duration<double>(Clock::now() - returned).count();
    if (r.channelS < 0 && live(s.publicationStatus())) r.channelS = since;
    if (r.destinationS < 0 && live(s.destinationStatus().at(0))) r.destinationS = since;
    if (r.channelS >= 0 && r.destinationS >= 0) break;
    std::this_thread::sleep_for(5ms);
  }
  camera.stop();
  s.stopStream();
  const std::vector<std::string> lines = log.lines();
  for (size_t i = returnedLine; i < lines.size(); ++i)
    if (lines[i].find("Already publishing") != std::string::npos) ++r.refusals;
  if (relay) {
    r.oldBytes = relay->bytesFromHeldConnections();
  } else {
    for (const auto& [inode, sent] : atReturn)
      r.oldBytes += static_cast<int64_t>(most[inode] - sent);
  }
  server.stop();
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::chrono::seconds outage(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
  const Row rows[] = {
      {"relay holds the link, shorter than the server's patience", Fault::RelayHolds, ""},
      {"relay holds the link past the server's patience (ping 1 s)", Fault::RelayHolds,
       "ping 1s; ping_timeout 1s;"},
      {"server's end of a veth link down", Fault::FarEndDown, ""},
      {"broadcaster's own interface down (route gone)", Fault::OwnInterfaceDown, ""},
  };
  std::printf(
      "%d runs of each, outages of %lld s; medians (a run not back within 60 s counts "
      "as 60)\n",
      runs, static_cast<long long>(outage.count()));
  std::printf("%-62s %10s %12s %9s %10s\n", "outage", "channel s", "destination", "refused",
              "old bytes");
  for (const Row& row : rows) {
    std::vector<double> channel, destination, refused, old;
    for (int i = 0; i < runs; ++i) {
      const std::optional<Result> r = once(row, outage);
      if (!r) break;
      channel.push_back(r->channelS < 0 ? 60 : r->channelS);
      destination.push_back(r->destinationS < 0 ? 60 : r->destinationS);
      refused.push_back(r->refusals);
      old.push_back(static_cast<double>(r->oldBytes));
    }
    if (channel.empty()) {
      std::printf("%-62s (not run here: needs root for network namespaces)\n", row.name);
      continue;
    }
    std::printf("%-62s %10.2f %12.2f %9.0f %10.0f\n", row.name, median(channel),
                median(destination), median(refused), median(old));
    std::fflush(stdout);
  }
  return 0;
}
