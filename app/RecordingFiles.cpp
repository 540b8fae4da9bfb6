#include "app/RecordingFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orbelle {

namespace {

// The characters refused by FAT and NTFS (a stick or a shared disk may be
// the folder) beside the slash that no file system takes in a name.
bool refused(char32_t c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: break;
  }
  const auto category = QChar::category(c);
  return category == QChar::Other_Control || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph;
}

QString safeName(const QString& raw) {
  // Blanks around go first: a tab there would become a '_'.
  const QString text = raw.trimmed();
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
      if (refused(code)) {
        out += u'_';
      } else {
        out += c;
        out += text.at(i + 1);
      }
      ++i;
    } else if (c.isSurrogate() || refused(c.unicode())) {
      // A lone half of a pair has no UTF-8 form.
      out += u'_';
    } else {
      out += c;
    }
  }
  // A leading dot hides the file, and ".." would be no name at all.
  for (qsizetype i = 0; i < out.size() && out.at(i) == u'.'; ++i) out[i] = u'_';
  return out;
}

// The longest start of `text` within `bytes` of UTF-8, cut between
// characters as a reader sees them (an accent stays on its letter), or
// between code points when a single such character is longer than that.
QString cutToBytes(const QString& text, qsizetype bytes) {
  if (text.toUtf8().size() <= bytes) return text;
  qsizetype cut = 0;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
    if (text.left(at).toUtf8().size() > bytes) break;
    cut = at;
  }
  if (cut == 0) {
    for (qsizetype at = 0; at < text.size();) {
      const qsizetype next = at + (text.at(at).isHighSurrogate() ? 2 : 1);
      if (text.left(next).toUtf8().size() > bytes) break;
      cut = at = next;
    }
  }
  return text.left(cut).trimmed();
}

// Why a folder refused a new file, in words for someone choosing a folder,
// the system's own words after them.
QString refusalWords(int error) {
  const QString system = QString::fromLocal8Bit(std::strerror(error));
  switch (error) {
    case EACCES:
    case EPERM: return QStringLiteral("you may not write in it (%1)").arg(system);
    case EROFS: return QStringLiteral("its disk cannot be written (%1)").arg(system);
    case ENOSPC: return QStringLiteral("its disk is full (%1)").arg(system);
    case EDQUOT: return QStringLiteral("your disk quota is used up (%1)").arg(system);
    // The folder is there: one that answers so for a new file is one of
    // the system's own, such as /proc, which holds no files of anyone's.
    // The system's own words ("No such file or directory") would
    // contradict the folder that is there: they are not added.
    case ENOENT: return QStringLiteral("it is a system folder that takes no files");
    default: return system;
  }
}

}  // namespace

QString recordingFolder(const QString& setting) {
  if (!setting.isEmpty()) return QDir::cleanPath(QDir::home().absoluteFilePath(setting));
  QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (videos.isEmpty()) videos = QDir::homePath();
  return QDir(videos).filePath(QStringLiteral("ORBELLE"));
}

QString recordingFolderProblem(const QString& folder) {
  std::error_code error;
  const std::filesystem::path path(folder.toStdString());
  std::filesystem::create_directories(path, error);
  if (error) return QString::fromLocal8Bit(error.message());
  if (!std::filesystem::is_directory(path, error))
    return error ? QString::fromLocal8Bit(error.message()) : QStringLiteral("Not a directory");
  // The system's number, not a message already made of it: a folder that
  // exists and still answers "No such file or directory" is told apart.
  QByteArray probe =
      QFile::encodeName(QDir(folder).filePath(QStringLiteral(".orbelle-probe-XXXXXX")));
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return refusalWords(errno);
  int failed = 0;
  if (::write(fd, "1", 1) != 1) failed = errno ? errno : EIO;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (::unlink(probe.constData()) != 0 && failed == 0) failed = errno;
  return failed ? refusalWords(failed) : QString();
}

QString recordingFileName(const QString& channel, const QDateTime& start, int copy) {
  QString suffix = start.toString(QStringLiteral(" yyyy-MM-dd HH-mm-ss"));
  if (copy > 1) suffix += QStringLiteral(" (%1)").arg(copy);
  suffix += QStringLiteral(".mkv");
  QString name = cutToBytes(safeName(channel), kMaxRecordingNameBytes - suffix.toUtf8().size());
  if (name.isEmpty()) name = QStringLiteral("Broadcast");
  return name + suffix;
}

QString unusedRecordingPath(const QString& folder, const QString& channel, const QDateTime& start) {
  const QDir dir(folder);
  for (int copy = 1; copy <= kMaxRecordingCopies; ++copy) {
    const QString path = dir.filePath(recordingFileName(channel, start, copy));
    // A dangling link counts as taken: the recording would be written
    // through it.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink()) return path;
  }
  return {};
}

}  // namespace orbelle
