// Folders, placeholders, temporary names, plain names, connection strings
// and the encryption of stored connection strings, on a throw-away
// installation.
#include "core/STDFUN.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/STDFUNInternal.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::string Text(const CStr& text) { return text.Text() ? text.Text() : ""; }

// Runs body and returns the error string of a CException it throws, converted to 8-bit text, or ""
// when body returns normally. Exceptions of other types pass through to the test.
template <class Body>
std::string ThrownText(Body body) {
  try {
    body();
  } catch (CException& error) {
    return WideToAnsi(error.GetErrorString(200));
  }
  return "";
}

class STDFUNTest : public testing::Test {
 protected:
  // The result is seeded with "untouched" so a kind that GetPath leaves alone can be told apart
  // from one it sets to an empty text.
  std::string Path(int kind) {
    CStr result("untouched");
    CSTDFUN::GetPath(settings_, result, kind);
    return Text(result);
  }
  std::string TempName() {
    CStr name;
    CSTDFUN::SLGetTempFileName(settings_, name);
    return Text(name);
  }
  // The temporary name of number n as this process gets it.
  static std::string Issued(int n) {
    // For example, number 3 in a process with id 4711 gives "tmpxxxx_3_p4711", so names from
    // different processes never collide even with the same number.
    return "tmpxxxx_" + std::to_string(n) + "_p" + std::to_string(::getpid());
  }
  // The counter of temporary names lives in the Config folder of the PUBLIC group under the data
  // folder; tests read it back or overwrite it to steer the next number.
  std::string CounterPath() const { return install_.Data() + "PUBLIC/Config/generator.dat"; }
  // Writes the number as four raw bytes in host order and truncates the file, so the next name
  // issued is this number plus one, as NameAfter1000IsOne relies on (999 gives 1000).
  void WriteCounter(int32_t number) {
    std::ofstream out(CounterPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&number), sizeof number);
  }

  // A throw-away installation whose settings file names the data and home folders; settings_
  // starts with no data path of its own, so the settings file decides.
  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
};

// ---- Folders ----

struct KindCase {
  // The kind number passed to GetPath; kinds 0 to 16 are in the table and anything else leaves the
  // result alone.
  int kind;
  const char* below_data;  // nullptr: below home
  const char* folder;      // "untouched" for kinds outside the table
};

// Kind 0 is the data folder itself and kind 8 the home folder itself; kind 16 yields the same
// folder as kind 1.
const KindCase kKindCases[] = {
    {0, "", ""},
    {1, "", "PUBLIC/Repositories/"},
    {2, "", "PUBLIC/Definitions/"},
    {3, "", "PUBLIC/WorkData/"},
    {4, "", "PUBLIC/Queries/"},
    {5, "", "PUBLIC/Converters/"},
    {6, "", "PUBLIC/DataStore/"},
    {7, "", "PUBLIC/"},
    {8, nullptr, ""},
    {9, "", "PUBLIC/Config/"},
    {10, nullptr, "System/"},
    {11, nullptr, "log/"},  // the existing "log" folder, found in any case
    {12, "", "PUBLIC/Indexes/"},
    {13, "", "PUBLIC/Orders/"},
    {14, nullptr, "Config/"},
    {15, nullptr, "Tasks/"},
    {16, "", "PUBLIC/Repositories/"},
};

TEST_F(STDFUNTest, EveryKindHasItsFolder) {
  // Each expectation is the chosen root followed by the table's folder, so a kind with "" as
  // folder must return the bare root with its trailing slash.
  for (const KindCase& c : kKindCases) {
    const std::string root = c.below_data ? install_.Data() : install_.Home();
    EXPECT_EQ(Path(c.kind), root + c.folder) << "kind " << c.kind;
  }
}

// GetHomePath with 3 still yields the bare home folder, not the folder that GetPath gives for kind
// 3.
TEST_F(STDFUNTest, KindsOutsideTheTableLeaveTheResult) {
  EXPECT_EQ(Path(17), "untouched");
  EXPECT_EQ(Path(-1), "untouched");
  CStr home;
  CSTDFUN::GetHomePath(home, 3);
  EXPECT_EQ(Text(home), install_.Home());
}

// A data path in the settings overrides the settings file and gains a trailing slash: "/srv/data"
// becomes "/srv/data/". The buffer form must fail loudly when the path does not fit.
// "/srv/data/PUBLIC/Indexes/" needs 26 bytes with its terminator, so an 8-byte buffer throws
// instead of truncating.
TEST_F(STDFUNTest, SettingsDataFolderWinsAndGetsASlash) {
  settings_.DataPath.SCopy0("/srv/data", 9);
  EXPECT_EQ(Path(0), "/srv/data/");
  EXPECT_EQ(Path(12), "/srv/data/PUBLIC/Indexes/");
  CStr buffer_form;
  char buffer[64];
  CSTDFUN::GetDataPath(settings_, buffer, sizeof buffer, patFullPathConfig);
  EXPECT_STREQ(buffer, "/srv/data/PUBLIC/Config/");
  char small[8];
  EXPECT_NE(ThrownText([&] { CSTDFUN::GetDataPath(settings_, small, sizeof small, 12); }), "");
}

// Only "Public/indexes" exists, with other casing. Kind 12 reuses both existing names, while kind
// 13 reuses the found "Public" and appends the canonical "Orders/" because no such folder exists
// yet.
TEST_F(STDFUNTest, ExistingFoldersAreFoundInAnyCase) {
  fs::create_directories(install_.Data() + "Public/indexes");
  EXPECT_EQ(Path(12), install_.Data() + "Public/indexes/");
  EXPECT_EQ(Path(13), install_.Data() + "Public/Orders/");
}

TEST_F(STDFUNTest, MissingSettingIsNamed) {
  // Deleting "path" makes every data kind fail with a message naming the setting and the settings
  // file. Home kinds such as 8 still work; once "home" is deleted too, kind 11 fails naming
  // "home".
  RegistryDelete("path");
  EXPECT_EQ(ThrownText([&] { Path(3); }),
            "The setting \"path\" (the data folder) is not set in " + RegistryFilePath() +
                " (Module:STDFUN,Method:GetPath)\r\n");
  EXPECT_EQ(Path(8), install_.Home());  // home kinds do not need "path"
  RegistryDelete("home");
  EXPECT_NE(ThrownText([&] { Path(11); }).find("\"home\""), std::string::npos);
}

// Without the settings file the message says that the file is missing
// and where its name comes from, not that one setting is missing from it.
TEST_F(STDFUNTest, MissingSettingsFileIsNamed) {
  const std::string missing = install_.Root() + "/no-such-registry.conf";
  ::setenv("NORVEX_REGISTRY", missing.c_str(), 1);
  // The variable is restored before the expectation, so later tests see the real settings file
  // even when this one fails.
  const std::string text = ThrownText([&] { Path(3); });
  ::setenv("NORVEX_REGISTRY", (install_.Root() + "/registry.conf").c_str(), 1);
  EXPECT_EQ(text, "The settings file " + missing +
                      " does not exist, so the setting \"path\" (the data folder) has no value: "
                      "the environment variable NORVEX_REGISTRY names the settings file, else it "
                      "is /etc/norvex/registry.conf (Module:STDFUN,Method:GetPath)\r\n");
}

TEST_F(STDFUNTest, RegistryValueOver499CharactersReadsEmpty) {
  // Values of up to 499 characters fit kRegistryValueSize with a terminator. Longer values read as
  // "", exactly like a missing name, rather than arriving truncated.
  RegistryWrite("long", std::string(500, 'x'));
  RegistryWrite("fits", std::string(499, 'x'));
  char buffer[CSTDFUN::kRegistryValueSize];
  EXPECT_STREQ(CSTDFUN::GetRegistryValue("long", buffer), "");
  EXPECT_EQ(std::string(CSTDFUN::GetRegistryValue("fits", buffer)).size(), 499u);
  EXPECT_STREQ(CSTDFUN::GetRegistryValue("missing", buffer), "");
}

TEST_F(STDFUNTest, TraceFileNameIsUpperCasedInTheLogFolder) {
  CStr name;
  // The given name is upper-cased before it is placed in the log folder: "ZirorUde" becomes
  // "ZIRORUDE".
  CSTDFUN::GetTraceFileName(name, "ZirorUde");
  EXPECT_EQ(Text(name), install_.TraceFile("ZIRORUDE"));
}

// ---- Plain names ----

struct NameCase {
  // Used only as the generated test name.
  const char* name;
  std::string text;
  bool plain;
};

// A dot or blank inside a name is allowed, but ".", ".." and any ".." inside a name are refused.
// The NUL case must be built with an explicit length of 3, or the string would end after "a" and
// the name would look plain.
const NameCase kNameCases[] = {
    {"Ordinary", "PUBLIC", true},
    {"WithDotAndBlank", "my group.v2", true},
    {"Empty", "", false},
    {"Slash", "a/b", false},
    {"Backslash", "a\\b", false},
    {"DotDot", "..", false},
    {"DotDotInside", "a..b", false},
    {"Dot", ".", false},
    {"Control", "a\tb", false},
    {"Nul", std::string("a\0b", 3), false},
};

class PlainNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(PlainNameTest, Decides) { EXPECT_EQ(CSTDFUN::IsPlainName(GetParam().text), GetParam().plain); }

// Each instance is named after its case, so a failure names the refused or accepted text.
INSTANTIATE_TEST_SUITE_P(Names, PlainNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The group name is checked before any folder is made or touched. The test also proves that no
// "outside" folder appears next to the installation, and kind 0, which needs no group, still
// succeeds with the bad group set.
TEST_F(STDFUNTest, TraversalGroupIsRefusedBeforeAnythingIsTouched) {
  settings_.SetGroup("../outside");
  EXPECT_EQ(ThrownText([&] { Path(12); }),
            "Invalid group name \"../outside\": a name may not be empty or contain \"/\", "
            "\"\\\", \"..\" or control characters (Module:STDFUN,Method:GetPath)\r\n");
  EXPECT_NE(ThrownText([&] { TempName(); }), "");
  EXPECT_FALSE(fs::exists(install_.Root() + "/outside"));
  EXPECT_EQ(Path(0), install_.Data());  // the data folder alone needs no group
}

// ---- Placeholders ----

TEST_F(STDFUNTest, ExpandReplacesTheFirstOfEachPlaceholder) {
  // Only the first occurrence of each placeholder is replaced, as the untouched second
  // [NORVEX_DATA] shows. The placeholder and the backslash after it become the folder with its own
  // trailing slash, for example "[NORVEX_DATA_STORE]\a.db" becomes ".../PUBLIC/DataStore/a.db".
  CStr text(
      "Driver=SQLite3;Database=[NORVEX_DATA_STORE]\\a.db;X=[NORVEX_HOME]\\h;"
      "Y=[NORVEX_DATA]\\d;Z=[NORVEX_DATA]\\e");
  CSTDFUN::ExpandPathTokens(settings_, text);
  EXPECT_EQ(Text(text), "Driver=SQLite3;Database=" + install_.Data() + "PUBLIC/DataStore/a.db;X=" +
                            install_.Home() + "h;Y=" + install_.Data() +
                            "d;Z=[NORVEX_DATA]\\e");
}

TEST_F(STDFUNTest, TextWithoutPlaceholdersNeedsNoSettings) {
  // Both settings are deleted, so any lookup would throw; text without placeholders must come back
  // unchanged without reading either setting.
  RegistryDelete("home");
  RegistryDelete("path");
  CStr text("DSN=shop;");
  CSTDFUN::ExpandPathTokens(settings_, text);
  EXPECT_EQ(Text(text), "DSN=shop;");
}

TEST_F(STDFUNTest, DataPathTokenIsUpperCase) {
  // A path under the data folder becomes the placeholder plus a backslash followed by the rest,
  // and the rest is upper-cased. A path outside the data folder is only upper-cased.
  settings_.SetDataPath("/srv/Data/");
  CStr path("/srv/Data/PUBLIC/Indexes/news.fst");
  CSTDFUN::ToDataPathToken(settings_, path);
  EXPECT_EQ(Text(path), "[NORVEX_DATA]\\PUBLIC/INDEXES/NEWS.FST");

  CStr outside("/elsewhere/x.fst");
  CSTDFUN::ToDataPathToken(settings_, outside);
  EXPECT_EQ(Text(outside), "/ELSEWHERE/X.FST");
}

// ---- Temporary names ----

TEST_F(STDFUNTest, FirstNameIsOneAndTheCounterIsStored) {
  // Numbers start at 1 and the counter file keeps the last number issued, in the raw form
  // WriteCounter writes. Each issued name also reserves a ".tmp" file in WorkData.
  install_.MakeGroup("PUBLIC");
  EXPECT_EQ(TempName(), Issued(1));
  EXPECT_EQ(TempName(), Issued(2));
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(CounterPath()), std::string("\x02\0\0\0", 4));
  EXPECT_TRUE(fs::exists(install_.Data() + "PUBLIC/WorkData/" + Issued(2) + ".tmp"));

  CStr path;
  CStr name;
  // The work form returns both the bare name and its full path and continues the same counter,
  // giving 3.
  CSTDFUN::GetWorkTempFileName(settings_, path, name);
  EXPECT_EQ(Text(name), Issued(3));
  EXPECT_EQ(Text(path), install_.Data() + "PUBLIC/WorkData/" + Issued(3) + ".tmp");
}

TEST_F(STDFUNTest, NameAfter1000IsOne) {
  install_.MakeGroup("PUBLIC");
  // After 1000 the numbers wrap to 1. A stored 123456 is out of range and also reads as a wrap,
  // but the ".tmp" file of 1 still exists from the call before, so 2 is issued.
  WriteCounter(999);
  EXPECT_EQ(TempName(), Issued(1000));
  EXPECT_EQ(TempName(), Issued(1));
  WriteCounter(123456);
  EXPECT_EQ(TempName(), Issued(2));  // out of range reads as a wrap; 1 is in use
}

TEST_F(STDFUNTest, NamesInUseAreSkipped) {
  install_.MakeGroup("PUBLIC");
  const std::string work = install_.Data() + "PUBLIC/WorkData/";
  // Files of names 1 and 2 already exist, so 3 is issued and the existing files keep their content
  // rather than being truncated.
  std::ofstream(work + Issued(1) + ".tmp").put('x');
  std::ofstream(work + Issued(2) + ".tmp").put('x');
  EXPECT_EQ(TempName(), Issued(3));
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(work + Issued(1) + ".tmp"), "x");

  CStr name;
  // A caller may give another folder and extension; the counter is shared with WorkData, so the
  // next number is 4 and "<name>.sdx" is created in Indexes.
  CSTDFUN::SLGetTempFileName(settings_, name, install_.Data() + "PUBLIC/Indexes/", ".sdx");
  EXPECT_EQ(Text(name), Issued(4));
  EXPECT_TRUE(fs::exists(install_.Data() + "PUBLIC/Indexes/" + Issued(4) + ".sdx"));
}

TEST_F(STDFUNTest, MissingGroupIsNamed) {
  // Without the group folder, the call fails naming the group and the expected folder instead of
  // creating them.
  EXPECT_EQ(ThrownText([&] { TempName(); }),
            "The group PUBLIC does not exist (no folder " + install_.Data() +
                "PUBLIC/) (Module:STDFUN,Method:SLGetTempFileName)\r\n");
}

// The files a killed build left are recognised by the process id in their
// names: those of a process that is gone are removed, those of a running
// one (this process, or one that still runs) and other names stay.
TEST_F(STDFUNTest, FilesOfGoneProcessesAreRemoved) {
  install_.MakeGroup("PUBLIC");
  fs::create_directories(install_.Data() + "PUBLIC/Orders/O1");
  // The forked child exits at once and is reaped, so its id names a process that is gone; the
  // parent of this test process supplies an id of one that still runs.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = "_p" + std::to_string(gone);
  const std::string live = "_p" + std::to_string(::getppid());
  const std::string group = install_.Data() + "PUBLIC/";
  // The flag says whether the file must survive. Three files carry the gone id in the exact
  // "tmpxxxx_<n>_p<id>" form and go, whatever their extension and however deep their folder. Names
  // of this process, of a live process, without an id, with text after the id, or not starting
  // with "tmpxxxx" stay.
  const std::vector<std::pair<std::string, bool>> files = {
      {"WorkData/tmpxxxx_7" + dead + ".tmp", false},
      {"Indexes/tmpxxxx_8" + dead + ".tmp1", false},
      {"Orders/O1/tmpxxxx_9" + dead + ".blk", false},
      {"WorkData/" + Issued(10) + ".tmp", true},
      {"WorkData/tmpxxxx_11" + live + ".tmp", true},
      {"WorkData/tmpxxxx_12.tmp", true},
      {"WorkData/tmpxxxx_13" + dead + "x.tmp", true},
      {"Indexes/NEWS" + dead + ".fst", true},
  };
  for (const auto& [file, stays] : files) std::ofstream(group + file).put('x');
  // A writer of one folder sweeps that folder alone.
  EXPECT_EQ(CSTDFUN::RemoveAbandonedTempFiles(settings_, patFullPathIndexes), 1);
  EXPECT_TRUE(fs::exists(group + "WorkData/tmpxxxx_7" + dead + ".tmp"));
  // Only the two gone files outside Indexes are left, so the full sweep removes exactly 2.
  EXPECT_EQ(CSTDFUN::RemoveAbandonedTempFiles(settings_), 2);
  for (const auto& [file, stays] : files) EXPECT_EQ(fs::exists(group + file), stays) << file;
}

TEST_F(STDFUNTest, MissingConfigFolderIsNamedWithTheReason) {
  // The group exists but its Config folder does not, so the counter file cannot be created. The
  // message carries the system's reason text after the path.
  fs::create_directories(install_.Data() + "PUBLIC");
  EXPECT_EQ(ThrownText([&] { TempName(); }),
            "Could not create file " + CounterPath() +
                ": No such file or directory (Module:STDFUN,Method:SLGetTempFileName)\r\n");
}

TEST_F(STDFUNTest, MissingDataFolderIsNamed) {
  // The data folder from the settings is missing; the message names it with the trailing slash
  // that was added.
  settings_.SetDataPath((install_.Data() + "none").c_str());
  EXPECT_EQ(ThrownText([&] { TempName(); }),
            "The data folder " + install_.Data() +
                "none/ does not exist (Module:STDFUN,Method:SLGetTempFileName)\r\n");
}

TEST_F(STDFUNTest, BusyCounterFileIsWaitedFor) {
  install_.MakeGroup("PUBLIC");
  // Another handle holds the counter file exclusively for about 200 ms. TempName must wait and
  // then issue 1 rather than fail, and the join keeps holder alive until the thread has closed it.
  auto holder = std::make_unique<File>();
  ASSERT_TRUE(holder->Open(CounterPath(), FileMode::kOpenOrCreate, FileShare::kExclusive).Opened());
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder->Close();
  });
  EXPECT_EQ(TempName(), Issued(1));
  release.join();
}

TEST_F(STDFUNTest, TwoProcessesAndThreadsNeverShareAName) {
  install_.MakeGroup("PUBLIC");
  // A forked child, a second thread and the main thread each take 150 names at the same time from
  // the same counter file.
  constexpr int kPerWorker = 150;
  const std::string list_path = install_.Root() + "/child.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes its names to a file and reports any thrown error through exit status 1. It
  // leaves with _exit so the forked copy runs no test-framework teardown.
  if (child == 0) {
    int status = 0;
    try {
      std::ofstream out(list_path);
      for (int index = 0; index < kPerWorker; ++index) out << TempName() << "\n";
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  std::vector<std::string> names[2];
  std::thread second([&] {
    for (int index = 0; index < kPerWorker; ++index) names[1].push_back(TempName());
  });
  for (int index = 0; index < kPerWorker; ++index) names[0].push_back(TempName());
  second.join();
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // All 450 names must be distinct, so no number may be issued twice within or across the workers.
  std::set<std::string> all(names[0].begin(), names[0].end());
  all.insert(names[1].begin(), names[1].end());
  std::ifstream in(list_path);
  for (std::string line; std::getline(in, line);) all.insert(line);
  EXPECT_EQ(all.size(), 3u * kPerWorker);
}

TEST_F(STDFUNTest, RemoveFileMissingReturnsAndPresentIsDeleted) {
  const std::string path = install_.Root() + "/gone.txt";
  // A missing file counts as success and returns 0; a present file is deleted and also returns 0.
  EXPECT_EQ(CSTDFUN::SRemoveFile(path.c_str()), 0);
  std::ofstream(path).put('x');
  EXPECT_EQ(CSTDFUN::SRemoveFile(path.c_str()), 0);
  EXPECT_FALSE(fs::exists(path));

  const std::string folder = install_.Root() + "/folder";
  fs::create_directories(folder);
  // A folder is not removed: the call throws a general error and the folder stays.
  EXPECT_EQ(ThrownText([&] { CSTDFUN::SRemoveFile(folder.c_str()); }),
            "General Error (Module:STDFUN)\r\n");
  EXPECT_TRUE(fs::exists(folder));
}

// ---- Connection strings ----

TEST_F(STDFUNTest, AccessConnectionStringQuotesValues) {
  CStr text;
  // A null user gives an empty Uid. A password containing ";" or "}" is wrapped in braces with
  // each "}" doubled: "a;b}" becomes "{a;b}}}". DefaultDir is the DataStore folder.
  CSTDFUN::GetAccessConnectionString(settings_, text, "x.mdb", nullptr, "a;b}");
  EXPECT_EQ(Text(text), "Driver={Microsoft Access Driver (*.mdb)};Dbq=x.mdb;DefaultDir=" +
                            install_.Data() + "PUBLIC/DataStore/;Uid=;PWD={a;b}}};");
}

TEST_F(STDFUNTest, DefaultInAnyCaseSelectsTheSqliteDataStore) {
  const std::string expected =
      "Driver=SQLite3;Database=" + install_.Data() + "PUBLIC/DataStore/Default.db;";
  // "default" in any casing selects Default.db in the DataStore folder. Each call also stores the
  // display name and sets UseConnectionString to 1.
  for (const char* word : {"DEFAULT", "default", "Default"}) {
    CSTDFUN::SetDBConnectionString(settings_, word, "shown");
    EXPECT_EQ(Text(settings_.ConnectionString), expected) << word;
    EXPECT_EQ(Text(settings_.DisplayName), "shown");
    EXPECT_EQ(settings_.UseConnectionString, 1);
  }
  // Any other text is stored as given, even if it contains DEFAULT.
  CSTDFUN::SetDBConnectionString(settings_, "DSN=DEFAULT;", "");
  EXPECT_EQ(Text(settings_.ConnectionString), "DSN=DEFAULT;");
}

TEST_F(STDFUNTest, ObscuredTextRevealsOnlyWithTheKey) {
  const std::string secret = "Driver=SQLite3;Database=/x.db;PWD=s3cret;";
  // The stored form starts with "NVX1:" and hides the secret. Two encryptions of the same text
  // differ, and both the text and an empty text come back unchanged.
  const std::string stored = CSTDFUN::ObscureString(secret);
  EXPECT_EQ(stored.rfind("NVX1:", 0), 0u);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_NE(CSTDFUN::ObscureString(secret), stored);  // fresh nonce each time
  EXPECT_EQ(CSTDFUN::RevealString(stored), secret);
  EXPECT_EQ(CSTDFUN::RevealString(CSTDFUN::ObscureString("")), "");

  struct stat info;
  // Encrypting creates the key file in the home Config folder, readable and writable only by its
  // owner.
  ASSERT_EQ(::stat((install_.Home() + "Config/norvex.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string damaged = stored;
  // Changing one character past the prefix must make decryption fail and return "" rather than
  // altered text. Text without the prefix, or with an undecodable body, also returns "".
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(CSTDFUN::RevealString(damaged), "");
  EXPECT_EQ(CSTDFUN::RevealString("plain text"), "");
  EXPECT_EQ(CSTDFUN::RevealString("NVX1:!!"), "");

  // Once the key file is gone, text encrypted with the old key no longer reveals.
  fs::remove(install_.Home() + "Config/norvex.key");
  EXPECT_EQ(CSTDFUN::RevealString(stored), "");  // another key cannot read it
}

// Regression: the prefix with nothing after it passed a null buffer to the decoder.
TEST_F(STDFUNTest, ObscuredPrefixAloneRevealsNothing) {
  // A prefix with no body must return "" without passing anything to the decoder.
  EXPECT_EQ(CSTDFUN::RevealString("NVX1:"), "");
}

// A key file that another account of the installation cannot read: the
// message promises that the owner's programs hand it over only where they
// will (a key of Config's owner that the owner can read), and otherwise
// gives only the command. It promised it for another account's key and
// for the owner's key at mode 0000 too, which no program ever hands over.
TEST(KeyFileMessageTest, PromisesAHandOverOnlyWhereOneComes) {
  // Root is needed to give files to other accounts and to switch the child to the reader account.
  // The three ids stand for the Config owner, an unrelated account and the reader.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
  constexpr uid_t kOwner = 4243;
  constexpr uid_t kAnother = 4244;
  constexpr uid_t kReader = 4245;
  const struct {
    const char* name;
    uid_t key_owner;
    mode_t mode;
    bool promised;
  } keys[] = {{"the owner's key, not yet handed over", kOwner, 0600, true},
              {"the owner's key at mode 0000", kOwner, 0000, false},
              {"another account's key", kAnother, 0600, false}};
  TempFolder folder;
  // The temporary folder must be passable by the reader. Config belongs to the owner and is
  // readable by everyone, so only the key file's own owner and mode decide whether it can be read.
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0711), 0);
  const std::string config = folder / "Config";
  fs::create_directory(config);
  ASSERT_EQ(::chown(config.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    // Each case recreates the key file with 32 bytes and then sets the owner and mode of that
    // case.
    const std::string path = config + "/server.key";
    std::ofstream(path) << std::string(32, 'k');
    ASSERT_EQ(::chown(path.c_str(), key.key_owner, key.key_owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), key.mode), 0);
    // The check runs in a child process switched to the reader account, so the parent keeps root
    // for the next case.
    ChildProcess reader([&] {
      // Supplementary groups are dropped and the group is changed before the user, because after
      // setuid the process no longer has the right to change either.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kReader) != 0 || ::setuid(kReader) != 0) {
        return false;
      }
      unsigned char bytes[32];
      const std::string told = ThrownText([&] {
        stdfun_internal::ReadKeyFile(path, bytes, sizeof bytes,
                                     stdfun_internal::KeyReaders::kInstallation, "LoadServerKey");
      });
      // The promise must appear exactly when the case expects it. Either way, the message must
      // name the path followed by the chmod 0640 command for it.
      const bool promises = told.find("Its owner's programs give it") != std::string::npos;
      const bool right = promises == key.promised &&
                         told.find(" " + path + "; chmod 0640 " + path) != std::string::npos;
      // Only a yes or no reaches the parent, so the message is printed here to show what was
      // wrong.
      if (!right) std::cerr << told << "\n";
      return right;
    });
    EXPECT_EQ(reader.Reply(), 'y');
    reader.Finish();
    fs::remove(path);
  }
}

}  // namespace
