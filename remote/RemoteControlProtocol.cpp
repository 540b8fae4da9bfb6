#include "remote/RemoteControlProtocol.h"

#include <QCryptographicHash>

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace orbelle::remote {
namespace {

// Fills `out` from the kernel's random source; getrandom blocks only until
// the pool was first seeded, which is long past once a desktop runs.
void fillRandom(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("the system's random source cannot be read");
    got += static_cast<size_t>(n);
  }
}

QByteArray sha256Base64(const QByteArray& data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toBase64();
}

}  // namespace

QByteArray authenticationString(const QByteArray& password, const QByteArray& salt,
                                const QByteArray& challenge) {
  return sha256Base64(sha256Base64(password + salt) + challenge);
}

QByteArray randomBase64(int bytes) {
  QByteArray raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), static_cast<size_t>(raw.size()));
  return raw.toBase64();
}

std::string generatePassword() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof kAlphabet - 1;  // 62
  std::string password;
  while (password.size() < 20) {
    unsigned char byte = 0;
    fillRandom(&byte, 1);
    // 248 = 4 * 62: the bytes above it are thrown away, so every letter is
    // as likely as every other.
    if (byte < 248) password.push_back(kAlphabet[byte % kLetters]);
  }
  return password;
}

bool equalInConstantTime(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace orbelle::remote
