#pragma once
// Two network namespaces of their own joined by a veth link, for tests of
// links that go away: the broadcaster's side ("near", 10.77.N.1) and the
// server's ("far", 10.77.N.2), each with its loopback up. Made with `ip` as
// root; where that cannot be (not root, no `ip`, namespaces not allowed)
// available() is false and why() says so, for the test's skip message.
//
// Threads: made, changed and destroyed on the test's thread. Enter puts the
// calling thread into the near namespace; threads it starts then inherit it
// (the engine's threads, the netlink watch).

#include <string>

namespace orbelle::test {

class NetworkPair {
 public:
  NetworkPair();
  ~NetworkPair();  // deletes both namespaces
  NetworkPair(const NetworkPair&) = delete;
  NetworkPair& operator=(const NetworkPair&) = delete;

  bool available() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  const std::string& nearName() const { return near_; }
  const std::string& farName() const { return far_; }
  std::string nearAddress() const { return prefix_ + ".1"; }
  std::string farAddress() const { return prefix_ + ".2"; }

  // The broadcaster's interface down or up (down: the route is gone, as a
  // lost Wi-Fi) and the server's end down or up (down: packets are lost,
  // the route stays).
  bool setNearLink(bool up);
  bool setFarLink(bool up);
  // Shapes the near side's uplink with tbf (kbit/s, the queue's latency in
  // ms); 0 removes the shaping.
  bool shapeUplink(int kbitPerSecond, int latencyMs);

  // The calling thread in the near namespace for the life of the object.
  class Enter {
   public:
    explicit Enter(const NetworkPair& pair);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool entered() const { return entered_; }

   private:
    int previous_ = -1;
    bool entered_ = false;
  };

 private:
  bool ip(const std::string& args) const;
  std::string why_;
  std::string near_, far_, prefix_;
  bool made_ = false;
};

}  // namespace orbelle::test
