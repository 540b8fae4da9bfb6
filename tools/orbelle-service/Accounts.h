#pragma once
// The accounts the stand-in service knows, read from a small JSON file:
//
//   { "accounts": [ { "username": "demo", "password": "demo",
//                     "channels": ["Demo one", "Demo two"],
//                     "streams": ["demo_1001", "demo_1002"],
//                     "instances": [],
//                     "uri": "127.0.0.1:{RTMP_PORT}/live/",
//                     "server_type": "plain", "token": "..." } ] }
//
// "{RTMP_PORT}" in a uri becomes the port given on the command line, so the
// demo and the tests can point accounts at an RTMP server they started.

#include <optional>
#include <string>
#include <vector>

namespace orbelle::service {

struct Account {
  std::string username;
  std::string password;
  std::vector<std::string> channels;
  std::vector<std::string> streams;
  std::vector<std::string> instances;
  std::string uri;
  std::string server_type;
  std::string token;
};

// Reads and checks the accounts file. On failure returns nothing and sets
// `error` to what is wrong and where.
std::optional<std::vector<Account>> loadAccounts(const std::string& path, int rtmpPort,
                                                 std::string* error);

// The sign-in script's answer for an account: "&"-separated key=value pairs,
// "success=true" first, spaces written as "+".
std::string successReply(const Account& account);

// A refusal: "success=false", then a message whose first sentence the
// client shows.
std::string failureReply(const std::string& sentence);

// The id a chat page address names a channel by: for "wowza" the instance
// before any "?", otherwise the stream name from its first to its last digit.
std::string channelId(const Account& account, std::size_t channel);

}  // namespace orbelle::service
