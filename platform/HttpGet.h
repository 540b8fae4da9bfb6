#pragma once
// One synchronous HTTP GET over libcurl, the way the sign-in needs it: one
// request, no redirects followed, a bounded wait, certificate checks on for
// https, and any body that arrives handed back whatever the status.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace orbelle {

struct HttpGetOptions {
  // Extra request headers, each a whole "Name: value" line.
  std::vector<std::string> headers;
  // Bounds the whole request, connection included. libcurl has no overall
  // limit of its own, so a peer that accepts and never answers would
  // otherwise hold the caller for ever.
  std::chrono::milliseconds timeout{60000};
  // Bounds the connection alone, name lookup included (and never more than
  // `timeout`): a host whose network drops the attempt is given up long
  // before a slow reply would be.
  std::chrono::milliseconds connectTimeout{10000};
  // A larger body fails the request rather than filling memory.
  std::size_t maxBodyBytes = 1 << 20;
  // A stop requested from any thread ends the request at once, wherever it
  // waits (name lookup, connection, reply), with `cancelled` set.
  std::stop_token stop;
};

struct HttpGetReply {
  // True when a body arrived (possibly empty), whatever the HTTP status.
  bool ok = false;
  long status = 0;
  std::string body;
  // Why no body arrived, in words a person can act on, with the library's
  // reason after them: "Cannot reach 127.0.0.1:1 (connection refused)",
  // "127.0.0.1:8480 did not answer (timed out)", "Unknown host
  // live.example (couldn't resolve host name)". It names the address's host
  // and port, never its path or query, which may hold a password.
  std::string error;
  // libcurl's code for the failure (a CURLcode); 0 when a body arrived or
  // the request was cancelled.
  int code = 0;
  // The request was ended by a stop request.
  bool cancelled = false;
};

// Sends one GET to `url` and returns when the body has arrived or the
// request has failed. Any thread may call it, several at once: each call has
// its own curl handle and nothing is shared but libcurl's global set-up,
// which runs once. No signals are used, so it is safe off the main thread.
HttpGetReply httpGet(const std::string& url, const HttpGetOptions& options = {});

}  // namespace orbelle
