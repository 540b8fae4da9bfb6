#pragma once
// A secret handed to a program in a file rather than on its command line
// (which every user of the machine can read): the first line of the file,
// without its line end or trailing spaces. The file is read only when it is
// a regular file of at most kSecretFileMost bytes (a FIFO would block the
// start, a device such as /dev/zero never end); one that other users may
// read is taken with a warning, as ssh says of a private key.

#include <string>

namespace orbelle {

inline constexpr long kSecretFileMost = 4096;

struct SecretFile {
  std::string secret;   // empty when `error` says why
  std::string error;    // what is wrong, naming the file, never its contents
  std::string warning;  // the file may be read by others
};

// `what` names the file in the texts ("the --url-key-file k.txt"), `kind`
// what it holds ("key", "passphrase", "password").
SecretFile readSecretFile(const std::string& path, const std::string& what,
                          const std::string& kind = "key");

}  // namespace orbelle
