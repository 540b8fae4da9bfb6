/*
 * Builds and changes the two namespaces by running the ip and tc commands, and judges each step by
 * its exit code. The constructor records the first obstacle in why_, and an empty why_ is what
 * makes the pair available. made_ is separate: it says that both namespaces exist and the
 * destructor has to delete them, even when the link between them failed. Enter switches only the
 * calling thread, so it must be destroyed on the thread that made it.
 */
#include "support/NetworkPair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/Process.h"

namespace orbelle::test {
namespace {

// Splits at whitespace with no quoting, so no single argument passed to ip() can contain a space.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

bool NetworkPair::ip(const std::string& args) const {
  std::vector<std::string> argv = {"ip"};
  for (std::string& w : words(args)) argv.push_back(std::move(w));
  return runCommand(argv).exitCode == 0;
}

NetworkPair::NetworkPair() {
  if (::geteuid() != 0) {
    why_ = "needs root to make network namespaces (CI runs it as root)";
    return;
  }
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 &&
      ::access("/usr/bin/ip", X_OK) != 0) {
    why_ = "needs the ip command (iproute2)";
    return;
  }
  static std::atomic<int> made{0};
  const int n = made++;
  const std::string tag = std::to_string(::getpid() % 100000) + "-" + std::to_string(n);
  near_ = "orb-near-" + tag;
  far_ = "orb-far-" + tag;
  // The third number stays within 1 to 250: process 1234 with its first pair gives 1234 % 250 + 1
  // = 235, so 10.77.235.
  prefix_ = "10.77." + std::to_string((::getpid() + n) % 250 + 1);
  if (!ip("netns add " + near_) || !ip("netns add " + far_)) {
    why_ = "network namespaces cannot be made here (ip netns add failed)";
    ip("netns del " + near_);
    return;
  }
  // Set before the link is built, so a failure below still gets both namespaces deleted.
  made_ = true;
  const bool ok = ip("-n " + near_ + " link add va type veth peer name vb netns " + far_) &&
                  ip("-n " + near_ + " addr add " + prefix_ + ".1/30 dev va") &&
                  ip("-n " + far_ + " addr add " + prefix_ + ".2/30 dev vb") &&
                  ip("-n " + near_ + " link set lo up") && ip("-n " + far_ + " link set lo up") &&
                  ip("-n " + near_ + " link set va up") && ip("-n " + far_ + " link set vb up");
  if (!ok) why_ = "the veth link between the namespaces could not be made";
}

NetworkPair::~NetworkPair() {
  if (!made_) return;
  ip("netns del " + near_);
  ip("netns del " + far_);
}

bool NetworkPair::setNearLink(bool up) {
  return ip("-n " + near_ + " link set va " + (up ? "up" : "down"));
}

bool NetworkPair::setFarLink(bool up) {
  return ip("-n " + far_ + " link set vb " + (up ? "up" : "down"));
}

bool NetworkPair::shapeUplink(int kbitPerSecond, int latencyMs) {
  if (kbitPerSecond <= 0) {
    // The result is ignored because there may be no shaping to remove.
    runCommand({"tc", "-n", near_, "qdisc", "del", "dev", "va", "root"});
    return true;
  }
  return runCommand({"tc", "-n", near_, "qdisc", "replace", "dev", "va", "root", "tbf", "rate",
                     std::to_string(kbitPerSecond) + "kbit", "burst", "32kbit", "latency",
                     std::to_string(latencyMs) + "ms"})
             .exitCode == 0;
}

NetworkPair::Enter::Enter(const NetworkPair& pair) {
  if (!pair.available()) return;
  // Opened before the switch, since this descriptor is the way back.
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = ::open(("/run/netns/" + pair.nearName()).c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = previous_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
  if (ns >= 0) ::close(ns);
}

NetworkPair::Enter::~Enter() {
  if (entered_) (void)!::setns(previous_, CLONE_NEWNET);
  if (previous_ >= 0) ::close(previous_);
}

}  // namespace orbelle::test
