/*
 * Opens a small file, checks through the open descriptor what it is, and takes its first line as
 * the secret. Type, size and mode come from fstat on the same descriptor that is then read, so a
 * path replaced in between cannot swap the file that was checked. A failure returns at once with
 * the error set and the secret empty, while a warning does not stop the read.
 */
#include "platform/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orbelle {
namespace {

// What kind of file `mode` says, for a refusal.
const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

SecretFile readSecretFile(const std::string& path, const std::string& what,
                          const std::string& kind) {
  SecretFile out;
  // Opened without waiting (a FIFO with no writer would hold it), then
  // looked at before a byte is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.error = "cannot read " + what + " (" + std::strerror(errno) + ")";
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = what + " is " + fileKind(st.st_mode) + ": a " + kind + " file is a regular file";
    ::close(fd);
    return out;
  }
  if (st.st_size > kSecretFileMost) {
    out.error = what + " is larger than " + std::to_string(kSecretFileMost) +
                " bytes: it is not a " + kind + " file";
    ::close(fd);
    return out;
  }
  // Any permission bit for group or others sets the warning: 0640 & 077 is 040, so that mode
  // warns, while 0600 gives 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.warning = what + " can be read by other users (mode " + mode +
                  "); keep it to yourself: chmod 600 " + path;
  }
  std::string contents(static_cast<size_t>(kSecretFileMost), '\0');
  ssize_t got = 0;
  // One read may return fewer bytes than asked, so the loop goes on until end of file or a full
  // buffer. The cap holds even if the file grew after the size check.
  for (ssize_t n;
       got < kSecretFileMost &&
       (n = ::read(fd, contents.data() + got, static_cast<size_t>(kSecretFileMost - got))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = "cannot read " + what + " (" + std::strerror(errno) + ")";
      ::close(fd);
      return out;
    }
    got += n;
  }
  ::close(fd);
  contents.resize(static_cast<size_t>(got));
  // Without a newline, find gives npos and the whole contents are taken. "abc \r\n" ends up as
  // "abc"; leading spaces stay.
  std::string secret = contents.substr(0, contents.find('\n'));
  while (!secret.empty() &&
         (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t'))
    secret.pop_back();
  if (secret.empty()) {
    out.error = what + " holds no " + kind + ": its first line is empty";
    return out;
  }
  out.secret = std::move(secret);
  return out;
}

}  // namespace orbelle
