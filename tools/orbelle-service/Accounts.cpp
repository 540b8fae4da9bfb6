/*
 * Turns a JSON accounts file into checked Account values and builds the texts served from them.
 * Loading reads each entry's fields, fills in the RTMP port, then applies the checks that the
 * reply and id builders rely on, so one bad entry rejects the whole file. The reply builders do no
 * checking or escaping of their own beyond turning spaces into "+", and the channel id lookup
 * indexes the lists by channel position, which the length checks make valid.
 */
#include "Accounts.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orbelle::service {
namespace {

std::string plus(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '+';
  }
  return text;
}

// Joins with "," and no trailing separator: "Demo one" and "Demo two" give "Demo+one,Demo+two",
// and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += plus(items[i]);
  }
  return out;
}

// The reply's pairs, each with its key, in the order of the client's default
// positions, and the value as written.
struct Pair {
  const char* key;
  std::string value;
};

// The token skips plus() because it is sent exactly as stored; replyProblem() refuses a token with
// a space for that reason.
std::vector<Pair> replyPairs(const Account& a) {
  return {{"channels", joined(a.channels)},
          {"streams", joined(a.streams)},
          {"uri", plus(a.uri)},
          {"token", a.token},
          {"inst", joined(a.instances)},
          {"server_type", plus(a.server_type)}};
}

// The client reads "+" as a space in all but the token and splits the lists
// at ","; refuse accounts whose reply it would misread rather than serve them.
std::string replyProblem(const Account& a) {
  const auto hasAny = [](const std::string& text, const char* chars) {
    return text.find_first_of(chars) != std::string::npos;
  };
  const auto listProblem = [&](const char* name, const std::vector<std::string>& items) {
    for (const auto& item : items) {
      // "," is refused here, unlike in uri and server_type, because joined() uses it as the
      // separator: one title "a,b" would arrive as two.
      if (hasAny(item, "&,+")) return std::string(name) + " may not hold \"&\", \",\" or \"+\"";
    }
    return std::string();
  };
  for (const auto& problem :
       {listProblem("channel titles", a.channels), listProblem("stream names", a.streams),
        listProblem("instances", a.instances)}) {
    if (!problem.empty()) return problem;
  }
  if (hasAny(a.uri, "&+") || hasAny(a.server_type, "&+")) {
    return "uri and server_type may not hold \"&\" or \"+\"";
  }
  // "+" is allowed here, since the token goes out as written.
  if (hasAny(a.token, "& ")) return "the token may not hold \"&\" or a space";
  return {};
}

bool readList(const QJsonObject& object, const char* key, std::vector<std::string>* out,
              std::string* error) {
  const QJsonValue value = object.value(QLatin1String(key));
  // A missing key leaves the list empty, so "instances" can be left out. An explicit null is not
  // undefined and fails the next check.
  if (value.isUndefined()) return true;
  if (!value.isArray()) {
    *error = std::string("\"") + key + "\" must be a list of texts";
    return false;
  }
  for (const QJsonValue& item : value.toArray()) {
    if (!item.isString()) {
      *error = std::string("\"") + key + "\" must be a list of texts";
      return false;
    }
    out->push_back(item.toString().toStdString());
  }
  return true;
}

// Unlike readList(), a missing key is an error here, because an undefined value is not a string.
// An empty text passes.
bool readText(const QJsonObject& object, const char* key, std::string* out, std::string* error) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isString()) {
    *error = std::string("\"") + key + "\" must be a text";
    return false;
  }
  *out = value.toString().toStdString();
  return true;
}

void replaceAll(std::string* text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or it would match forever.
  for (auto at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::vector<Account>> loadAccounts(const std::string& path, int rtmpPort,
                                                 std::string* error) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    *error = path + ": " + file.errorString().toStdString();
    return std::nullopt;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
  if (document.isNull()) {
    *error = path + ": " + parseError.errorString().toStdString() + " at offset " +
             std::to_string(parseError.offset);
    return std::nullopt;
  }
  // A top-level array gives an empty object here, so it ends in the same error as a missing
  // "accounts" key.
  const QJsonValue list = document.object().value(QLatin1String("accounts"));
  if (!list.isArray()) {
    *error = path + ": expected an object with an \"accounts\" list";
    return std::nullopt;
  }

  std::vector<Account> accounts;
  for (const QJsonValue& entry : list.toArray()) {
    // Earlier entries have all been stored by now, so the size plus one is this entry's position,
    // counted from 1.
    const std::string where = path + ": account " + std::to_string(accounts.size() + 1) + ": ";
    // An entry that is not an object becomes an empty one and is reported as lacking its username.
    const QJsonObject object = entry.toObject();
    Account a;
    std::string why;
    if (!readText(object, "username", &a.username, &why) ||
        !readText(object, "password", &a.password, &why) ||
        !readList(object, "channels", &a.channels, &why) ||
        !readList(object, "streams", &a.streams, &why) ||
        !readList(object, "instances", &a.instances, &why) ||
        !readText(object, "uri", &a.uri, &why) ||
        !readText(object, "server_type", &a.server_type, &why) ||
        !readText(object, "token", &a.token, &why)) {
      *error = where + why;
      return std::nullopt;
    }
    // Done before replyProblem(), so that the check sees the uri as it will be sent.
    replaceAll(&a.uri, "{RTMP_PORT}", std::to_string(rtmpPort));
    if (a.username.empty() || a.username.find('@') != std::string::npos) {
      why = "the username must be non-empty and hold no \"@\"";
    } else if (a.channels.empty() || a.streams.size() != a.channels.size()) {
      why = "there must be one stream name per channel, and at least one channel";
    } else if (a.server_type == "wowza" && a.instances.size() != a.streams.size()) {
      why = "a \"wowza\" account needs one instance per stream";
    } else {
      why = replyProblem(a);
    }
    if (!why.empty()) {
      *error = where + why;
      return std::nullopt;
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

std::string successReply(const Account& account) {
  std::string reply = "success=true&message=Signed+in.";
  for (const auto& pair : replyPairs(account)) {
    reply += '&';
    reply += pair.key;
    reply += '=';
    reply += pair.value;
  }
  return reply;
}

std::string failureReply(const std::string& sentence) {
  return "success=false&message=" + plus(sentence);
}

// The channel must be an index into the account's channels; at() throws when the list it reads is
// shorter.
std::string channelId(const Account& account, std::size_t channel) {
  if (account.server_type == "wowza") {
    const std::string& instance = account.instances.at(channel);
    // Without a "?", find() gives npos and substr() keeps the whole instance.
    return instance.substr(0, instance.find('?'));
  }
  const std::string& stream = account.streams.at(channel);
  const auto first = stream.find_first_of("0123456789");
  if (first == std::string::npos) return {};
  const auto last = stream.find_last_of("0123456789");
  // Everything between the outer digits stays: "demo_1001" gives "1001", but "cam2_1001" gives
  // "2_1001".
  return stream.substr(first, last - first + 1);
}

}  // namespace orbelle::service
