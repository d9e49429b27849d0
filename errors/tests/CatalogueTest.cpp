/*
 * Tests the error-message catalogue. CErrors loads entries from a UTF-16LE message file named by
 * the settings file's system value. GetResourceString serves the built-in table of texts 1 to 73,
 * GlobalGetErrorString answers for the whole process, and WriteErrorStringFile writes the built-in
 * table back out as a message file. Each CatalogueTest gets a fresh temporary folder that holds
 * the settings file and is also the current folder, so a test can write, move or leave out the
 * message file as it needs. Lookup asks GetErrorString, so a number the file lacks shows the
 * built-in fallback, and the buffer tests fill with '#' past the given size to catch stray writes.
 */
#include "errors/Catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/ErrorNumbers.h"
#include "errors/tests/support/MessageFiles.h"
#include "platform/CodePage.h"

namespace {

using nvx_test::ScopedCurrentFolder;
using nvx_test::ScopedRegistry;
using nvx_test::TempFolder;
using nvx_test::Utf16LeFile;
using namespace std::string_literals;

// The built-in text for number 13 (kErrUnexpectedEnd), which is also the first line of the example
// file, so one constant checks both a file entry and the table fallback.
constexpr std::u16string_view kText13 =
    u"Unexpected end of command or missing keyword (Module:%MODULE, Method:%METHOD)";

// Used only for gtest failure output: each unit outside ASCII prints as '?', so a surrogate pair
// prints as two of them.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

// One catalogue answer as the tests compare it; the defaulted equality compares number, level and
// text together.
struct Entry {
  int32_t number;
  int32_t level;
  std::u16string text;
  bool operator==(const Entry&) const = default;
};

// Lets EXPECT_EQ print both sides of a failed Entry comparison.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "{" << entry.number << ", " << entry.level << ", \"" << Narrow(entry.text)
             << "\"}";
}

// A settings file whose "system" folder is a fresh temporary folder, made
// current for the test's lifetime.
class CatalogueTest : public testing::Test {
 protected:
  CatalogueTest()
      : registry_(folder_.path() / "registry.conf"), current_(folder_.path()) {
    // The system value names the temporary folder with its trailing '/', so the catalogue looks
    // there for nvxerrs.ini.
    folder_.WriteFile("registry.conf", "system=" + folder_.AsFolderValue() + "\n");
  }

  void WriteMessageFile(const std::string& bytes) { folder_.WriteFile("nvxerrs.ini", bytes); }

  // The catalogue that LoadErrorMessages builds from the message file.
  static CErrors Load() {
    CErrors errors;
    errors.LoadErrorMessages();
    return errors;
  }

  // What the catalogue answers for a number: level and text.
  static Entry Lookup(const CErrors& errors, int number) {
    // The size passed is the full 2048 units, so up to 2047 characters and the terminator may come
    // back; the check below requires the answer to be this very buffer.
    char16_t buffer[2048];
    // The preset of -1 shows in the returned Entry if the call left the level unwritten.
    int32_t level = -1;
    const char16_t* result = errors.GetErrorString(number, buffer, 2048, &level);
    EXPECT_EQ(result, buffer);
    return {number, level, buffer};
  }

  // Declared first because registry_ and current_ are built from folder_.path() and members are
  // built in declaration order; they are also destroyed in reverse, so the current folder is
  // restored before the folder goes.
  TempFolder folder_;
  ScopedRegistry registry_;
  ScopedCurrentFolder current_;
};

// The fresh folder has no nvxerrs.ini, so the catalogue holds nothing and every lookup falls to
// the built-in table: 13 has a text, while 74, 0 and -1 give an empty text at level 100.
TEST_F(CatalogueTest, WithoutMessageFileTheBuiltInTableAnswers) {
  const CErrors errors = Load();
  EXPECT_EQ(errors.size(), 0u);
  EXPECT_EQ(Lookup(errors, kErrUnexpectedEnd), (Entry{13, 100, std::u16string(kText13)}));
  EXPECT_EQ(Lookup(errors, 74), (Entry{74, 100, u""}));
  EXPECT_EQ(Lookup(errors, 0), (Entry{0, 100, u""}));
  EXPECT_EQ(Lookup(errors, -1), (Entry{-1, 100, u""}));
}

struct FileCase {
  const char* name;
  std::u16string lines;  // after the byte-order mark
  std::vector<Entry> expected;
};

const std::u16string kSection = u"[ERROR MESSAGES]\r\n";

// Each case writes these lines after a byte-order mark and lists every entry the catalogue must
// then hold; the size is compared too, so an extra entry fails. Reading starts after a line whose
// first 16 characters are the section name, '[END]' lines are skipped, and the first empty or
// malformed line ends the reading while earlier entries stay.
const FileCase kFileCases[] = {
    {"ExampleFile",
     kSection +
         u"13,100,Unexpected end of command or missing keyword (Module:%MODULE, Method:%METHOD)\r\n"
         u"42,150,Time out while waiting for write access to index (Module:%MODULE, Method:%METHOD)\r\n"
         u"[END]\r\n",
     {{13, 100, std::u16string(kText13)},
      {42, 150, u"Time out while waiting for write access to index (Module:%MODULE, Method:%METHOD)"}}},
    {"NoSectionLineTakesNothing", u"13,100,First\r\n42,100,Second\r\n", {}},
    {"LinesBeforeTheSectionAreIgnored",
     u"; comment\r\n13,100,Before\r\n" + kSection + u"14,100,After\r\n", {{14, 100, u"After"}}},
    {"SectionLineByItsFirst16Characters", u"[ERROR MESSAGES] of Norvex\r\n14,100,After\r\n",
     {{14, 100, u"After"}}},
    {"EndLineDoesNotEndTheReading", kSection + u"13,100,A\r\n[END]\r\n14,100,B\r\n",
     {{13, 100, u"A"}, {14, 100, u"B"}}},
    {"EndLineBeforeTheSectionIsSkipped", u"[END]\r\n" + kSection + u"14,100,B\r\n",
     {{14, 100, u"B"}}},
    {"EndPrefixIsSkipped", kSection + u"[END] of part one\r\n14,100,B\r\n", {{14, 100, u"B"}}},
    {"EmptyLineEndsTheReading", kSection + u"13,100,A\r\n\r\n14,100,B\r\n", {{13, 100, u"A"}}},
    {"CommasStayInTheMessage", kSection + u"13,100,a, b,, c,\r\n", {{13, 100, u"a, b,, c,"}}},
    {"LeadingCommasOfNumberAreSkipped", kSection + u",,13,,100,msg\r\n", {{13, 100, u"msg"}}},
    {"MessageKeepsLeadingComma", kSection + u"13,100,,msg\r\n", {{13, 100, u",msg"}}},
    {"BlanksAndSignInNumbers", kSection + u"  +13, -5,msg\r\n", {{13, -5, u"msg"}}},
    {"DigitsThenLettersReadTheDigits", kSection + u"13x,100y,msg\r\n", {{13, 100, u"msg"}}},
    {"NumberZeroEndsTheReading", kSection + u"0,100,msg\r\n14,100,B\r\n", {}},
    {"NumberNotDecimalEndsTheReading", kSection + u"abc,100,msg\r\n14,100,B\r\n", {}},
    {"LevelZeroEndsTheReading", kSection + u"13,0,msg\r\n14,100,B\r\n", {}},
    {"MissingLevelEndsTheReading", kSection + u"13\r\n14,100,B\r\n", {}},
    {"MissingMessageEndsTheReading", kSection + u"13,100,\r\n14,100,B\r\n", {}},
    {"MissingMessageWithoutCommaEndsTheReading", kSection + u"13,100\r\n14,100,B\r\n", {}},
    {"EntriesBeforeAMalformedLineStay", kSection + u"13,100,A\r\n14,abc,B\r\n15,100,C\r\n",
     {{13, 100, u"A"}}},
    {"LastLineWithoutLineEnd", kSection + u"13,100,A\r\n14,100,B", {{13, 100, u"A"}, {14, 100, u"B"}}},
    {"LineFeedAloneEndsALine", kSection + u"13,100,A\n14,100,B\n", {{13, 100, u"A"}, {14, 100, u"B"}}},
    {"NonAsciiMessage", kSection + u"13,100,Größe € \U0001F600\r\n",
     {{13, 100, u"Größe € \U0001F600"}}},
    {"NulEndsTheLineText", kSection + u"13,100,A\0hidden\r\n14,100,B\r\n"s,
     {{13, 100, u"A"}, {14, 100, u"B"}}},
    {"DirectivesAreKeptAsText", kSection + u"13,100,%s %n %p %x %%\r\n",
     {{13, 100, u"%s %n %p %x %%"}}},
    {"LargeNumbersSaturate", kSection + u"99999999999,100,msg\r\n", {{2147483647, 100, u"msg"}}},
};

// Joins the fixture's temporary folder with one FileCase parameter.
class CatalogueFileTest : public CatalogueTest, public testing::WithParamInterface<FileCase> {};

TEST_P(CatalogueFileTest, LoadsTheEntriesOfTheFile) {
  const FileCase& c = GetParam();
  // Utf16LeFile puts the byte-order mark in front unless told otherwise, as
  // FirstTwoBytesAreSkippedUnread does.
  WriteMessageFile(Utf16LeFile(c.lines));
  const CErrors errors = Load();
  EXPECT_EQ(errors.size(), c.expected.size());
  for (const Entry& entry : c.expected) EXPECT_EQ(Lookup(errors, entry.number), entry);
  // A number that the file left out falls back to the built-in table.
  EXPECT_EQ(Lookup(errors, kErrNoDetails).level, 100);
}

// Names each instance after its case, so a failure reports which file layout broke.
INSTANTIATE_TEST_SUITE_P(Files, CatalogueFileTest, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both lines are stored, giving size 2, but the lookup answers with the earlier one: a later
// duplicate does not replace it.
TEST_F(CatalogueTest, FirstOfTwoLinesOfANumberWins) {
  WriteMessageFile(Utf16LeFile(kSection + u"13,100,First\r\n13,120,Second\r\n"));
  const CErrors errors = Load();
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(Lookup(errors, 13), (Entry{13, 100, u"First"}));
}

struct TinyFileCase {
  const char* name;
  std::string bytes;
};

// Files too short to hold one line; each must leave the catalogue empty, including a lone byte
// after the mark, which is only half a UTF-16 unit.
const TinyFileCase kTinyFileCases[] = {
    {"Empty", ""},
    {"OneByte", "\xFF"},
    {"OnlyTheByteOrderMark", "\xFF\xFE"},
    {"ByteOrderMarkAndOddByte", "\xFF\xFE["},
    {"NoLines", Utf16LeFile(u"")},
};

class CatalogueTinyFileTest : public CatalogueTest,
                              public testing::WithParamInterface<TinyFileCase> {};

TEST_P(CatalogueTinyFileTest, LeavesTheCatalogueEmpty) {
  WriteMessageFile(GetParam().bytes);
  EXPECT_EQ(Load().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, CatalogueTinyFileTest, testing::ValuesIn(kTinyFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatalogueTest, FirstTwoBytesAreSkippedUnread) {
  // Without a byte-order mark the first character is lost, so the section
  // line is not recognised.
  WriteMessageFile(Utf16LeFile(kSection + u"13,100,A\r\n", false));
  EXPECT_EQ(Load().size(), 0u);
  // Any two bytes in the mark's place are skipped the same way, so the section line behind them is
  // read whole and the entry loads.
  WriteMessageFile("AB" + Utf16LeFile(kSection + u"13,100,A\r\n", false));
  EXPECT_EQ(Load().size(), 1u);
}

TEST_F(CatalogueTest, LongLineIsReadInPiecesOf2047Characters) {
  // The first piece holds "13,100," and 2040 characters of the message; the
  // rest of the line is a piece of its own that reads as a malformed line.
  const std::u16string long_message(3000, u'x');
  // The line is 3007 characters before CR LF: 2047 of them make the first piece, and the other 960
  // x's with the line end make a piece with no number.
  WriteMessageFile(Utf16LeFile(kSection + u"13,100," + long_message + u"\r\n14,100,B\r\n"));
  const CErrors errors = Load();
  // Only 13 loads, because the piece of leftover x's reads as malformed and ends the reading
  // before 14.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(Lookup(errors, 13).text, std::u16string(2040, u'x'));
  // 14 was never loaded, so the lookup falls back to the built-in table's text for 14.
  EXPECT_EQ(Lookup(errors, 14).text, u"Number expected or invalid number (Module:%MODULE, Method:%METHOD)");
}

TEST_F(CatalogueTest, LineOfExactly2047CharactersWithItsLineEndIsOneLine) {
  // 2038 y's: the 7 characters of '13,100,' and the 2 of CR LF bring the line to exactly 2047
  // units, which still reads as one piece, so both entries load.
  const std::u16string message(2047 - 7 - 2, u'y');
  WriteMessageFile(Utf16LeFile(kSection + u"13,100," + message + u"\r\n14,100,B\r\n"));
  const CErrors errors = Load();
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(Lookup(errors, 13).text, message);
}

// With no system key, the path is the bare file name, which resolves against the current folder
// the fixture set.
TEST_F(CatalogueTest, MissingSystemValueReadsTheFileInTheCurrentFolder) {
  folder_.WriteFile("registry.conf", "home=/elsewhere/\n");
  EXPECT_EQ(CErrors::MessageFilePath(), "nvxerrs.ini");
  WriteMessageFile(Utf16LeFile(kSection + u"13,100,Here\r\n"));
  EXPECT_EQ(Lookup(Load(), 13).text, u"Here");
}

// The same fallback holds when the settings file is gone altogether.
TEST_F(CatalogueTest, MissingSettingsFileReadsTheFileInTheCurrentFolder) {
  std::filesystem::remove(folder_.path() / "registry.conf");
  WriteMessageFile(Utf16LeFile(kSection + u"13,100,Here\r\n"));
  EXPECT_EQ(Lookup(Load(), 13).text, u"Here");
}

TEST_F(CatalogueTest, SystemValueIsFollowedDirectlyByTheName) {
  const TempFolder other;
  other.WriteFile("nvxerrs.ini", Utf16LeFile(kSection + u"13,100,There\r\n"));
  // The key is written in upper case here while the fixture writes it in lower case, and both are
  // accepted.
  folder_.WriteFile("registry.conf", "SYSTEM=" + other.AsFolderValue() + "\n");
  EXPECT_EQ(CErrors::MessageFilePath(), other.AsFolderValue() + "nvxerrs.ini");
  EXPECT_EQ(Lookup(Load(), 13).text, u"There");

  // The name is appended as it stands: a value without "/" names another file.
  folder_.WriteFile("registry.conf", "system=" + other.path().string() + "\n");
  EXPECT_EQ(CErrors::MessageFilePath(), other.path().string() + "nvxerrs.ini");
  // other.path() has no trailing '/', so the name runs into its last component, which names a file
  // that does not exist, and nothing loads.
  EXPECT_EQ(Load().size(), 0u);
}

// A folder under base whose path, with "/" and "nvxerrs.ini", is exactly
// length characters long.
std::filesystem::path FolderForNameLength(const std::filesystem::path& base, size_t length) {
  // 12 characters: the '/' plus the 11 of 'nvxerrs.ini'.
  const size_t name = std::string("/nvxerrs.ini").size();
  std::filesystem::path folder = base;
  while (folder.string().size() + name < length) {
    // Each step adds "/" and a component; a remainder of 1 could not be filled.
    const size_t remaining = length - name - folder.string().size();
    assert(remaining >= 2);  // the temporary base folder is short
    size_t component = remaining - 1;
    // Each step adds component + 1 characters, so component = remaining - 1 ends the loop at once.
    // Components are capped at 200; with remaining 202, a component of 200 would leave 1, which no
    // '/' plus a character can fill, so 199 is taken, leaving 2 for a last one-character
    // component.
    if (component > 200) component = remaining - 201 == 1 ? 199 : 200;
    folder /= std::string(component, 'd');
  }
  std::filesystem::create_directories(folder);
  return folder;
}

struct NameLengthCase {
  const char* name;
  size_t length;
  bool loaded;
};

// 499 characters is still read, while 500 makes MessageFilePath empty, so nothing loads.
const NameLengthCase kNameLengthCases[] = {
    {"Exactly499", 499, true},
    {"Over499", 500, false},
    {"FarOver499", 900, false},
};

class CatalogueNameLengthTest : public CatalogueTest,
                                public testing::WithParamInterface<NameLengthCase> {};

TEST_P(CatalogueNameLengthTest, NameOver499CharactersIsNotRead) {
  const NameLengthCase& c = GetParam();
  const std::filesystem::path folder = FolderForNameLength(folder_.path(), c.length);
  const std::string value = folder.string() + "/";
  // value ends in '/', and the 11 characters of 'nvxerrs.ini' complete the length the case names.
  ASSERT_EQ(value.size() + 11, c.length);
  // The file really exists in the deep folder, so only the length of the path decides whether it
  // is found.
  std::ofstream(folder / "nvxerrs.ini", std::ios::binary)
      << Utf16LeFile(kSection + u"13,100,Deep\r\n");
  folder_.WriteFile("registry.conf", "system=" + value + "\n");
  EXPECT_EQ(CErrors::MessageFilePath().empty(), !c.loaded);
  EXPECT_EQ(Load().size(), c.loaded ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, CatalogueNameLengthTest, testing::ValuesIn(kNameLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// InsertError stores every entry, three here, yet the lookup of 7 returns the first one; FindError
// gives null for a number never inserted.
TEST_F(CatalogueTest, InsertErrorKeepsTheFirstEntryOfANumber) {
  CErrors errors;
  errors.InsertError(CError(u"first", 7, 100));
  errors.InsertError(CError(u"other", 8, 100));
  errors.InsertError(CError(u"second", 7, 300));
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_EQ(Lookup(errors, 7), (Entry{7, 100, u"first"}));
  ASSERT_NE(errors.FindError(8), nullptr);
  EXPECT_EQ(errors.FindError(9), nullptr);
}

TEST(GlobalGetErrorStringTest, ProcessCatalogueAnswersFromFileAndTable) {
  // The process catalogue's message file defines 42 and 500 only.
  char16_t buffer[2048];
  int32_t level = -1;
  EXPECT_EQ(std::u16string(GlobalGetErrorString(13, buffer, 2048, &level)), kText13);
  EXPECT_EQ(level, 100);
  EXPECT_EQ(std::u16string(GlobalGetErrorString(42, buffer, 2048, &level)),
            u"Time out while waiting for write access to index (Module:%MODULE, Method:%METHOD)");
  EXPECT_EQ(level, 150);
  // Reset so the next check shows the level is written even for a number with no text.
  level = -1;
  EXPECT_EQ(std::u16string(GlobalGetErrorString(74, buffer, 2048, &level)), u"");
  EXPECT_EQ(level, 100);
  // Two entries: only the file's lines are counted, not the built-in texts that lookups fall back
  // to.
  EXPECT_EQ(ProcessErrors().size(), 2u);
}

struct BufferCase {
  const char* name;
  int number;
  int size;
  std::u16string expected;
};

// size counts the terminator: 10 gives the nine characters 'Unexpecte', 1 gives only the
// terminator, and ExactFit needs the text length plus one.
const BufferCase kBufferCases[] = {
    {"TenCharacters", 13, 10, u"Unexpecte"},
    {"OneCharacter", 13, 1, u""},
    {"ExactFit", 13, static_cast<int>(kText13.size()) + 1, std::u16string(kText13)},
    {"OneShort", 13, static_cast<int>(kText13.size()), std::u16string(kText13.substr(0, kText13.size() - 1))},
    {"FromTheFile", 42, 5, u"Time"},
    {"NoText", 74, 10, u""},
};

class GlobalBufferTest : public testing::TestWithParam<BufferCase> {};

TEST_P(GlobalBufferTest, CopiesAtMostSizeMinusOneCharacters) {
  const BufferCase& c = GetParam();
  // 64 spare units beyond the longest text keep buffer[c.size] in range for every case, and the
  // '#' fill exposes any unit written at or past the given size.
  std::u16string buffer(64 + kText13.size(), u'#');
  GlobalGetErrorString(c.number, buffer.data(), c.size, nullptr);
  EXPECT_EQ(std::u16string(buffer.c_str()), c.expected);
  EXPECT_EQ(buffer[c.size], u'#') << "written past the buffer";
}

INSTANTIATE_TEST_SUITE_P(Buffers, GlobalBufferTest, testing::ValuesIn(kBufferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalGetErrorStringTest, BufferOfTenCharactersHoldsNineAndTheTerminator) {
  char16_t buffer[10];
  int32_t level = -1;
  GlobalGetErrorString(13, buffer, 10, &level);
  EXPECT_EQ(std::u16string(buffer), u"Unexpecte");
  EXPECT_EQ(level, 100);
}

TEST(GlobalGetErrorStringTest, EmptyBufferIsLeftUntouched) {
  // Sizes of zero or below write nothing, not even a terminator, and return the buffer; a null
  // buffer comes back as null.
  char16_t buffer[2] = {u'#', u'#'};
  EXPECT_EQ(GlobalGetErrorString(13, buffer, 0, nullptr), buffer);
  EXPECT_EQ(GlobalGetErrorString(13, buffer, -5, nullptr), buffer);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(GlobalGetErrorString(13, nullptr, 10, nullptr), nullptr);
}

TEST(GlobalGetErrorStringTest, ThreadsReadTheSameTexts) {
  std::vector<std::thread> readers;
  // One counter per thread, each written only by its own thread; the totals are read only after
  // every join.
  std::vector<int> mismatches(8, 0);
  for (size_t thread_no = 0; thread_no < mismatches.size(); ++thread_no) {
    readers.emplace_back([thread_no, &mismatches] {
      char16_t buffer[2048];
      for (int round = 0; round < 500; ++round) {
        int32_t level = 0;
        // Eight threads look up the same number 500 times each, and every result must be the full
        // text at level 100.
        GlobalGetErrorString(13, buffer, 2048, &level);
        if (std::u16string_view(buffer) != kText13 || level != 100) ++mismatches[thread_no];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

TEST(BuiltInTableTest, HoldsTextsOneToSeventyThree) {
  char buffer[2048];
  // Every number from 1 to 73 has a text, and each ends with the placeholders that the numbered
  // CException fills in.
  for (int number = 1; number <= 73; ++number) {
    GetResourceString(number, buffer, sizeof buffer);
    const std::string text(buffer);
    EXPECT_FALSE(text.empty()) << number;
    EXPECT_TRUE(text.ends_with("(Module:%MODULE, Method:%METHOD)")) << number << ": " << text;
  }
  for (int number : {0, -1, 74, 100, 1000}) {
    // The 'x' preset makes the empty result prove that the call wrote a terminator for a number
    // without a text.
    buffer[0] = 'x';
    EXPECT_EQ(GetResourceString(number, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "") << number;
  }
}

struct BuiltInCase {
  int number;
  const char* text;
};

// A sample of the table, checked word for word.
const BuiltInCase kBuiltInCases[] = {
    {kErrGeneral, "General error (Module:%MODULE, Method:%METHOD)"},
    {kErrFindexNotExist, "Findex %S does not exist (Path: %S) (Module:%MODULE, Method:%METHOD)"},
    {kErrOutOfMemory,
     "Fatal error (out of memory, try to close one or more applications (Module:%MODULE, "
     "Method:%METHOD)"},
    {kErrOpeningTable,
     "Error opening table, table or column(s) does not exist : %s (Module:%MODULE, "
     "Method:%METHOD)"},
    {kErrUnrecognizedColumnType,
     "Some columns in this findex have an unregonized type (Allowed types are Text, Varchar, "
     "char, Number (Module:%MODULE, Method:%METHOD)"},
    {kErrSortAliasBulkCopy,
     "Fatal error while creating sort alias. Did you forget to set the 'select into/bulk copy' "
     "option in SQL server ? : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrDatabaseNotSupported, "Database not supportet (Module:%MODULE, Method:%METHOD)"},
    {kErrLockTimeout,
     "Time out while waiting for write access to index (Module:%MODULE, Method:%METHOD)"},
    {kErrIndex, "Index Error (Module:%MODULE, Method:%METHOD)"},
    {kErrDatabase, "General database error : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrOrderNotExist, "Order %S does not exist (Path: %S) (Module:%MODULE, Method:%METHOD)"},
    {kErrLimit,
     "%S would exceed %S, the limit of the setting %S (Module:%MODULE, Method:%METHOD)"},
};

TEST(BuiltInTableTest, SampleTextsAreWordForWord) {
  for (const BuiltInCase& c : kBuiltInCases) {
    char narrow[2048];
    char16_t wide[2048];
    GetResourceString(c.number, narrow, 2048);
    // The wide overload must give exactly the narrow text widened through the code page.
    GetResourceString(c.number, wide, 2048);
    EXPECT_STREQ(narrow, c.text) << c.number;
    EXPECT_EQ(std::u16string(wide), AnsiToWide(c.text)) << c.number;
  }
}

struct ResourceBufferCase {
  const char* name;
  int size;
  const char* expected;
};

// With size 8 the cut keeps seven characters, 'General'; size 1 leaves only the terminator.
const ResourceBufferCase kResourceBufferCases[] = {
    {"Cut", 8, "General"},
    {"OneCharacter", 1, ""},
    {"ExactFit", 48, "General error (Module:%MODULE, Method:%METHOD)"},
};

class ResourceBufferTest : public testing::TestWithParam<ResourceBufferCase> {};

TEST_P(ResourceBufferTest, BothFormsCutToTheBuffer) {
  const ResourceBufferCase& c = GetParam();
  std::string narrow(100, '#');
  std::u16string wide(100, u'#');
  EXPECT_EQ(GetResourceString(kErrGeneral, narrow.data(), c.size), 0);
  EXPECT_EQ(GetResourceString(kErrGeneral, wide.data(), c.size), 0);
  EXPECT_EQ(std::string(narrow.c_str()), c.expected);
  EXPECT_EQ(std::u16string(wide.c_str()), AnsiToWide(c.expected));
  // Neither form may touch the unit at index size, one past what the caller allowed.
  EXPECT_EQ(narrow[c.size], '#');
  EXPECT_EQ(wide[c.size], u'#');
}

INSTANTIATE_TEST_SUITE_P(Buffers, ResourceBufferTest, testing::ValuesIn(kResourceBufferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A size of zero returns 0 and leaves the single character of each form as it was.
TEST(BuiltInTableTest, ZeroSizeWritesNothing) {
  char narrow = '#';
  char16_t wide = u'#';
  EXPECT_EQ(GetResourceString(kErrGeneral, &narrow, 0), 0);
  EXPECT_EQ(GetResourceString(kErrGeneral, &wide, 0), 0);
  EXPECT_EQ(narrow, '#');
  EXPECT_EQ(wide, u'#');
}

// Splits UTF-16LE bytes after the byte-order mark into CR LF lines.
std::vector<std::u16string> FileLines(const std::string& bytes) {
  std::u16string units;
  // Starts at 2 to pass the byte-order mark and joins each little-endian byte pair; pos + 1 < size
  // drops a trailing odd byte.
  for (size_t pos = 2; pos + 1 < bytes.size(); pos += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[pos]) |
                                          (static_cast<unsigned char>(bytes[pos + 1]) << 8)));
  }
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t end; (end = units.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
    lines.push_back(units.substr(start, end - start));
  }
  // Text after the last CR LF would be missing from lines, so this check catches a file whose
  // final line lacks its line end.
  EXPECT_EQ(start, units.size()) << "the last line ends in CR LF";
  return lines;
}

TEST_F(CatalogueTest, WriteErrorStringFileWritesTheWholeTable) {
  // Writing from 1 runs through the table and stops after 74, the first number without a text,
  // which is still written as '74,100,'.
  EXPECT_EQ(WriteErrorStringFile(1), 0);
  const std::string bytes = folder_.ReadFile("nvxerrs.ini");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  const std::vector<std::u16string> lines = FileLines(bytes);
  // One section line plus 74 entries, so lines[n] holds the line of number n.
  ASSERT_EQ(lines.size(), 1u + 74u);
  EXPECT_EQ(lines[0], u"[ERROR MESSAGES]");
  EXPECT_EQ(lines[1], u"1,100,General error (Module:%MODULE, Method:%METHOD)");
  EXPECT_EQ(lines[13], u"13,100," + std::u16string(kText13));
  EXPECT_EQ(lines[74], u"74,100,");
}

TEST_F(CatalogueTest, WrittenFileReadsBackAsTheBuiltInTable) {
  ASSERT_EQ(WriteErrorStringFile(1), 0);
  const CErrors errors = Load();
  // 73, not 74: the '74,100,' line has no message, and a missing message ends the reading, as
  // MissingMessageEndsTheReading shows.
  EXPECT_EQ(errors.size(), 73u);
  for (int number = 1; number <= 73; ++number) {
    ASSERT_NE(errors.FindError(number), nullptr) << number;
    char16_t built_in[2048];
    GetResourceString(number, built_in, 2048);
    EXPECT_EQ(errors.FindError(number)->text, built_in) << number;
    EXPECT_EQ(errors.FindError(number)->level, 100) << number;
  }
}

struct WriteFromCase {
  const char* name;
  int first_number;
  std::vector<std::u16string> lines;  // after the section line
};

// In each case the writing includes the first number without a text and stops there, even when
// that is the starting number itself, as 74, 0 and -4 show.
const WriteFromCase kWriteFromCases[] = {
    {"FromSeventyTwo", 72,
     {u"72,100,Order %S does not exist (Path: %S) (Module:%MODULE, Method:%METHOD)",
      u"73,100,%S would exceed %S, the limit of the setting %S (Module:%MODULE, Method:%METHOD)",
      u"74,100,"}},
    {"FromSeventyFour", 74, {u"74,100,"}},
    {"FromZero", 0, {u"0,100,"}},
    {"FromNegative", -4, {u"-4,100,"}},
};

class WriteFromTest : public CatalogueTest, public testing::WithParamInterface<WriteFromCase> {};

TEST_P(WriteFromTest, StopsAfterTheFirstNumberWithoutText) {
  EXPECT_EQ(WriteErrorStringFile(GetParam().first_number), 0);
  std::vector<std::u16string> lines = FileLines(folder_.ReadFile("nvxerrs.ini"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), u"[ERROR MESSAGES]");
  lines.erase(lines.begin());
  EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Numbers, WriteFromTest, testing::ValuesIn(kWriteFromCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CatalogueTest, WriteErrorStringFileReplacesAnOldFile) {
  // 100000 bytes of old content; afterwards there are just three lines (section, 73, 74), and
  // FileLines' line-end check shows no old bytes remain at the end.
  WriteMessageFile(std::string(100000, 'z'));
  ASSERT_EQ(WriteErrorStringFile(73), 0);
  EXPECT_EQ(FileLines(folder_.ReadFile("nvxerrs.ini")).size(), 3u);
}

TEST_F(CatalogueTest, WriteErrorStringFileThatCannotCreateTheFileWritesNothing) {
  // A folder of the file's name cannot be opened as a file, even by root.
  std::filesystem::create_directory(folder_.path() / "nvxerrs.ini");
  // -1 reports that the file could not be created, and the folder standing in the file's place is
  // left as it was, still empty.
  EXPECT_EQ(WriteErrorStringFile(1), -1);
  EXPECT_TRUE(std::filesystem::is_directory(folder_.path() / "nvxerrs.ini"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path() / "nvxerrs.ini"));
}

}  // namespace
