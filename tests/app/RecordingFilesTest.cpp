// Where a broadcast's recording goes: the folder a setting stands for, the
// check that it can be written, and the file's name.

#include "app/RecordingFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace orbelle {
namespace {

const QDateTime kStart(QDate(2026, 12, 17), QTime(9, 30, 5));

struct NameCase {
  const char* name;
  const char* channel;  // UTF-8
  int copy;
  const char* expected;  // UTF-8
};

const NameCase kNameCases[] = {
    {"PlainChannel", "Demo Channel", 1, "Demo Channel 2026-12-17 09-30-05.mkv"},
    {"SecondCopy", "Demo Channel", 2, "Demo Channel 2026-12-17 09-30-05 (2).mkv"},
    {"FileSystemsRefuseThese", "a/b\\c:d*e?f\"g<h>i|j", 1,
     "a_b_c_d_e_f_g_h_i_j 2026-12-17 09-30-05.mkv"},
    {"ControlCharacters",
     "tab\there\nnew\x7F"
     "del\xC2\x85nel",
     1, "tab_here_new_del_nel 2026-12-17 09-30-05.mkv"},
    {"LineSeparators", "one\xE2\x80\xA8two\xE2\x80\xA9three", 1,
     "one_two_three 2026-12-17 09-30-05.mkv"},
    {"LeadingDotsWouldHideIt", "..hidden.name", 1, "__hidden.name 2026-12-17 09-30-05.mkv"},
    {"ParentFolderIsNoName", "..", 1, "__ 2026-12-17 09-30-05.mkv"},
    {"SpacesAroundAreDropped", "  spaced  ", 1, "spaced 2026-12-17 09-30-05.mkv"},
    {"BlankChannel", " \t ", 1, "Broadcast 2026-12-17 09-30-05.mkv"},
    {"EmptyChannel", "", 3, "Broadcast 2026-12-17 09-30-05 (3).mkv"},
    {"AccentsAndEmojiStay", "Caf\xC3\xA9 \xF0\x9F\x8E\xA5 \xE6\x97\xA5\xE6\x9C\xAC", 1,
     "Caf\xC3\xA9 \xF0\x9F\x8E\xA5 \xE6\x97\xA5\xE6\x9C\xAC 2026-12-17 09-30-05.mkv"},
};

class RecordingName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecordingName, IsSafeAndBounded) {
  const NameCase& c = GetParam();
  const QString name = recordingFileName(QString::fromUtf8(c.channel), kStart, c.copy);
  EXPECT_EQ(name.toStdString(), c.expected);
  EXPECT_LE(name.toUtf8().size(), kMaxRecordingNameBytes);
  EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name) << "whole characters only";
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingName, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A letter with an accent made of two code points stays whole or goes whole,
// and a channel name longer than any name can be is still cut to fit.
TEST(RecordingNameCut, KeepsALetterWithItsAccentAndBoundsAnyName) {
  // 120 bytes in all: the channel's part keeps 120 - 24 = 96.
  const QString digits = QStringLiteral("0123456789").repeated(10);
  EXPECT_EQ(recordingFileName(digits + "XYZ", kStart),
            digits.left(96) + QStringLiteral(" 2026-12-17 09-30-05.mkv"));
  // 33 three-byte characters are 99 bytes: 32 of them fit in 96.
  const QString sun = QString::fromUtf8("\xE6\x97\xA5");
  EXPECT_EQ(recordingFileName(sun.repeated(33), kStart),
            sun.repeated(32) + QStringLiteral(" 2026-12-17 09-30-05.mkv"));

  const QString e = QString::fromUtf8("e\xCC\x81");  // e + combining acute: 3 bytes
  const QString name = recordingFileName(QString(95, u'a') + e, kStart);
  EXPECT_EQ(name, QString(95, u'a') + QStringLiteral(" 2026-12-17 09-30-05.mkv"));

  // One "letter" of 200 accents: cut between code points as a last resort.
  QString zalgo = QStringLiteral("z");
  for (int i = 0; i < 200; ++i) zalgo += QChar(0x0301);
  const QString cut = recordingFileName(zalgo, kStart, kMaxRecordingCopies);
  EXPECT_LE(cut.toUtf8().size(), kMaxRecordingNameBytes);
  EXPECT_TRUE(cut.startsWith(QStringLiteral("z\u0301"))) << cut.toStdString();
  EXPECT_TRUE(cut.endsWith(QStringLiteral(" 2026-12-17 09-30-05 (999).mkv"))) << cut.toStdString();

  // A lone half of a surrogate pair has no UTF-8 form.
  EXPECT_EQ(recordingFileName(QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"), kStart),
            QStringLiteral("a_b 2026-12-17 09-30-05.mkv"));
}

TEST(RecordingPath, NeverAFileAlreadyThere) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto take = [](const QString& path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
  };
  EXPECT_EQ(unusedRecordingPath(dir.path(), "One", kStart),
            dir.filePath("One 2026-12-17 09-30-05.mkv"));
  ASSERT_TRUE(take(dir.filePath("One 2026-12-17 09-30-05.mkv")));
  ASSERT_TRUE(take(dir.filePath("One 2026-12-17 09-30-05 (2).mkv")));
  ASSERT_TRUE(
      QFile::link(dir.filePath("nowhere"), dir.filePath("One 2026-12-17 09-30-05 (3).mkv")));
  EXPECT_EQ(unusedRecordingPath(dir.path(), "One", kStart),
            dir.filePath("One 2026-12-17 09-30-05 (4).mkv"));
}

TEST(RecordingFolder, TheSettingOrTheDesktopsVideosFolder) {
  EXPECT_EQ(recordingFolder("/srv/broadcasts/"), QStringLiteral("/srv/broadcasts"));
  EXPECT_EQ(recordingFolder("broadcasts"), QDir::home().filePath("broadcasts"));

  // Looked up at each call: the desktop's videos folder as it is now.
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  QFile dirs(config.filePath("user-dirs.dirs"));
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  dirs.close();
  const QByteArray before = qgetenv("XDG_CONFIG_HOME");
  const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  const QString folder = recordingFolder(QString());
  if (had)
    qputenv("XDG_CONFIG_HOME", before);
  else
    qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(folder, QDir::home().filePath("Filme/ORBELLE"));
  EXPECT_EQ(
      recordingFolder(QString()),
      QDir(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)).filePath("ORBELLE"));
}

struct FolderCase {
  const char* name;
  const char* folder;  // under the test's folder, which holds a file "afile"
  bool writable;
  const char* reason;  // part of the reason when it is not
};

// A path through a regular file cannot be made by anyone, root included.
const FolderCase kFolderCases[] = {
    {"ExistingFolder", "", true, ""},
    {"MissingFoldersAreMade", "new/deeper/still", true, ""},
    {"PathThroughAFile", "afile/sub", false, "Not a directory"},
    {"TheFileItself", "afile", false, ""},
    // It exists, yet a new file in it is "No such file or directory".
    {"ASystemFolder", "/proc", false, "it is a system folder that takes no files"},
};

class RecordingFolderCheck : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RecordingFolderCheck, MakesItAndTriesAFileInIt) {
  const FolderCase& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    QFile file(dir.filePath("afile"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  const QString folder = QDir(dir.path()).filePath(QString::fromUtf8(c.folder));
  const QString problem = recordingFolderProblem(folder);
  if (c.writable) {
    EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // The probe is gone.
    EXPECT_TRUE(
        QDir(folder).entryList({".orbelle-probe*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
  } else {
    EXPECT_FALSE(problem.isEmpty());
    EXPECT_TRUE(problem.contains(QString::fromUtf8(c.reason))) << problem.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingFolderCheck, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbelle
