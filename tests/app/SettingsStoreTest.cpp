// The settings file and the password's way around it. Runs twice (see
// CMakeLists.txt): SettingsWithKeyring.* against a real gnome-keyring on a
// private bus, everything else with no session bus, so no Secret Service.

#include "app/SettingsStore.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/Destinations.h"
#include "app/Plist.h"
#include "platform/SecretStore.h"
#include "support/LogCapture.h"

namespace orbelle {
namespace {

using Values = std::map<std::string, std::string>;

std::string plistOf(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "</plist>\n";
}

// A dictionary of plain strings (the test values need no escaping).
std::string plistOf(const Values& values) {
  std::string body = "<dict>\n";
  for (const auto& [key, value] : values)
    body += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  return plistOf(body + "</dict>\n");
}

QByteArray contentsOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const std::string& contents) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(contents.data(), static_cast<qint64>(contents.size()));
}

// Every value as text, by file key.
Values valuesOf(const SettingsStore& store) {
  Values values;
  for (const auto& key : SettingsStore::kKeys)
    values[key.key] = store.value(QLatin1String(key.key))->toStdString();
  return values;
}

// The defaults with `changes` applied.
Values defaultsWith(const Values& changes) {
  Values values;
  for (const auto& key : SettingsStore::kKeys) values[key.key] = key.fallback;
  for (const auto& [key, value] : changes) values[key] = value;
  return values;
}

class SettingsFolder : public ::testing::Test {
 protected:
  SettingsStore::Location location() const {
    return {dir_.filePath("config/orbelle/Settings.plist"),
            dir_.filePath("share/orbelle/Settings.plist")};
  }
  QTemporaryDir dir_;
  test::LogCapture log_;
};

// ---------------------------------------------------------------------------
// The file's edge cases, read and then saved.

struct FileCase {
  const char* name;
  std::optional<std::string> userFile;     // contents; nullopt: no such file
  std::optional<std::string> defaultFile;  // contents; nullopt: no such file
  Values expected;                         // keys not listed hold their defaults
  int readErrors;                          // "Error reading plist: " lines
};

const FileCase kFileCases[] = {
    {"NoFileAnywhere", std::nullopt, std::nullopt, {}, 1},
    {"OnlyRemember", plistOf(Values{{"remember", "1"}}), std::nullopt, {{"remember", "1"}}, 0},
    {"VideoFpsPresentButEmpty",
     plistOf(Values{{"videofps", ""}}),
     std::nullopt,
     {{"videofps", ""}},
     0},
    {"ExtraKeysAreIgnored",
     plistOf(Values{{"username", "ana"}, {"colour", "blue"}, {"channel_index", "2"}}),
     std::nullopt,
     {{"username", "ana"}, {"channel_index", "2"}},
     0},
    {"UserFileBesideDefaultFile",
     plistOf(Values{{"username", "ana"}}),
     plistOf(Values{{"username", "someone"}, {"profile", "4"}}),
     {{"username", "ana"}},
     0},
    {"DefaultFileAlone",
     std::nullopt,
     plistOf(Values{{"profile", "4"}, {"tune", "0"}}),
     {{"profile", "4"}, {"tune", "0"}},
     0},
    {"PasswordEntryWithNoneInTheSecretStore",
     plistOf(Values{{"username", "ana"}, {"password", "pw-from-file"}, {"remember", "1"}}),
     std::nullopt,
     {{"username", "ana"}, {"password", "pw-from-file"}, {"remember", "1"}},
     0},
    {"RecordingOnIntoAFolderOfItsOwn",
     plistOf(Values{{"record", "1"}, {"record_folder", "/srv/broadcasts/\xC3\xA9t\xC3\xA9 2026"}}),
     std::nullopt,
     {{"record", "1"}, {"record_folder", "/srv/broadcasts/\xC3\xA9t\xC3\xA9 2026"}},
     0},
    {"TruncatedFile",
     plistOf(Values{{"remember", "1"}, {"username", "ana"}}).substr(0, 200),
     std::nullopt,
     {},
     1},
    {"EmptyFile", "", std::nullopt, {}, 1},
    {"RootIsNotADictionary", plistOf("<array><string>1</string></array>\n"), std::nullopt, {}, 1},
    {"KeyWithoutValue", plistOf("<dict><key>remember</key></dict>\n"), std::nullopt, {}, 1},
    {"NotAPropertyList", "<html><body>remember=1</body></html>", std::nullopt, {}, 1},
    {"EntitiesAndCdataAreXml",
     plistOf("<dict><key>username</key><string>a&amp;b<![CDATA[<c>]]>&#x263A;</string></dict>\n"),
     std::nullopt,
     {{"username", "a&b<c>\xE2\x98\xBA"}},
     0},
    {"HandEditedValuesOfOtherTypes",
     plistOf("<dict>"
             "<key>videofps</key><integer> 12 </integer>"
             "<key>remember</key><true/>"
             "<key>cabac</key><false/>"
             "<key>level</key><real>3.5</real>"
             "<key>profile</key><array><string>9</string></array>"
             "<key>preset</key><date>2014-01-01T00:00:00Z</date>"
             "<key>tune</key><integer>many</integer>"
             "<key>bframes</key><dict><key>x</key><string>1</string></dict>"
             "</dict>\n"),
     std::nullopt,
     {{"videofps", "12"}, {"remember", "1"}, {"cabac", "0"}, {"level", "3.5"}},
     0},
};

class SettingsFile : public SettingsFolder, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFile, ReadsThenSavesToTheUserFile) {
  const FileCase& c = GetParam();
  const SettingsStore::Location where = location();
  if (c.userFile) writeFile(where.userFile, *c.userFile);
  if (c.defaultFile) writeFile(where.defaultFile, *c.defaultFile);
  const QByteArray defaultBefore = contentsOf(where.defaultFile);

  SettingsStore store(where);
  store.readXmlSettings();
  EXPECT_EQ(valuesOf(store), defaultsWith(c.expected));
  EXPECT_EQ(log_.countPrefix("Error reading plist: "), c.readErrors);

  store.writeXmlSettings();
  const QByteArray saved = contentsOf(where.userFile);
  QString error;
  const auto dict = readPlistDictionary(saved, &error);
  ASSERT_TRUE(dict) << error.toStdString();
  // Every key but the password, with the texts read: extra keys are gone.
  Values expectedFile = defaultsWith(c.expected);
  expectedFile.erase("password");
  Values inFile;
  for (auto it = dict->begin(); it != dict->end(); ++it)
    inFile[it.key().toStdString()] = it.value().toStdString();
  EXPECT_EQ(inFile, expectedFile);
  EXPECT_TRUE(saved.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
      << saved.toStdString();
  EXPECT_TRUE(saved.contains("<plist version=\"1.0\">")) << saved.toStdString();
  EXPECT_FALSE(saved.contains("pw-from-file"));
  EXPECT_EQ(contentsOf(where.defaultFile), defaultBefore)
      << "the installed default is never written";
  for (const std::string& line : log_.lines())
    EXPECT_EQ(line.find("pw-from-file"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(SettingsFolder, EveryTextSurvivesSaveAndRead) {
  SettingsStore store(location());
  store.readXmlSettings();
  const char* const texts[] = {"",          " padded ",   "<&>\"'",
                               "tab\there", "two\nlines", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xA5",
                               "]]>",       "-0",         "+12",
                               "  7"};
  int i = 0;
  for (const auto& key : SettingsStore::kKeys) {
    *store.value(QLatin1String(key.key)) = QString::fromUtf8(texts[i++ % std::size(texts)]);
  }
  *store.password() = QString();
  store.writeXmlSettings();

  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(valuesOf(again), valuesOf(store));
}

// A control character pasted into a field costs that character only: every
// other choice is saved, and the log names the key, never the value.
// What the file holds is the user's alone: the file 0600 in a folder 0700,
// whatever the umask; a file made stricter by hand stays so.
TEST_F(SettingsFolder, TheFileAndItsFolderAreTheUsersAlone) {
  struct Case {
    const char* name;
    std::optional<mode_t> folderBefore, fileBefore;  // nullopt: not there yet
    mode_t folderAfter, fileAfter;
  };
  const Case cases[] = {
      {"both made anew", std::nullopt, std::nullopt, 0700, 0600},
      {"a file others could read", 0755, 0644, 0700, 0600},
      {"a file the group could write", 0775, 0660, 0700, 0600},
      {"a file made read-only by hand stays so", 0700, 0400, 0700, 0400},
  };
  const mode_t umaskBefore = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString folder = dir.filePath("config/orbelle");
    const QString path = folder + "/Settings.plist";
    if (c.folderBefore) {
      ASSERT_TRUE(QDir().mkpath(folder));
      ::chmod(QFile::encodeName(folder).constData(), *c.folderBefore);
    }
    if (c.fileBefore) {
      writeFile(path, plistOf(Values{{"username", "before"}}));
      ::chmod(QFile::encodeName(path).constData(), *c.fileBefore);
    }
    SettingsStore store({path, dir.filePath("share/orbelle/Settings.plist")});
    store.readXmlSettings();
    store.writeXmlSettings();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.folderAfter);
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.fileAfter);
  }
  ::umask(umaskBefore);
}

TEST_F(SettingsFolder, TextThatXmlCannotCarryIsSavedWithoutIt) {
  writeFile(location().userFile, plistOf(Values{{"username", "ana"}}));
  SettingsStore store(location());
  store.readXmlSettings();
  *store.username() =
      QString::fromUtf16(u"b\u0001o\u000Bb\uFFFE") + QChar(0xD800) + QStringLiteral("@host");
  *store.channel_index() = QStringLiteral("5");
  *store.videoFps() = QStringLiteral(
      "\x7F"
      "3");
  store.writeXmlSettings();

  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(valuesOf(again), defaultsWith({{"username", "bob@host"},
                                           {"channel_index", "5"},
                                           {"videofps",
                                            "\x7F"
                                            "3"}}));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(
      log_.lines()[0],
      "The value of \"username\" held characters that XML cannot carry; it was saved without them");
}

// A file-size limit makes the kernel refuse the write part way, as a full
// disk would: the old file must come through whole and no temporary file
// may be left beside it.
TEST_F(SettingsFolder, WriteFailingPartWayLeavesTheOldFileWhole) {
  const std::string old =
      plistOf(Values{{"username", "ana"}, {"remember", "1"}, {"channel_index", "3"}});
  writeFile(location().userFile, old);
  SettingsStore store(location());
  store.readXmlSettings();
  *store.username() = QStringLiteral("bob");
  *store.channel_index() = QStringLiteral("5");

  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 300;  // well under the ~1.3 KB the store writes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  store.writeXmlSettings();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);

  EXPECT_EQ(contentsOf(location().userFile).toStdString(), old);
  EXPECT_EQ(
      QDir(QFileInfo(location().userFile).absolutePath()).entryList(QDir::Files | QDir::Hidden),
      QStringList{QStringLiteral("Settings.plist")});
  EXPECT_EQ(log_.countPrefix("Error writing plist: "), 1);

  // Once the disk has room again, the next save goes through.
  store.writeXmlSettings();
  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(*again.username(), QStringLiteral("bob"));
  EXPECT_EQ(*again.channel_index(), QStringLiteral("5"));
}

// Each key once in the table; a new user starts with no
// recording, into the desktop's own folder when it is turned on, with MP3
// sound and with no extra destination.
// A keyring that must not be asked: any call fails the test.
class UntouchedKeyring : public Keyring {
 public:
  SecretResult store(const std::string&, const std::string&, std::stop_token) override {
    return asked("store");
  }
  SecretResult clear(std::stop_token) override { return asked("clear"); }
  SecretResult storeStreamKey(const std::string&, const std::string&, std::stop_token) override {
    return asked("storeStreamKey");
  }
  SecretResult clearStreamKey(const std::string&, std::stop_token) override {
    return asked("clearStreamKey");
  }
  SecretResult storeStreamId(const std::string&, const std::string&, std::stop_token) override {
    return asked("storeStreamId");
  }
  SecretResult clearStreamId(const std::string&, std::stop_token) override {
    return asked("clearStreamId");
  }
  SecretContents lookupAll(const std::string&, std::stop_token) override {
    asked("lookupAll");
    return {SecretStatus::Failed, "asked", {}, {}, {}};
  }

 private:
  static SecretResult asked(const char* call) {
    ADD_FAILURE() << "the keyring was asked: " << call;
    return {SecretStatus::Failed, {}, "asked"};
  }
};

// The save a sheet's OK and a broadcast's start make: the file as the save
// at termination writes it, the password left out and the keyring never
// asked (it could hold the window at a prompt); a failed write is logged as
// the full save logs it.
TEST_F(SettingsFolder, TheFileAloneIsSavedWithoutAskingTheKeyring) {
  struct Case {
    QString userFile;
    int writeErrors;
  };
  writeFile(dir_.filePath("blocked"), "a file where the folder would be");
  for (const Case& c :
       {Case{location().userFile, 0}, Case{dir_.filePath("blocked/Settings.plist"), 1}}) {
    SettingsStore store({c.userFile, {}});
    store.setKeyring(std::make_shared<UntouchedKeyring>());
    *store.username() = QStringLiteral("ana");
    *store.password() = QStringLiteral("pw-untouched");
    *store.preset() = QStringLiteral("2");
    const int before = log_.countPrefix("Error writing plist: ");
    store.writeSettingsFile();
    EXPECT_EQ(log_.countPrefix("Error writing plist: ") - before, c.writeErrors);
    if (c.writeErrors) continue;
    QString error;
    const auto dict = readPlistDictionary(contentsOf(c.userFile), &error);
    ASSERT_TRUE(dict) << error.toStdString();
    EXPECT_EQ(dict->value("preset"), QStringLiteral("2"));
    EXPECT_EQ(dict->value("username"), QStringLiteral("ana"));
    EXPECT_FALSE(dict->contains("password"));
  }
}

TEST(SettingsKeys, EveryChoiceOnceAndTheRecordingOffByDefault) {
  std::set<std::string> keys;
  for (const auto& key : SettingsStore::kKeys) EXPECT_TRUE(keys.insert(key.key).second) << key.key;
  EXPECT_STREQ(SettingsStore::fallback("destinations"), "[]");
  EXPECT_STREQ(SettingsStore::fallback("record"), "0");
  EXPECT_STREQ(SettingsStore::fallback("record_folder"), "");
  EXPECT_STREQ(SettingsStore::fallback("audio_codec"), "mp3");
}

// ---------------------------------------------------------------------------

TEST(LeadingInt, ReadsTheLeadingDecimalNumber) {
  const std::pair<const char*, long long> cases[] = {
      {"", 0},
      {"0", 0},
      {"12", 12},
      {"0012", 12},
      {"  +7x", 7},
      {"-3", -3},
      {"\t\n 42abc", 42},
      {"abc", 0},
      {"- 5", 0},
      {"+", 0},
      {"3.9", 3},
      {"\xD9\xA3", 0},  // an Arabic-Indic three is no decimal digit here
      {"99999999999999999999", std::numeric_limits<long long>::max()},
      {"-99999999999999999999", std::numeric_limits<long long>::min()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(parseLeadingInt(QString::fromUtf8(text)), value) << text;
}

// ---------------------------------------------------------------------------
// The password, with and without a Secret Service.

using SettingsWithoutSecretService = SettingsFolder;

TEST_F(SettingsWithoutSecretService, KeepsTheRestAndSaysThePasswordCouldNotBeKept) {
  SettingsStore store(location());
  store.readXmlSettings();
  *store.username() = QStringLiteral("ana@example.org");
  *store.password() = QStringLiteral("pw-xyzzy");
  *store.remember() = QStringLiteral("1");
  store.writeXmlSettings();

  EXPECT_EQ(log_.countPrefix("The password could not be kept: no Secret Service answered"), 1);
  // Said in words, once: what it means, not the bus's message.
  EXPECT_EQ(store.passwordSaveProblem(), QLatin1String(SettingsStore::kNoKeyringMessage));
  EXPECT_TRUE(store.passwordSaveProblem().contains("keys are kept until ORBELLE quits"));
  EXPECT_TRUE(store.keyringAbsent());
  store.writeXmlSettings();
  EXPECT_EQ(store.passwordSaveProblem(), QString());
  for (const std::string& line : log_.lines())
    EXPECT_EQ(line.find("pw-xyzzy"), std::string::npos) << line;
  EXPECT_FALSE(contentsOf(location().userFile).contains("pw-xyzzy"));

  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(*again.username(), QStringLiteral("ana@example.org"));
  EXPECT_EQ(*again.remember(), QStringLiteral("1"));
  EXPECT_EQ(*again.password(), QString());
  EXPECT_TRUE(again.passwordReadProblem().startsWith(
      QStringLiteral("The password could not be read from the keyring: no keyring answered (")))
      << again.passwordReadProblem().toStdString();
}

class SettingsWithKeyring : public SettingsFolder {
 protected:
  void SetUp() override {
    ASSERT_EQ(SecretStore::clear().status, SecretStatus::Ok) << "no keyring to test against";
  }
};

TEST_F(SettingsWithKeyring, PasswordLivesInTheSecretServiceAndAnEmptyOneRemovesIt) {
  const QString password = QString::fromUtf8("pw \xC3\xA4-xyzzy");
  {
    SettingsStore store(location());
    store.readXmlSettings();
    *store.username() = QStringLiteral("ana@example.org");
    *store.password() = password;
    *store.remember() = QStringLiteral("1");
    store.writeXmlSettings();
  }
  const QByteArray file = contentsOf(location().userFile);
  EXPECT_FALSE(file.contains("<key>password</key>"));
  EXPECT_FALSE(file.contains("xyzzy"));
  EXPECT_EQ(SecretStore::lookup("ana@example.org").password, password.toStdString());
  EXPECT_EQ(log_.countPrefix("The password could not"), 0);

  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(*again.password(), password);

  // Signing in with the remember box off empties the password.
  *again.password() = QString();
  *again.remember() = QStringLiteral("0");
  again.writeXmlSettings();
  EXPECT_EQ(SecretStore::lookup("ana@example.org").status, SecretStatus::NotFound);
}

// The remembered password is kept whatever becomes of the file, under the
// user name the next start reads from it.
TEST_F(SettingsWithKeyring, PasswordIsKeptWhateverBecomesOfTheFile) {
  {
    SettingsStore store(location());
    store.readXmlSettings();
    *store.username() = QString::fromUtf16(u"an\u0001a");
    *store.password() = QStringLiteral("pw-1");
    *store.remember() = QStringLiteral("1");
    store.writeXmlSettings();
  }
  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(*again.username(), QStringLiteral("ana"));
  EXPECT_EQ(*again.password(), QStringLiteral("pw-1"));

  // A folder that cannot be made: the file is not written, the password is.
  writeFile(dir_.filePath("blocked"), "a file where the folder would be");
  SettingsStore unwritable({dir_.filePath("blocked/Settings.plist"), {}});
  unwritable.readXmlSettings();
  *unwritable.username() = QStringLiteral("bob");
  *unwritable.password() = QStringLiteral("pw-2");
  unwritable.writeXmlSettings();
  EXPECT_EQ(log_.countPrefix("Error writing plist: "), 1);
  EXPECT_EQ(SecretStore::lookup("bob").password, "pw-2");
  for (const std::string& line : log_.lines())
    EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
}

TEST_F(SettingsWithKeyring, SecretServiceWinsOverAFileEntryForTheSameUserOnly) {
  writeFile(location().userFile, plistOf(Values{{"username", "ana"}, {"password", "from-file"}}));

  ASSERT_EQ(SecretStore::store("ana", "from-keyring").status, SecretStatus::Ok);
  SettingsStore same(location());
  same.readXmlSettings();
  EXPECT_EQ(*same.password(), QStringLiteral("from-keyring"));

  ASSERT_EQ(SecretStore::store("bob", "bobs").status, SecretStatus::Ok);
  SettingsStore other(location());
  other.readXmlSettings();
  EXPECT_EQ(*other.password(), QStringLiteral("from-file"));

  // The next save moves it out of the file and into the keyring.
  other.writeXmlSettings();
  EXPECT_FALSE(contentsOf(location().userFile).contains("from-file"));
  EXPECT_EQ(SecretStore::lookup("ana").password, "from-file");
}

// The destinations' list goes to the file, their keys to the keyring under
// each destination's id: a rename keeps the key, a removed destination's key
// goes, and no key is ever in the file or the log.
TEST_F(SettingsWithKeyring, StreamKeysLiveInTheSecretServiceUnderTheDestinationsIds) {
  const QString keyA = QString::fromUtf8("live_sk-\xC3\xA4-plugh"),
                keyB = QStringLiteral("live_sk-xyzzy-2");
  std::vector<DestinationEntry> entries = {{QStringLiteral("a1"), QStringLiteral("Twitch"),
                                            QStringLiteral("rtmp://127.0.0.1:1935/app"), true},
                                           {QStringLiteral("b2"), QStringLiteral("Backup"),
                                            QStringLiteral("rtmps://example.org/live"), false}};
  {
    SettingsStore store(location());
    store.readXmlSettings();
    EXPECT_TRUE(store.streamKeys().empty());
    *store.destinations() = writeDestinations(entries);
    EXPECT_EQ(store.saveStreamKeys({{"a1", keyA}, {"b2", keyB}}), QString());
    store.writeXmlSettings();
  }
  const QByteArray file = contentsOf(location().userFile);
  EXPECT_TRUE(file.contains("Backup")) << file.toStdString();
  EXPECT_FALSE(file.contains("plugh")) << file.toStdString();
  EXPECT_FALSE(file.contains("xyzzy")) << file.toStdString();
  EXPECT_EQ(SecretStore::lookupStreamKey("a1").password, keyA.toStdString());
  EXPECT_EQ(SecretStore::lookupStreamKey("b2").password, keyB.toStdString());
  // The sign-in's item is apart: clearing it keeps the keys.
  EXPECT_EQ(SecretStore::clear().status, SecretStatus::Ok);
  EXPECT_EQ(SecretStore::lookupStreamKey("a1").status, SecretStatus::Ok);

  SettingsStore again(location());
  again.readXmlSettings();
  EXPECT_EQ(parseDestinations(*again.destinations()), entries);
  const std::map<QString, QString> both{{"a1", keyA}, {"b2", keyB}};
  EXPECT_EQ(again.streamKeys(), both);
  EXPECT_EQ(again.streamKeyReadProblem(), QString());

  // Renamed: same id, same key. The second removed: its key goes.
  entries[0].name = QStringLiteral("Twitch renamed");
  entries.pop_back();
  *again.destinations() = writeDestinations(entries);
  EXPECT_EQ(again.saveStreamKeys({{"a1", keyA}}), QString());
  again.writeXmlSettings();
  EXPECT_EQ(SecretStore::lookupStreamKey("b2").status, SecretStatus::NotFound);

  SettingsStore third(location());
  third.readXmlSettings();
  EXPECT_EQ(third.streamKeys(), (std::map<QString, QString>{{"a1", keyA}}));
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find("plugh"), std::string::npos) << line;
    EXPECT_EQ(line.find("xyzzy"), std::string::npos) << line;
  }
  EXPECT_EQ(SecretStore::clearStreamKey("a1").status, SecretStatus::Ok);
}

// An SRT stream id is a secret (listeners authenticate publishers by it):
// one an older version wrote into the file is read, stays there until the
// keyring has taken it (a save of the file alone does not ask the keyring),
// then leaves the file; one changed later goes to the keyring alone, and a
// removed one leaves it. No log line says one.
const char kOlderList[] =
    R"([{"id":"s1","name":"Venue","address":"srt://127.0.0.1:9000","on":true,)"
    R"("latency":200,"encrypted":false,"streamid":"publish:live:venue:zorkmid-1"}])";

TEST_F(SettingsWithKeyring, StreamIdsLiveInTheSecretServiceAndAnOlderFilesOneMovesThere) {
  writeFile(location().userFile, plistOf(Values{{"destinations", kOlderList}}));
  ASSERT_EQ(SecretStore::clearStreamId("s1").status, SecretStatus::Ok);
  {
    SettingsStore store(location());
    store.readXmlSettings();
    ASSERT_EQ(store.destinationEntries().size(), 1u);
    EXPECT_EQ(store.destinationEntries()[0].streamId,
              QStringLiteral("publish:live:venue:zorkmid-1"));
    EXPECT_FALSE(store.destinations()->contains(QStringLiteral("zorkmid")));
    store.writeSettingsFile();
    EXPECT_TRUE(contentsOf(location().userFile).contains("zorkmid-1")) << "not lost meanwhile";
    EXPECT_EQ(SecretStore::lookupStreamId("s1").status, SecretStatus::NotFound);
    store.writeXmlSettings();
  }
  EXPECT_EQ(SecretStore::lookupStreamId("s1").password, "publish:live:venue:zorkmid-1");
  QByteArray file = contentsOf(location().userFile);
  EXPECT_FALSE(file.contains("zorkmid")) << file.toStdString();
  EXPECT_FALSE(file.contains("&quot;streamid&quot;") || file.contains("\"streamid\""))
      << file.toStdString();
  EXPECT_TRUE(file.contains("hasstreamid")) << file.toStdString();

  SettingsStore again(location());
  again.readXmlSettings();
  std::vector<DestinationEntry> entries = again.destinationEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].streamId, QStringLiteral("publish:live:venue:zorkmid-1"));
  EXPECT_EQ(entries[0].latencyMs, 200);
  EXPECT_EQ(again.streamKeyReadProblem(), QString());
  entries[0].streamId = QStringLiteral("publish:live:venue:zorkmid-2");
  EXPECT_EQ(again.saveDestinations(entries, {}), QString());
  EXPECT_EQ(SecretStore::lookupStreamId("s1").password, "publish:live:venue:zorkmid-2");
  again.writeXmlSettings();
  file = contentsOf(location().userFile);
  EXPECT_FALSE(file.contains("zorkmid")) << file.toStdString();

  entries[0].streamId.clear();
  entries[0].hasStreamId = false;
  EXPECT_EQ(again.saveDestinations(entries, {}), QString());
  EXPECT_EQ(SecretStore::lookupStreamId("s1").status, SecretStatus::NotFound);
  EXPECT_FALSE(parseDestinations(*again.destinations()).at(0).hasStreamId);
  for (const std::string& line : log_.lines())
    EXPECT_EQ(line.find("zorkmid"), std::string::npos) << line;
}

// Without a Secret Service an older file's stream id stays in the file (a
// log line says it could not be moved, without it), and a new one is kept
// for the run only, never in the file; the older one, replaced, is dropped.
TEST_F(SettingsWithoutSecretService, AnOlderFilesStreamIdStaysUntilTheKeyringTakesIt) {
  writeFile(location().userFile, plistOf(Values{{"destinations", kOlderList}}));
  SettingsStore store(location());
  store.setKeyringWait(std::chrono::seconds(30));
  store.readXmlSettings();
  store.writeXmlSettings();
  EXPECT_TRUE(contentsOf(location().userFile).contains("zorkmid-1"));
  EXPECT_EQ(log_.countPrefix("The SRT stream ids an older settings file holds could not be moved"),
            1);
  std::vector<DestinationEntry> entries = store.destinationEntries();
  ASSERT_EQ(entries.size(), 1u);
  entries[0].streamId = QStringLiteral("publish:live:venue:zorkmid-2");
  // Said in words, the first time there is something to keep.
  const QString problem = store.saveDestinations(entries, {});
  EXPECT_TRUE(problem.startsWith(QLatin1String(SettingsStore::kNoKeyringMessage)))
      << problem.toStdString();
  EXPECT_FALSE(problem.contains("zorkmid"));
  EXPECT_EQ(store.destinationEntries().at(0).streamId,
            QStringLiteral("publish:live:venue:zorkmid-2"));
  store.writeXmlSettings();
  const QByteArray file = contentsOf(location().userFile);
  EXPECT_FALSE(file.contains("zorkmid")) << file.toStdString();
  for (const std::string& line : log_.lines())
    EXPECT_EQ(line.find("zorkmid"), std::string::npos) << line;
}

// Without a Secret Service the keys stay in memory for the run, the user is
// told so once, in words, and the file still holds none.
TEST(StreamKeysWithoutKeyring, KeptForTheRunAndNeverInTheFile) {
  QTemporaryDir dir;
  const SettingsStore::Location where{dir.filePath("Settings.plist"), dir.filePath("none")};
  SettingsStore store(where);
  store.setKeyringWait(std::chrono::seconds(30));
  store.readXmlSettings();
  *store.destinations() = writeDestinations({{QStringLiteral("c3"), QStringLiteral("Other"),
                                              QStringLiteral("rtmp://127.0.0.1/live"), true}});
  const QString problem = store.saveStreamKeys({{"c3", QStringLiteral("sk-frobozz")}});
  EXPECT_EQ(problem, QStringLiteral("%1 %2").arg(QLatin1String(SettingsStore::kNoKeyringMessage),
                                                 QLatin1String(SettingsStore::kNoKeyringDetail)));
  EXPECT_FALSE(problem.contains(QStringLiteral("frobozz")));
  EXPECT_FALSE(problem.contains(QStringLiteral("org.freedesktop")));
  EXPECT_EQ(store.streamKeys().at(QStringLiteral("c3")), QStringLiteral("sk-frobozz"));
  // Not again at the next OK.
  EXPECT_EQ(store.saveStreamKeys({{"c3", QStringLiteral("sk-frobozz-2")}}), QString());
  EXPECT_EQ(store.streamKeys().at(QStringLiteral("c3")), QStringLiteral("sk-frobozz-2"));
  store.writeXmlSettings();
  QFile file(where.userFile);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("frobozz"));

  SettingsStore again(where);
  again.readXmlSettings();
  EXPECT_TRUE(again.streamKeys().empty());
  // The absence is said once, at the start-up (see the application
  // delegate), not again by each start's check.
  EXPECT_TRUE(again.keyringAbsent());
  EXPECT_EQ(again.streamKeyReadProblem(), QString());
}

}  // namespace
}  // namespace orbelle
