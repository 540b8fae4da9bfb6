#pragma once
// The desktop's Secret Service (through libsecret) holding the credentials of
// ORBELLE: the password of the remembered sign-in, in a single item whose
// "user" attribute names the account it belongs to, and the stream key of
// each extra destination, one item each under a schema of its own whose
// "destination" attribute is the destination's id (not its name, so that a
// renamed destination keeps its key), and likewise the stream id of each SRT
// destination that has one (listeners authenticate publishers by it).
//
// Every call is synchronous and may wait for as long as the desktop's prompt
// is open (a fresh or locked keyring asks the user for its password), so
// callers make them off the UI thread; a stop request dismisses the prompt and
// ends the wait. A desktop without a Secret Service is normal, so "nobody
// answered" is reported apart from real failures.

#include <map>
#include <optional>
#include <stop_token>
#include <string>

namespace orbelle {

// The schema name the item carries (its "xdg:schema" attribute).
inline constexpr const char* kSecretSchemaName = "org.orbelle.SignIn";
inline constexpr const char* kStreamKeySchemaName = "org.orbelle.StreamKey";
inline constexpr const char* kStreamIdSchemaName = "org.orbelle.StreamId";
inline constexpr const char* kRemoteControlSchemaName = "org.orbelle.RemoteControl";

enum class SecretStatus {
  Ok,         // done; for a lookup, a password was found
  NotFound,   // lookup only: no item for that user name
  NoService,  // no session bus, or no Secret Service on it
  Locked,     // the items are in a locked keyring that stayed locked: its unlock
              // prompt was dismissed, or none could be shown
  Failed,     // the service answered with an error (refused, stopped, ...)
};

struct SecretResult {
  SecretStatus status = SecretStatus::Ok;
  std::string password;  // lookup with status Ok only
  std::string reason;    // the library's reason when status is NoService or Failed
};

// Everything ORBELLE keeps, read at once.
struct SecretContents {
  // Ok when the keyring could be read; what it lacks is then absent below.
  SecretStatus status = SecretStatus::Ok;
  std::string reason;                             // when status is neither Ok nor NotFound
  std::optional<std::string> password;            // the sign-in's, when kept for the user asked
  std::map<std::string, std::string> streamKeys;  // by destination id
  std::map<std::string, std::string> streamIds;   // SRT's, by destination id
};

// Any thread, one call at a time per thread; the library guards its shared
// connection. A call stopped through `stop` answers Failed.
class SecretStore {
 public:
  // Makes (user, password) the one ORBELLE item, replacing whatever item,
  // for whatever user, was there before.
  static SecretResult store(const std::string& user, const std::string& password,
                            std::stop_token stop = {});
  // The password of the item kept for `user`; NotFound when the item is for
  // another user or there is none. A locked keyring whose prompt was
  // dismissed also answers NotFound (lookupAll tells the two apart).
  static SecretResult lookup(const std::string& user, std::stop_token stop = {});
  // Removes the ORBELLE item, if any.
  static SecretResult clear(std::stop_token stop = {});

  // The stream key of the destination `id`, replacing the one kept before.
  static SecretResult storeStreamKey(const std::string& id, const std::string& key,
                                     std::stop_token stop = {});
  // The key kept for `id` (in `password`); NotFound when there is none.
  static SecretResult lookupStreamKey(const std::string& id, std::stop_token stop = {});
  // Removes the key of `id`, if any.
  static SecretResult clearStreamKey(const std::string& id, std::stop_token stop = {});

  // The remote control's password, one item of its own schema.
  static SecretResult storeRemoteControlPassword(const std::string& password,
                                                 std::stop_token stop = {});
  static SecretResult lookupRemoteControlPassword(std::stop_token stop = {});

  // The SRT stream id of the destination `id`, replacing the one kept
  // before; and its removal.
  static SecretResult storeStreamId(const std::string& id, const std::string& streamId,
                                    std::stop_token stop = {});
  static SecretResult lookupStreamId(const std::string& id, std::stop_token stop = {});
  static SecretResult clearStreamId(const std::string& id, std::stop_token stop = {});

  // The password kept for `user`, every stream key and every stream id, in one request: a
  // locked keyring is asked to unlock once for all of them, and a dismissed
  // prompt answers Locked rather than being followed by more prompts.
  static SecretContents lookupAll(const std::string& user, std::stop_token stop = {});
};

// What the settings store asks of a keyring: the calls above it needs, through an
// object, so that a test can hold a call back the way a prompt would, behind
// the same calls the real keyring answers.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual SecretResult store(const std::string& user, const std::string& password,
                             std::stop_token stop) = 0;
  virtual SecretResult clear(std::stop_token stop) = 0;
  virtual SecretResult storeStreamKey(const std::string& id, const std::string& key,
                                      std::stop_token stop) = 0;
  virtual SecretResult clearStreamKey(const std::string& id, std::stop_token stop) = 0;
  virtual SecretResult storeStreamId(const std::string& id, const std::string& streamId,
                                     std::stop_token stop) = 0;
  virtual SecretResult clearStreamId(const std::string& id, std::stop_token stop) = 0;
  virtual SecretContents lookupAll(const std::string& user, std::stop_token stop) = 0;
};

// The desktop's Secret Service as a Keyring.
class SecretServiceKeyring : public Keyring {
 public:
  SecretResult store(const std::string& user, const std::string& password,
                     std::stop_token stop) override {
    return SecretStore::store(user, password, std::move(stop));
  }
  SecretResult clear(std::stop_token stop) override { return SecretStore::clear(std::move(stop)); }
  SecretResult storeStreamKey(const std::string& id, const std::string& key,
                              std::stop_token stop) override {
    return SecretStore::storeStreamKey(id, key, std::move(stop));
  }
  SecretResult clearStreamKey(const std::string& id, std::stop_token stop) override {
    return SecretStore::clearStreamKey(id, std::move(stop));
  }
  SecretResult storeStreamId(const std::string& id, const std::string& streamId,
                             std::stop_token stop) override {
    return SecretStore::storeStreamId(id, streamId, std::move(stop));
  }
  SecretResult clearStreamId(const std::string& id, std::stop_token stop) override {
    return SecretStore::clearStreamId(id, std::move(stop));
  }
  SecretContents lookupAll(const std::string& user, std::stop_token stop) override {
    return SecretStore::lookupAll(user, std::move(stop));
  }
};

}  // namespace orbelle
