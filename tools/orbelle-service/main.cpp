// orbelle-service: a small local stand-in of the live-streaming web service,
// for development, tests and the demo. It serves, on 127.0.0.1 only:
//   /services/broadcaster264_auth.php  the sign-in script
//   /index.php?token=T&channel_id=ID   a channel's chat page
//   /lostpassword                      the lost-password page
//
//   orbelle-service --accounts FILE [--port N] [--rtmp-port N]
//
// --port 0 (the default) picks a free port. The port in use is printed on
// standard output as the first and only line, so a caller can wait for it;
// diagnostics go to standard error. It runs until SIGINT or SIGTERM.

#include <getopt.h>
#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Accounts.h"
#include "platform/PrintableText.h"

namespace {

using orbelle::service::Account;

#ifndef ORBELLE_VERSION
#error "ORBELLE_VERSION must give the program's version"
#endif

void usage(std::ostream& out) {
  out << "usage: orbelle-service --accounts FILE [--port N] [--rtmp-port N]\n"
         "       orbelle-service --help | --version\n"
         "  --accounts FILE  accounts to serve (JSON, see demo-accounts.json)\n"
         "  --port N         HTTP port on 127.0.0.1; 0 picks a free one (default 0)\n"
         "  --rtmp-port N    replaces {RTMP_PORT} in the accounts' uri values (default 1935)\n";
}

// A query parameter as a web site's scripts read it: the first pair of that
// key, split at its first "=" (a token may hold "=" itself), "+" and "%"
// escapes decoded.
std::string queryValue(const std::string& target, const std::string& key) {
  const auto question = target.find('?');
  if (question == std::string::npos) return {};
  std::size_t at = question + 1;
  while (at <= target.size()) {
    std::size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    const auto equals = pair.find('=');
    if (httplib::detail::decode_url(pair.substr(0, equals), true) == key) {
      return equals == std::string::npos
                 ? std::string()
                 : httplib::detail::decode_url(pair.substr(equals + 1), true);
    }
    at = end + 1;
  }
  return {};
}

bool parsePort(const char* text, int* port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscaped(title) +
         "</title></head>\n<body><h1>" + htmlEscaped(title) + "</h1>\n" + body +
         "\n</body></html>\n";
}

const Account* findAccount(const std::vector<Account>& accounts, const std::string& username,
                           const std::string& password) {
  for (const auto& account : accounts) {
    if (account.username == username && account.password == password) return &account;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string accountsPath;
  int port = 0;
  int rtmpPort = 1935;
  enum { kAccounts = 256, kPort, kRtmpPort, kVersion };
  static const option kOptions[] = {
      {"accounts", required_argument, nullptr, kAccounts},
      {"port", required_argument, nullptr, kPort},
      {"rtmp-port", required_argument, nullptr, kRtmpPort},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    bool good = true;
    switch (c) {
      case 'h': usage(std::cout); return 0;
      case kVersion: std::cout << "orbelle-service " ORBELLE_VERSION "\n"; return 0;
      case kAccounts: accountsPath = optarg; break;
      case kPort: good = parsePort(optarg, &port); break;
      case kRtmpPort: good = parsePort(optarg, &rtmpPort); break;
      default:  // getopt_long has said what was wrong
        usage(std::cerr);
        return 2;
    }
    if (!good) {
      std::cerr << "orbelle-service: bad port \"" << optarg << "\"\n";
      usage(std::cerr);
      return 2;
    }
  }
  if (optind < argc) {
    std::cerr << "orbelle-service: bad argument \"" << argv[optind] << "\"\n";
    usage(std::cerr);
    return 2;
  }
  if (accountsPath.empty()) {
    usage(std::cerr);
    return 2;
  }

  std::string error;
  const auto accounts = orbelle::service::loadAccounts(accountsPath, rtmpPort, &error);
  if (!accounts) {
    std::cerr << "orbelle-service: " << error << "\n";
    return 1;
  }

  httplib::Server server;

  server.Get("/services/broadcaster264_auth.php",
             [&](const httplib::Request& req, httplib::Response& res) {
               // Never log the password or the request line that holds it.
               const std::string username = req.get_param_value("username");
               const Account* account = nullptr;
               if (req.has_param("username") && req.has_param("password")) {
                 account = findAccount(*accounts, username, req.get_param_value("password"));
               }
               // The name is whatever the client sent, decoded: printed as printable
               // text, so that a name holding ESC sequences cannot drive the terminal.
               std::cerr << "orbelle-service: sign-in of \"" << orbelle::printableText(username)
                         << "\" " << (account ? "accepted" : "refused") << std::endl;
               const std::string reply =
                   account ? orbelle::service::successReply(*account)
                           : orbelle::service::failureReply(
                                 "The username or password is incorrect. Please try again.");
               res.set_content(reply, "text/plain; charset=utf-8");
             });

  server.Get("/index.php", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string token = queryValue(req.target, "token");
    const std::string id = queryValue(req.target, "channel_id");
    for (const auto& account : *accounts) {
      // The sign-in reply gives the token in the form it is to come back in
      // this address; the query is decoded, so it is compared with the token
      // decoded the same way. A token encoded again on its way back ("+" as
      // "%2B", "%" as "%25") names no account.
      if (httplib::detail::decode_url(account.token, true) != token) continue;
      for (std::size_t i = 0; i < account.channels.size(); ++i) {
        if (orbelle::service::channelId(account, i) != id) continue;
        res.set_content(
            page("Chat: " + account.channels[i], "<p>Channel " + htmlEscaped(id) + " of " +
                                                     htmlEscaped(account.username) +
                                                     ". Viewers' messages would appear here.</p>"),
            "text/html; charset=utf-8");
        return;
      }
    }
    res.status = 404;
    res.set_content(page("Chat", "<p>This chat link does not name a channel.</p>"),
                    "text/html; charset=utf-8");
  });

  server.Get("/lostpassword", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page("Lost password",
                         "<p>This local service keeps its accounts in a file: the password "
                         "is in the accounts file it was started with.</p>"),
                    "text/html; charset=utf-8");
  });

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "orbelle-service: cannot listen on 127.0.0.1:" << port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << bound << std::endl;

  // Runs until a signal ends the process: the service keeps nothing that
  // would need saving.
  return server.listen_after_bind() ? 0 : 1;
}
