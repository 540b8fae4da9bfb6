#pragma once
// The desktop's Secret Service (through libsecret) holding the one credential
// of ORBELLE: the password of the remembered sign-in, in a single item whose
// "user" attribute names the account it belongs to.
//
// Every call is synchronous and made on the UI thread (the settings store reads
// at start-up and saves at termination). A desktop without a Secret Service is
// normal, so "nobody answered" is reported apart from real failures.

#include <string>

namespace orbelle {

// The schema name the item carries (its "xdg:schema" attribute).
inline constexpr const char* kSecretSchemaName = "org.orbelle.SignIn";

enum class SecretStatus {
  Ok,         // done; for a lookup, a password was found
  NotFound,   // lookup only: no item for that user name
  NoService,  // no session bus, or no Secret Service on it
  Failed,     // the service answered with an error (locked keyring, refused, ...)
};

struct SecretResult {
  SecretStatus status = SecretStatus::Ok;
  std::string password;  // lookup with status Ok only
  std::string reason;    // the library's reason when status is NoService or Failed
};

class SecretStore {
 public:
  // Makes (user, password) the one ORBELLE item, replacing whatever item,
  // for whatever user, was there before.
  static SecretResult store(const std::string& user, const std::string& password);
  // The password of the item kept for `user`; NotFound when the item is for
  // another user or there is none. A locked keyring also answers NotFound.
  static SecretResult lookup(const std::string& user);
  // Removes the ORBELLE item, if any.
  static SecretResult clear();
};

}  // namespace orbelle
