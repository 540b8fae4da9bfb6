#pragma once
// "Check before going live": for the channel and each destination,
// everything short of publishing, each step said in words. The server's
// name is resolved, a connection made, an rtmps server's certificate
// checked against its name, then the RTMP handshake and its connect
// command completed (the application accepted or refused, in the server's
// words), or the SRT handshake made with the passphrase and stream id.
// Nothing is published: no publish command, no media; an SRT listener sees
// a caller that leaves at once.
//
// The stream key is not tried: an RTMP server reads it only in the publish
// command, which would start a publication (see OutputCheck.cpp).
//
// Threads: checkOutputs() from any thread but a window's: it blocks up to
// its bound. Each output is checked on a thread of its own, which owns what
// it uses and is left behind when its name lookup hangs.

#include <chrono>
#include <string>
#include <vector>

#include "engine/PublicationPlan.h"

namespace orbelle {

struct OutputCheck {
  struct Step {
    std::string what;  // "name found", "connected", "certificate trusted", ...
    bool passed = false;
    std::string words;  // why it failed; empty when it passed
  };
  // The output's name as the user knows it; empty for the channel.
  std::string name;
  // Where it connects, as the log may say it (the key masked).
  std::string shownAddress;
  std::vector<Step> steps;  // in the order done; a failed one is the last

  bool passed() const;
  // One line: "passed: name found, connected, certificate trusted, RTMP
  // connect accepted" or "failed: certificate not trusted for HOST: ...",
  // with what passed before it.
  std::string summary() const;
};

struct CheckLimits {
  // How long one output's check may take; past it, it failed in words.
  std::chrono::milliseconds timeout{10000};
  // For rtmps: the authorities the certificate must come from; empty for
  // the system's store.
  std::string caFile;
};

// The channel is a plan with an empty name whose address is its whole
// publish address. Answers one check per plan, in their order.
std::vector<OutputCheck> checkOutputs(const std::vector<PublicationPlan>& plans,
                                      const CheckLimits& limits);

}  // namespace orbelle
