#include "engine/RecordingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/PolicyClock.h"
#include "platform/Log.h"

namespace orbelle {

// The recording's file. The muxer writes through a byte output of ours so
// that the data reaches the disk at least once a second (fdatasync), not
// only the page cache: a power cut then costs at most about a second too.
struct RecordingFile::File {
  static constexpr int kBufferSize = 64 * 1024;
  static constexpr int64_t kSyncEveryNs = 1'000'000'000;

  // The byte output and the buffer it holds (which may by now be another
  // than the one it was given).
  static void freeByteOutput(AVIOContext* io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }

  int fd = -1;
  Owned<AVIOContext, freeByteOutput> io;
  int64_t lastSyncNs = 0;

  ~File() {
    io.reset();
    if (fd >= 0) ::close(fd);
  }

  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<File*>(opaque);
    for (int done = 0; done < size;) {
      const ssize_t n = ::write(self->fd, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR(EIO);
      done += static_cast<int>(n);
    }
    const int64_t now = steadyNowNs();
    if (now - self->lastSyncNs >= kSyncEveryNs) {
      self->lastSyncNs = now;
      if (::fdatasync(self->fd) != 0 && errno != EINVAL) return AVERROR(errno);
    }
    return size;
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<File*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }
};

RecordingFile::RecordingFile(std::string path, Limits limits,
                             const std::atomic<int64_t>& stopRequestNs)
    : Output(std::move(path), std::move(limits), stopRequestNs) {}

RecordingFile::~RecordingFile() { shutDown(); }

const AVOutputFormat* RecordingFile::muxer(const char** name) const {
  *name = "matroska";
  return av_guess_format("matroska", nullptr, nullptr);
}

size_t RecordingFile::extensionAt(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot
                                                                                 : path.size();
}

std::string RecordingFile::nextFreeName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t end = extensionAt(path);
  std::string stem = path.substr(0, end);
  const std::string extension = path.substr(end);
  // "name (N)" goes on to "name (N+1)", as the folder's own choice does.
  int copy = 2;
  const size_t open = stem.rfind(" (");
  if (open != std::string::npos && stem.back() == ')' && stem.size() - open > 3 &&
      stem.size() - open <= 3 + 6 && (slash == std::string::npos || open > slash)) {
    const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
    if (digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0') {
      copy = std::stoi(digits) + 1;
      stem.resize(open);
    }
  }
  return stem + " (" + std::to_string(copy) + ")" + extension;
}

int RecordingFile::openOutput() {
  auto file = std::make_unique<File>();
  // Never an existing file: a recording is never written over another. The
  // name was chosen free at Start, but a file may have appeared since (a
  // second broadcast started the same second, a copy dropped there): the
  // next name is taken then, as the folder's own choice would have.
  constexpr int kMostNames = 100;
  std::string path = address_;
  for (int tries = 1;; ++tries) {
    file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file->fd >= 0 || errno != EEXIST || tries == kMostNames) break;
    path = nextFreeName(path);
  }
  if (file->fd < 0) {
    return AVERROR(errno);
  }
  if (path != address_)
    logLine("The recording goes to " + path + ": " + address_ + " is there already");
  path_ = path;
  auto* buffer = static_cast<uint8_t*>(av_malloc(File::kBufferSize));
  if (buffer)
    file->io.reset(avio_alloc_context(buffer, File::kBufferSize, 1, file.get(), nullptr,
                                      &File::write, &File::seek));
  if (!file->io) {
    av_free(buffer);
    return AVERROR(ENOMEM);
  }
  file->lastSyncNs = steadyNowNs();
  context_->pb = file->io.get();
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  file_ = std::move(file);

  OptionDictionary options;
  // A cluster is closed, and with it handed to the file, at least every
  // second; each packet's bytes leave our buffer at once. A file cut by a
  // crash then plays up to about a second before the cut: Matroska needs no
  // index at the end to be read.
  av_dict_set(options.address(), "cluster_time_limit", "1000", 0);
  av_dict_set(options.address(), "flush_packets", "1", 0);
  const int r = avformat_write_header(context_.get(), options.address());
  if (r < 0) {
    return r;
  }
  return 0;
}

bool RecordingFile::losesOnRefusal(int error, std::string* why) const {
  // Nobody else reads a recording's answer: its failure is its own state.
  // A queue that could only grow has one reason a user can act on.
  if (error == AVERROR(ENOBUFS))
    *why = "the disk fell more than " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(limits_.mostBehind).count()) +
           " s behind";
  return true;
}

void RecordingFile::wasLost(const std::string& why) { logLine("The recording stopped: " + why); }

void RecordingFile::endOutput(std::chrono::microseconds unsent) {
  // A recording says what it could not keep: this is what was given up.
  unsentAtEndUs_ = unsent.count();
  if (!file_ || state() != State::Live) return;
  // The index and the duration make the file quick to seek in; without
  // them (a crash) it still plays.
  const int r = av_write_trailer(context_.get());
  if (r < 0) lose(r);
  if (file_->io) avio_flush(file_->io.get());
  if (::fsync(file_->fd) != 0) lose(AVERROR(errno));
  if (file_->io) setBytesWritten(static_cast<uint64_t>(avio_tell(file_->io.get())));
}

void RecordingFile::closeOutput() {
  context_->pb = nullptr;  // ours, freed with file_
  file_.reset();
}

}  // namespace orbelle
