// Lists, group folders, text files and rule files of CSTDFUN on real
// folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "core/tests/support/BlockFiles.h"
#include "core/tests/support/StoppedChild.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace fs = std::filesystem;

namespace {

using nvx_test::TempFolder;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries of a list, sorted: directory order is the file system's.
std::vector<std::string> Entries(const std::string& list) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (size_t end = list.find(';'); end != std::string::npos; end = list.find(';', start)) {
    entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, list.size()) << "every entry ends with ';': " << list;
  std::sort(entries.begin(), entries.end());
  return entries;
}

// UTF-16 little-endian bytes of ASCII text.
std::string Utf16(std::string_view text) {
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

const std::string kMark("\xFF\xFE", 2);

// ---- Lists ----

enum class Lister { kGroups, kFindexes, kFiles };

struct ListCase {
  const char* name;
  Lister lister;
  const char* pattern;  // after the folder
  const char* type;
  int32_t include;
  std::vector<std::string> expected;
};

const ListCase kListCases[] = {
    {"GroupsAreFoldersOnly", Lister::kGroups, "*", "", 0, {"PUBLIC", "Sales"}},
    {"StarDotStarIsEveryName", Lister::kGroups, "*.*", "", 0, {"PUBLIC", "Sales"}},
    {"PatternLettersInAnyCase", Lister::kGroups, "pub*", "", 0, {"PUBLIC"}},
    {"QuestionMarkIsOneCharacter", Lister::kGroups, "Sal?s", "", 0, {"Sales"}},
    {"NoMatchIsEmpty", Lister::kGroups, "zz*", "", 0, {}},
    // The work file of an update ("news.fst.old") is no findex; the
    // extension matches in any case.
    {"FindexesSkipCompanionsAndOtherFiles", Lister::kFindexes, "*", "", 0, {"books", "Prices"}},
    {"FindexesOfAPattern", Lister::kFindexes, "*.*", "", 0, {"books", "Prices"}},
    {"FilesOfATypeWithoutExtension", Lister::kFiles, "*", ".txt", 0, {"Stops", "x"}},
    {"FilesOfATypeWithExtension", Lister::kFiles, "*", ".TxT", 1, {"Stops.TXT", "x.txt"}},
    {"FilesOfATypeEndInIt", Lister::kFiles, "*", ".fst", 1,
     {"books.fst", "books_ADD_.fst", "Prices.FST"}},
    {"StarTypeListsEveryFile", Lister::kFiles, "*", "*", 1,
     {"a.log", "abc", "books.fst", "books.sdx", "books_ADD_.fst", "news.fst.old", "Prices.FST",
      "Stops.TXT", "Stops.txt.old", "x.txt"}},
    {"ShortNamesListedWhole", Lister::kFiles, "a*", "", 0, {"a", "abc"}},
    {"FolderThatDoesNotExist", Lister::kFiles, "nowhere/*", "*", 1, {}},
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ListTest : public testing::TestWithParam<ListCase> {
 protected:
  void SetUp() override {
    fs::create_directory(folder_.Path("PUBLIC"));
    fs::create_directory(folder_.Path("Sales"));
    for (const char* file : {"x.txt", "Stops.TXT", "a.log", "books.fst", "books_ADD_.fst",
                             "books.sdx", "abc", "semi;colon.txt", "news.fst.old", "Prices.FST",
                             "Stops.txt.old"}) {
      WriteBytes(folder_.Path(file), "x");
    }
  }
  TempFolder folder_;
};

TEST_P(ListTest, ListsMatchingEntries) {
  const ListCase& c = GetParam();
  const std::string pattern = folder_.Path(c.pattern);
  std::string list;
  switch (c.lister) {
    case Lister::kGroups: list = CSTDFUN::ListGroups(pattern.c_str()); break;
    case Lister::kFindexes: list = CSTDFUN::ListFindexes(pattern.c_str()); break;
    case Lister::kFiles: list = CSTDFUN::ListFiles(pattern.c_str(), c.type, c.include); break;
  }
  std::vector<std::string> expected = c.expected;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(list), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListTest, testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListFilesTest, FourCharacterNameIsTheEmptyEntryAndSemicolonNamesAreLeftOut) {
  TempFolder folder;
  WriteBytes(folder.Path("a.db"), "x");
  WriteBytes(folder.Path("b;c.db"), "x");
  EXPECT_EQ(CSTDFUN::ListFiles(folder.Path("*").c_str(), "", 0), ";");
}

// ---- Group folders ----

TEST(CreateGroupTest, CreatesTheFourSubfoldersAndRefusesAFolderInAnotherCase) {
  TempFolder folder;
  const std::string group = folder.Path("Sales");
  CSTDFUN::CreateGroup(group.c_str());
  for (const char* sub : {"Config", "Indexes", "Orders", "WorkData"}) {
    EXPECT_TRUE(fs::is_directory(group + "/" + sub)) << sub;
  }
  try {
    CSTDFUN::CreateGroup(folder.Path("SALES").c_str());
    FAIL() << "a group in another letter case was created";
  } catch (CSTDFUNException& failure) {
    EXPECT_NE(WideToAnsi(failure.GetErrorString(100)).find("exists already"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(folder.Path("SALES")));
  EXPECT_THROW(CSTDFUN::CreateGroup(folder.Path("missing/parent").c_str()),
               CSTDFUNException);
}

// Makes data a data folder shared as an installation's is (setgid,
// group-writable) and gives its group: 100 as root, where the test may set
// another group, else the test's own.
void MakeSharedDataFolder(const std::string& data, gid_t& group) {
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  group = ::geteuid() == 0 ? 100 : ::getegid();
  ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
}

// A group's folders take the data folder's group, setgid bit and group
// access whatever the umask, so that every account of the installation's
// group works in them (the group is changed where the test may: as root).
TEST(CreateGroupTest, GroupFoldersTakeTheDataFoldersGroupAndSetgid) {
  TempFolder folder;
  const std::string data = folder.Path("data");
  gid_t group = 0;
  ASSERT_NO_FATAL_FAILURE(MakeSharedDataFolder(data, group));
  const mode_t old_mask = ::umask(077);
  CSTDFUN::CreateGroup((data + "/SALES").c_str());
  ::umask(old_mask);
  for (const char* sub : {"", "/Config", "/Indexes", "/Orders", "/WorkData"}) {
    struct stat info;
    ASSERT_EQ(::stat((data + "/SALES" + sub).c_str(), &info), 0) << sub;
    EXPECT_EQ(info.st_gid, group) << sub;
    EXPECT_EQ(info.st_mode & 07777, 02770u) << sub;
  }
}

// A create cut off by a kill (or a half group made by hand) is completed by
// the next CreateGroup, its folders shared as new ones are; a complete
// group, a link and a file in a subfolder's place are not.
enum class HalfGroupOutcome { kCompleted, kExistsAlready, kFails };

struct HalfGroupCase {
  const char* name;
  const char* stop_at;             // the point the first create is killed at, or ""
  std::vector<std::string> folders;  // made by hand inside the group instead
  const char* asked;               // the name the next create is given
  HalfGroupOutcome outcome;
};

const HalfGroupCase kHalfGroups[] = {
    {"KilledBeforeShared", "CreateGroup.Made", {}, "Sales", HalfGroupOutcome::kCompleted},
    {"KilledAfterConfig", "CreateGroup.Config", {}, "Sales", HalfGroupOutcome::kCompleted},
    {"KilledAfterIndexes", "CreateGroup.Indexes", {}, "SALES", HalfGroupOutcome::kCompleted},
    {"KilledAfterOrders", "CreateGroup.Orders", {}, "Sales", HalfGroupOutcome::kCompleted},
    {"KilledWhenComplete", "CreateGroup.WorkData", {}, "Sales",
     HalfGroupOutcome::kExistsAlready},
    {"OthersCasesByHand", "", {"", "config", "INDEXES"}, "sales", HalfGroupOutcome::kCompleted},
    {"CompleteByHand", "", {"", "Config", "Indexes", "Orders", "workdata"}, "Sales",
     HalfGroupOutcome::kExistsAlready},
    {"LinkToAFolder", "", {}, "Sales", HalfGroupOutcome::kExistsAlready},
    {"FileForConfig", "", {""}, "Sales", HalfGroupOutcome::kFails},
};

TEST(CreateGroupTest, CompletesAGroupThatACutOffCreateLeftAndRefusesACompleteOne) {
  for (const HalfGroupCase& c : kHalfGroups) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string data = folder.Path("data");
    gid_t data_group = 0;
    ASSERT_NO_FATAL_FAILURE(MakeSharedDataFolder(data, data_group));
    const std::string group = data + "/Sales";
    const std::string outside = folder.Path("outside");
    const mode_t old_mask = ::umask(077);
    if (*c.stop_at != '\0') {
      const int status =
          nvx_test::RunStoppedAt(c.stop_at, [&] { CSTDFUN::CreateGroup(group.c_str()); });
      if (!WIFSIGNALED(status)) {
        ::umask(old_mask);
        ADD_FAILURE() << "not stopped at " << c.stop_at << ": " << status;
        continue;
      }
    }
    for (const std::string& made : c.folders) fs::create_directory(group + "/" + made);
    if (std::string(c.name) == "LinkToAFolder") {
      fs::create_directory(outside);
      fs::create_directory_symlink(outside, group);
    }
    if (std::string(c.name) == "FileForConfig") WriteBytes(group + "/Config", "x");
    if (fs::is_directory(fs::symlink_status(group))) WriteBytes(group + "/keep.txt", "kept");

    std::string error;
    try {
      CSTDFUN::CreateGroup((data + "/" + c.asked).c_str());
    } catch (CSTDFUNException& failure) {
      error = WideToAnsi(failure.GetErrorString(100));
    }
    ::umask(old_mask);
    const bool exists_already = error.find("exists already") != std::string::npos;
    EXPECT_EQ(exists_already, c.outcome == HalfGroupOutcome::kExistsAlready) << error;
    EXPECT_EQ(error.empty(), c.outcome == HalfGroupOutcome::kCompleted) << error;
    // Only the group's own name is in the data folder; nothing reached
    // through a link.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
    if (fs::exists(outside)) {
      EXPECT_TRUE(fs::is_empty(outside));
    }
    if (c.outcome != HalfGroupOutcome::kCompleted) continue;

    // Every folder of the group is shared as a new one is, each subfolder
    // once in whatever case it was made, and what was in it stays.
    std::vector<std::string> folders;
    std::string config;
    for (const auto& item : fs::directory_iterator(group)) {
      if (!item.is_directory()) continue;
      folders.push_back(AnsiUpper(item.path().filename().string()));
      if (folders.back() == "CONFIG") config = item.path().string();
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"CONFIG", "INDEXES", "ORDERS", "WORKDATA"}));
    for (const auto& item : fs::directory_iterator(group)) {
      if (!item.is_directory()) continue;
      struct stat info;
      ASSERT_EQ(::stat(item.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_gid, data_group) << item.path();
      EXPECT_EQ(info.st_mode & 07777, 02770u) << item.path();
    }
    struct stat info;
    ASSERT_EQ(::stat(group.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 02770u);
    EXPECT_EQ(ReadBytes(group + "/keep.txt"), "kept");
    // The group works, and is now complete.
    CSTDFUN::SaveTextFile((config + "/stops.txt").c_str(), u"the");
    EXPECT_EQ(CSTDFUN::ListGroups((data + "/*").c_str()), "Sales;");
    EXPECT_THROW(CSTDFUN::CreateGroup(group.c_str()), CSTDFUNException);
  }
}

TEST(DeleteTreeTest, RemovesNestedFoldersAndLinksButNeverWhatLinksPointTo) {
  TempFolder folder;
  const std::string outside = folder.Path("outside/");
  fs::create_directories(outside + "keep");
  WriteBytes(outside + "keep/precious.txt", "x");
  const std::string group = folder.Path("G1");
  CSTDFUN::CreateGroup(group.c_str());
  WriteBytes(group + "/Config/stops.txt", "x");
  fs::create_directories(group + "/WorkData/deep/er");
  WriteBytes(group + "/WorkData/deep/er/work.tmp", "x");
  fs::create_directory_symlink(outside + "keep", group + "/WorkData/link");
  fs::create_symlink(outside + "keep/precious.txt", group + "/Config/file-link");

  CSTDFUN::DeleteTree((group + "/*").c_str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(group)));
  EXPECT_TRUE(fs::exists(outside + "keep/precious.txt"));

  // A group folder that is itself a link loses only the link.
  fs::create_directory_symlink(outside + "keep", folder.Path("G2"));
  CSTDFUN::DeleteTree(folder.Path("G2/*").c_str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder.Path("G2"))));
  EXPECT_TRUE(fs::exists(outside + "keep/precious.txt"));

  EXPECT_THROW(CSTDFUN::DeleteTree(folder.Path("nowhere/*").c_str()), CSTDFUNException);
}

// ---- Text files ----

TEST(TextFileTest, SaveThenLoadGivesTheTextBack) {
  TempFolder folder;
  const std::string path = folder.Path("rules.txt");
  const std::u16string text = u"\u00e4=ae\r\nstra\u00dfe - strasse\u20ac";
  CSTDFUN::SaveTextFile(path.c_str(), text);
  const std::string bytes = ReadBytes(path);
  EXPECT_EQ(bytes.size(), 2 + 2 * text.size());
  EXPECT_EQ(bytes.substr(0, 2), kMark);
  EXPECT_EQ(CSTDFUN::LoadTextFile(path.c_str()), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path("")), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

// UTF-16LE without its mark keeps its first character (it was once dropped
// whatever it was); the text ends at its first NUL.
// UTF-16 is read after its mark, up to a NUL character; a NUL byte in a
// file without the mark (UTF-16 without it, or 8-bit text holding one) is
// not text that every reader reads alike, and is refused, naming the file.
TEST(TextFileTest, LoadStopsAtANulAndRefusesANulWithoutTheMark) {
  TempFolder folder;
  const std::string path = folder.Path("plain.txt");
  WriteBytes(path, kMark + Utf16("abc"));
  EXPECT_EQ(CSTDFUN::LoadTextFile(path.c_str()), u"abc");
  // UTF-16 without its mark reads as the engines read it.
  WriteBytes(path, Utf16("abc"));
  EXPECT_EQ(CSTDFUN::LoadTextFile(path.c_str()), u"abc");
  // 8-bit text holding a NUL does not: read two bytes at a time, no reader
  // would find its password.
  for (const std::string& bytes :
       {std::string("PWD=x\0y", 7), std::string("UID=a;PWD=secret\0x", 18),
        Utf16("ab") + std::string("\0\0", 2)}) {
    WriteBytes(path, bytes);
    try {
      CSTDFUN::LoadTextFile(path.c_str());
      FAIL() << "a NUL without the mark was read as text";
    } catch (CSTDFUNException& refused) {
      EXPECT_NE(WideToAnsi(refused.GetErrorString(100)).find(path + " as text: it holds a NUL"),
                std::string::npos);
    }
  }
  WriteBytes(path, kMark + Utf16("a") + std::string("\x00\xD8", 2) + Utf16("b"));
  EXPECT_THROW(CSTDFUN::LoadTextFile(path.c_str()), CSTDFUNException);
  WriteBytes(path, "");
  EXPECT_EQ(CSTDFUN::LoadTextFile(path.c_str()), u"");
  WriteBytes(path, kMark + Utf16("ab") + std::string("\0\0", 2) + Utf16("cd") + "x");
  EXPECT_EQ(CSTDFUN::LoadTextFile(path.c_str()), u"ab");
  EXPECT_THROW(CSTDFUN::LoadTextFile(folder.Path("missing.txt").c_str()), CSTDFUNException);
}

TEST(TextFileTest, PasswordTextGetsOwnerOnlyModeAndWriteFailuresAreReported) {
  TempFolder folder;
  const std::string path = folder.Path("script.txt");
  CSTDFUN::SaveTextFile(path.c_str(), u"DSN=x;UID=u;PWD=secret;");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A script's password argument too.
  const std::string script = folder.Path("task.vbs");
  CSTDFUN::SaveTextFile(script.c_str(), u"  o.ConnectToDatabase \"d\", \"u\", \"secret\"");
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  try {
    CSTDFUN::SaveTextFile(folder.Path("missing/x.txt").c_str(), u"text");
    FAIL() << "a file in a missing folder was reported as saved";
  } catch (CSTDFUNException& failure) {
    EXPECT_NE(WideToAnsi(failure.GetErrorString(100)).find("missing/x.txt"), std::string::npos);
  }
}

// The process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

struct ModeCase {
  const char* name;
  std::string (*make)(const std::string& folder);  // returns the path to look at
  unsigned mode;
};

const ModeCase kModeCases[] = {
    {"NewText",
     [](const std::string& folder) {
       CSTDFUN::SaveTextFile((folder + "lang.txt").c_str(), u"a=b");
       return folder + "lang.txt";
     },
     0660},
    {"NewTextWithAPassword",
     [](const std::string& folder) {
       CSTDFUN::SaveTextFile((folder + "task.txt").c_str(), u"DSN=x;PWD=y");
       return folder + "task.txt";
     },
     0600},
    {"ReplacedTextKeepsItsMode",
     [](const std::string& folder) {
       WriteBytes(folder + "stops.txt", "x");
       fs::permissions(folder + "stops.txt", fs::perms(0640));
       CSTDFUN::SaveTextFile((folder + "stops.txt").c_str(), u"AND");
       return folder + "stops.txt";
     },
     0640},
    {"GroupFolders",
     [](const std::string& folder) {
       CSTDFUN::CreateGroup((folder + "Sales").c_str());
       return folder + "Sales/Config";
     },
     0770},
};

TEST(FileModeTest, NewFilesAreTheOwnersAndTheGroupsWhateverTheUmask) {
  TempFolder folder;
  const ScopedUmask open_to_all(0);
  for (const ModeCase& c : kModeCases) {
    struct stat info;
    ASSERT_EQ(::stat(c.make(folder.Path("")).c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
  }
}

TEST(TextFileTest, SaveWhoseWriteFailsLeavesTheOldFileWhole) {
  TempFolder folder;
  const std::string path = folder.Path("lang.txt");
  CSTDFUN::SaveTextFile(path.c_str(), u"old=text");
  const std::string old_bytes = ReadBytes(path);
  // Writes beyond 4 KiB fail with EFBIG while the limit holds.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    CSTDFUN::SaveTextFile(path.c_str(), std::u16string(100000, u'x'));
  } catch (CSTDFUNException&) {
    failed = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed) << "a cut-off write was reported as saved";
  EXPECT_EQ(ReadBytes(path), old_bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path("")), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

// ---- Rule files ----

struct RuleCase {
  const char* name;
  std::u16string input;      // behind the mark
  std::u16string expected;   // behind the mark; unused when it fails
  bool fails;
};

const std::u16string k100(100, u'r');
const std::u16string k101(101, u'r');

const RuleCase kRuleCases[] = {
    {"OperatorNeedsNoBlanks", u"\u00e4=ae", u"\u00c4 = AE\r\n", false},
    {"RuleSpansLines", u"a\n-\r\nb", u"A - B\r\n", false},
    {"AnyOtherMiddleTokenIsMinus", u"x y z", u"X - Z\r\n", false},
    {"SeveralRulesOnOneLine", u"a = b c - d", u"A = B\r\nC - D\r\n", false},
    {"TabDoesNotSeparate", u"a\tb = c", u"A\tB = C\r\n", false},
    {"EmptyText", u"", u"", false},
    {"BlanksOnly", u"  \r\n ", u"", false},
    {"RightTextOf100", u"a=" + k100, u"A = " + std::u16string(100, u'R') + u"\r\n", false},
    {"HyphenSplitsWordsAndLeavesARuleShort", u"e-mail = email", u"", true},
    {"SecondRuleWithoutOperator", u"a = b c", u"", true},
    {"RightTextOf101", u"a=" + k101, u"", true},
    {"LeftTextOf101", k101 + u"=a", u"", true},
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class CheckRulesTest : public testing::TestWithParam<RuleCase> {};

TEST_P(CheckRulesTest, RewritesOrLeavesTheFileAsSaved) {
  const RuleCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder.Path("lang.txt");
  CSTDFUN::SaveTextFile(path.c_str(), c.input);
  const std::string saved = ReadBytes(path);
  if (c.fails) {
    EXPECT_THROW(CSTDFUN::CheckRules(path.c_str()), CSTDFUNException);
    EXPECT_EQ(ReadBytes(path), saved);
    return;
  }
  CSTDFUN::CheckRules(path.c_str());
  EXPECT_EQ(WideToUtf8(CSTDFUN::LoadTextFile(path.c_str())), WideToUtf8(c.expected));
  EXPECT_EQ(ReadBytes(path).substr(0, 2), kMark);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRulesTest, testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A rule file written by hand as plain text ("echo 'Y = I' > sound.txt") was
// read as UTF-16: the editor showed it garbled and a check rewrote it so.
TEST(TextFileTest, PlainTextFilesAreReadAsUtf8OrWindows1252AndKeptByACheck) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string loaded;
    std::u16string checked;
  };
  const Case cases[] = {
      {"Utf8", "y = i\n\xC3\xA9t\xC3\xA9 - ete\n", u"y = i\n\u00e9t\u00e9 - ete\n",
       u"Y = I\r\n\u00c9T\u00c9 - ETE\r\n"},
      {"Utf8WithItsMark", "\xEF\xBB\xBFph = f", u"ph = f", u"PH = F\r\n"},
      {"Windows1252", "\xE9 = e", u"\u00e9 = e", u"\u00c9 = E\r\n"},
      {"OneByte", "x", u"x", u""},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Path("sound.txt");
    WriteBytes(path, c.bytes);
    EXPECT_EQ(WideToUtf8(CSTDFUN::LoadTextFile(path.c_str())), WideToUtf8(c.loaded));
    if (c.checked.empty()) {
      EXPECT_THROW(CSTDFUN::CheckRules(path.c_str()), CSTDFUNException);
      continue;
    }
    CSTDFUN::CheckRules(path.c_str());
    EXPECT_EQ(ReadBytes(path).substr(0, 2), kMark);
    EXPECT_EQ(WideToUtf8(CSTDFUN::LoadTextFile(path.c_str())), WideToUtf8(c.checked));
  }
}

TEST(CheckRulesFileTest, EmptyFileBecomesTheMarkAloneAndMissingFileFails) {
  TempFolder folder;
  const std::string path = folder.Path("sound.txt");
  WriteBytes(path, "");
  CSTDFUN::CheckRules(path.c_str());
  EXPECT_EQ(ReadBytes(path), kMark);
  EXPECT_THROW(CSTDFUN::CheckRules(folder.Path("none.txt").c_str()), CSTDFUNException);
}

// A writer that died leaves "<file>.tmp<digits>": the next SaveText or
// CheckRules of that file removes it; a temporary that a live writer holds
// (its flock), and other names, stay. Before, every one stayed for good.
TEST(TextFileTest, SaveTextAndCheckRulesRemoveTheirStaleTemporaries) {
  TempFolder folder;
  const std::string path = folder.Path("lang.txt");
  WriteBytes(folder.Path("lang.txt.tmp123456"), "stale");
  WriteBytes(folder.Path("lang.txt.tmpx1"), "other");
  WriteBytes(folder.Path("lang.txt.tmp777"), "held");
  File held;
  ASSERT_TRUE(held.Open(folder.Path("lang.txt.tmp777"), FileMode::kOpenReadOnly,
                        FileShare::kExclusive)
                  .Opened());
  CSTDFUN::SaveTextFile(path.c_str(), u"a = b");
  EXPECT_FALSE(std::filesystem::exists(folder.Path("lang.txt.tmp123456")));
  EXPECT_TRUE(std::filesystem::exists(folder.Path("lang.txt.tmpx1")));
  EXPECT_TRUE(std::filesystem::exists(folder.Path("lang.txt.tmp777")));

  WriteBytes(folder.Path("lang.txt.tmp42"), "stale");
  CSTDFUN::CheckRules(path.c_str());
  EXPECT_FALSE(std::filesystem::exists(folder.Path("lang.txt.tmp42")));
  EXPECT_EQ(WideToUtf8(CSTDFUN::LoadTextFile(path.c_str())), "A = B\r\n");
}

}  // namespace
