/*
 * Tests the registry functions against a real settings file in a throwaway folder, covering
 * reading, writing, deleting, positive-number reads, holds and concurrent threads. The fixture
 * points NORVEX_REGISTRY at that file before each test and restores the variable afterwards, so
 * tests never touch a shared file or leak environment changes. The parameterized suites inherit
 * the fixture, so each table row gets the same fresh folder. WriteFile and ReadFile work on the
 * bytes directly, bypassing the functions under test, so a test can change the file behind a hold
 * or check exact output.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Points NORVEX_REGISTRY at a file in a fresh temporary folder.
class RegistryTest : public testing::Test {
 protected:
  // Records whether the variable was set at all, not just its value, so TearDown can unset it
  // rather than leave an empty value behind.
  void SetUp() override {
    const char* old = std::getenv("NORVEX_REGISTRY");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    std::string pattern = (fs::temp_directory_path() / "nvx_registry_XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX of the buffer in place, which is why pattern is a
    // mutable string and folder_ is taken from it only after the call; a failed ASSERT here ends
    // SetUp and skips the test body.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ / "registry.conf";
    setenv("NORVEX_REGISTRY", path_.c_str(), 1);
  }

  // Runs even after a failed test, so an earlier setenv inside a test body never outlives that
  // test.
  void TearDown() override {
    if (had_old_) {
      setenv("NORVEX_REGISTRY", old_.c_str(), 1);
    } else {
      unsetenv("NORVEX_REGISTRY");
    }
    // remove_all also takes away nested folders and blocker files that individual tests create
    // under folder_.
    fs::remove_all(folder_);
  }

  // Binary mode keeps "\r\n" and a missing final newline exactly as written in a test case, and
  // trunc replaces any earlier content.
  void WriteFile(const std::string& content) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file << content;
  }

  std::string ReadFile() const {
    std::ifstream file(path_, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  // Counts only top-level entries, which is enough to show that a write left no extra file beside
  // registry.conf.
  size_t FilesInFolder() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++count;
    return count;
  }

  fs::path folder_;
  fs::path path_;
  bool had_old_ = false;
  std::string old_;
};

// Both an unset and an empty variable fall back to the built-in path; the last line restores the
// fixture's path.
TEST_F(RegistryTest, PathComesFromTheEnvironment) {
  EXPECT_EQ(RegistryFilePath(), path_.string());
  unsetenv("NORVEX_REGISTRY");
  EXPECT_EQ(RegistryFilePath(), "/etc/norvex/registry.conf");
  setenv("NORVEX_REGISTRY", "", 1);
  EXPECT_EQ(RegistryFilePath(), "/etc/norvex/registry.conf");
  setenv("NORVEX_REGISTRY", path_.c_str(), 1);
}

TEST_F(RegistryTest, MissingFileReadsAsMissing) {
  EXPECT_FALSE(RegistryRead("home").has_value());
}

// expected is nullptr when the name should read as missing, which differs from "" for a name with
// an empty value.
struct ReadCase {
  const char* name;
  const char* content;
  const char* value_name;
  const char* expected;  // nullptr: missing
};

const ReadCase kReadCases[] = {
    {"Plain", "home=/opt/norvex/\n", "home", "/opt/norvex/"},
    {"NameIgnoresCase", "HOME=/opt/norvex/\n", "Home", "/opt/norvex/"},
    {"MissingName", "home=/opt/norvex/\n", "path", nullptr},
    {"EmptyValue", "path=\n", "path", ""},
    {"ValueKeepsBlanksAndEqualsAfterItsStart", "connect= a=b ;c \n", "connect", "a=b ;c "},
    {"BlanksAroundEquals", "home \t= \t/srv/norvex/\n", "home", "/srv/norvex/"},
    {"BlanksAroundName", "  system \t=/usr/share/norvex/\n", "system", "/usr/share/norvex/"},
    {"CrLfLineEnd", "home=/h/\r\npath=/p/\r\n", "path", "/p/"},
    {"LastLineWithoutNewline", "home=/h/\npath=/p/", "path", "/p/"},
    {"CommentIsNoValue", "#home=/commented/\nhome=/real/\n", "home", "/real/"},
    {"IndentedComment", "  #home=/commented/\n", "home", nullptr},
    {"LineWithoutEquals", "home\n", "home", nullptr},
    {"FirstOfDuplicatesWins", "home=/first/\nHOME=/second/\n", "home", "/first/"},
    {"PrefixIsNotTheName", "homes=/x/\n", "home", nullptr},
};

class RegistryReadTest : public RegistryTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(RegistryReadTest, ReadsValue) {
  const ReadCase& c = GetParam();
  WriteFile(c.content);
  const std::optional<std::string> value = RegistryRead(c.value_name);
  if (c.expected == nullptr) {
    // The streamed *value is evaluated only when the expectation fails, that is when a value
    // exists, so the dereference is valid.
    EXPECT_FALSE(value.has_value()) << *value;
  } else {
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RegistryReadTest, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PositiveCase {
  const char* name;
  const char* content;
  // Every rejected value yields 7; 1099511627776 is 2^40 and accepted, while one more, zero,
  // negatives and trailing text all fall back.
  int64_t expected;  // with fallback 7
};

const PositiveCase kPositiveCases[] = {
    {"Number", "n=120\n", 120},
    {"Missing", "", 7},
    {"Empty", "n=\n", 7},
    {"Zero", "n=0\n", 7},
    {"Negative", "n=-5\n", 7},
    {"TrailingText", "n=12MB\n", 7},
    {"Largest", "n=1099511627776\n", int64_t{1} << 40},
    {"TooLarge", "n=1099511627777\n", 7},
    {"Huge", "n=99999999999999999999999\n", 7},
};

class RegistryPositiveTest : public RegistryTest,
                             public testing::WithParamInterface<PositiveCase> {};

TEST_P(RegistryPositiveTest, ReadsAPositiveNumberOrTheFallback) {
  WriteFile(GetParam().content);
  EXPECT_EQ(RegistryReadPositive("n", 7), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, RegistryPositiveTest, testing::ValuesIn(kPositiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, LongValueIsReadWhole) {
  const std::string long_value(1000, 'x');
  WriteFile("long=" + long_value + "\n");
  EXPECT_EQ(RegistryRead("long"), long_value);
}

// Without a hold, each read sees the latest file content.
TEST_F(RegistryTest, ReadsTheFileAnewOnEveryCall) {
  WriteFile("home=/one/\n");
  EXPECT_EQ(RegistryRead("home"), "/one/");
  WriteFile("home=/two/\n");
  EXPECT_EQ(RegistryRead("home"), "/two/");
}

// Under a hold the settings are read once; the next read after the
// outermost hold, and a write on the holding thread, see the file again.
TEST_F(RegistryTest, AHoldReadsTheFileOnceUntilItEndsOrTheThreadWrites) {
  WriteFile("home=/one/\n");
  {
    // Trace: the outer hold caches "/one/"; the file becomes "/two/" but the nested hold and the
    // outer hold after it still read "/one/".
    const CRegistryHold outer;
    EXPECT_EQ(RegistryRead("home"), "/one/");
    WriteFile("home=/two/\n");
    {
      const CRegistryHold inner;
      EXPECT_EQ(RegistryRead("home"), "/one/");
    }
    EXPECT_EQ(RegistryRead("home"), "/one/");
    std::string elsewhere;
    // The hold is per thread, so another thread reads the file directly and sees "/two/".
    std::thread([&] { elsewhere = RegistryRead("home").value_or(""); }).join();
    EXPECT_EQ(elsewhere, "/two/");
    // A write on the holding thread refreshes its cache, so it sees "/two/" and the new name, yet
    // the later "/three/" stays hidden until the outer hold ends.
    RegistryWrite("group", "PUBLIC");
    EXPECT_EQ(RegistryRead("home"), "/two/");
    EXPECT_EQ(RegistryRead("group"), "PUBLIC");
    WriteFile("home=/three/\n");
    EXPECT_EQ(RegistryRead("home"), "/two/");
  }
  EXPECT_EQ(RegistryRead("home"), "/three/");
}

TEST_F(RegistryTest, WriteCreatesTheFile) {
  RegistryWrite("home", "/opt/norvex/");
  EXPECT_EQ(ReadFile(), "home=/opt/norvex/\n");
  EXPECT_EQ(RegistryRead("HOME"), "/opt/norvex/");
}

TEST_F(RegistryTest, WriteCreatesAMissingFolder) {
  const fs::path nested = folder_ / "etc" / "norvex" / "registry.conf";
  setenv("NORVEX_REGISTRY", nested.c_str(), 1);
  RegistryWrite("home", "/h/");
  EXPECT_EQ(RegistryRead("home"), "/h/");
}

// The line keeps its original spelling "Home"; only the value changes, and comments and blank
// lines stay in place.
TEST_F(RegistryTest, WriteReplacesTheValueInPlaceAndKeepsCommentsAndBlankLines) {
  WriteFile("# Norvex settings\n\nHome=/old/\n# data\npath=/data/\n");
  RegistryWrite("home", "/new/");
  EXPECT_EQ(ReadFile(), "# Norvex settings\n\nHome=/new/\n# data\npath=/data/\n");
}

// A new name goes at the end; writing "home" keeps the first duplicate's position and spelling and
// removes the "HOME" line.
TEST_F(RegistryTest, WriteAppendsANewNameAndDropsDuplicates) {
  WriteFile("home=/a/\nHOME=/b/\n");
  RegistryWrite("path", "/p/");
  RegistryWrite("home", "/c/");
  EXPECT_EQ(ReadFile(), "home=/c/\npath=/p/\n");
}

TEST_F(RegistryTest, WriteKeepsTheFilePermissions) {
  WriteFile("home=/a/\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  RegistryWrite("home", "/b/");
  struct stat status {};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// After three rewrites, registry.conf must be the only entry in the folder.
TEST_F(RegistryTest, WriteLeavesNoTemporaryFileBehind) {
  RegistryWrite("home", "/a/");
  RegistryWrite("path", "/b/");
  RegistryDelete("home");
  EXPECT_EQ(FilesInFolder(), 1u);
}

struct BadWriteCase {
  const char* name;
  std::string value_name;
  std::string value;
};

// Each row would break the line format, for example a line feed in a value would start a second
// setting; all are refused with invalid_argument and the file stays byte for byte the same.
const BadWriteCase kBadWriteCases[] = {
    {"LineFeedInValue", "home", "/a/\nsystem=/evil/"},
    {"CarriageReturnInValue", "home", "/a/\r"},
    {"EqualsInName", "ho=me", "/a/"},
    {"LineFeedInName", "home\nx", "/a/"},
    {"EmptyName", "", "/a/"},
};

class RegistryBadWriteTest : public RegistryTest,
                             public testing::WithParamInterface<BadWriteCase> {};

TEST_P(RegistryBadWriteTest, IsRefusedAndChangesNothing) {
  WriteFile("home=/old/\n");
  EXPECT_THROW(RegistryWrite(GetParam().value_name, GetParam().value), std::invalid_argument);
  EXPECT_EQ(ReadFile(), "home=/old/\n");
}

INSTANTIATE_TEST_SUITE_P(Refused, RegistryBadWriteTest, testing::ValuesIn(kBadWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A regular file where a folder is needed makes the write fail with runtime_error, separate from
// the invalid_argument used for bad names and values.
TEST_F(RegistryTest, WriteWhereAFileBlocksTheFolderThrowsRuntimeError) {
  const fs::path blocker = folder_ / "blocker";
  std::ofstream(blocker) << "x";
  setenv("NORVEX_REGISTRY", (blocker / "registry.conf").c_str(), 1);
  EXPECT_THROW(RegistryWrite("home", "/new/"), std::runtime_error);
}

// Matching ignores case, so both "home" and "HOME" go, while the comment and the other names
// remain.
TEST_F(RegistryTest, DeleteRemovesEveryLineOfTheName) {
  WriteFile("# keep\nhome=/a/\npath=/p/\nHOME=/b/\n");
  RegistryDelete("Home");
  EXPECT_EQ(ReadFile(), "# keep\npath=/p/\n");
  EXPECT_FALSE(RegistryRead("home").has_value());
}

// Deleting from a missing file does not create it.
TEST_F(RegistryTest, DeleteOfAMissingNameOrFileChangesNothing) {
  RegistryDelete("home");
  EXPECT_FALSE(fs::exists(path_));
  WriteFile("path=/p/\n");
  RegistryDelete("home");
  EXPECT_EQ(ReadFile(), "path=/p/\n");
}

// 8 threads each write their own name 20 times; each must end at "19", so no thread's rewrite may
// drop another thread's name.
TEST_F(RegistryTest, ThreadsWritingDifferentNamesKeepAllValues) {
  constexpr int kThreads = 8;
  constexpr int kWritesPerThread = 20;
  std::vector<std::thread> writers;
  for (int thread_no = 0; thread_no < kThreads; ++thread_no) {
    writers.emplace_back([thread_no] {
      for (int write_no = 0; write_no < kWritesPerThread; ++write_no) {
        RegistryWrite("value" + std::to_string(thread_no), std::to_string(write_no));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int thread_no = 0; thread_no < kThreads; ++thread_no) {
    EXPECT_EQ(RegistryRead("value" + std::to_string(thread_no)),
              std::to_string(kWritesPerThread - 1));
  }
}

// The writer grows "path" from 200 to 249 characters across 50 rewrites while the reader checks
// "home" 200 times; a read of a half-written file would miss it, and ASSERT stops at the first
// miss.
TEST_F(RegistryTest, ReadersDuringWritesSeeAWholeFile) {
  WriteFile("home=/h/\n");
  std::thread writer([] {
    for (int write_no = 0; write_no < 50; ++write_no) {
      RegistryWrite("path", std::string(200 + write_no, 'p'));
    }
  });
  for (int read_no = 0; read_no < 200; ++read_no) {
    ASSERT_EQ(RegistryRead("home"), "/h/");
  }
  writer.join();
}

}  // namespace
