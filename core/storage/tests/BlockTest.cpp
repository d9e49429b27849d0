/*
 * Checks the stored bytes and the failures of CBlock, a fixed-size block that begins with an int16
 * used length and an int16 link, and of CBFile, which keeps such blocks in a file. The in-memory
 * tests put ints, counted texts, values, lists and sorted leaf rows, and compare the bytes as hex.
 * Damaged blocks and files are built from hex with the nvx_test helpers, and must raise the
 * expected catalogue number and, where one is given, the message. Each file test works in a
 * temporary folder of its own.
 */
#include "core/storage/Block.h"

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/BFile.h"
#include "core/Collection.h"
#include "core/storage/FreeItem.h"
#include "core/tests/support/BlockFiles.h"
#include "errors/ErrorNumbers.h"

namespace {

using nvx_test::CatchThrown;
using nvx_test::FromHex;
using nvx_test::ToHex;

// The size argument given to every CBlock and CBFile here; the tests expect it to give blocks of
// kB bytes, the size that every offset and file length below is checked against.
constexpr int32_t kUnits = 64;
constexpr int32_t kB = 4096;

std::string Head(const CBlock& block, size_t n) { return ToHex(block.Data(), n); }

// The bytes from 4 to the used length (the stored header is written by CBFile).
std::string Fields(const CBlock& block) {
  return ToHex(block.Data() + 4, static_cast<size_t>(block.GetUsedLength() - 4));
}

// True when every byte from the used length to the end of the block is zero, as Clear must leave
// it.
bool TailIsZero(const CBlock& block) {
  for (int32_t index = block.GetUsedLength(); index < block.GetBlockSize(); ++index) {
    if (block.Data()[index] != 0) return false;
  }
  return true;
}

// ---- CBlock in memory ----

TEST(BlockTest, NewAndClearedBlocksHoldOnlyTheHeader) {
  CBlock block(kUnits);
  ASSERT_TRUE(block.IsOpen());
  // A new block has used length 4 and link 0, and its position is just past the header, which is
  // also its end.
  EXPECT_EQ(Head(block, 4), "04 00 00 00");
  EXPECT_EQ(block.GetPosition(), 4);
  EXPECT_TRUE(block.IsEnd());

  // Clear after a put must reset the used length and zero the bytes the put wrote.
  block.InsertStr("dirty");
  block.Clear();
  EXPECT_EQ(Head(block, 4), "04 00 00 00");
  EXPECT_EQ(block.GetUsedLength(), 4);
  EXPECT_TRUE(block.IsEnd());
  EXPECT_TRUE(TailIsZero(block));
}

TEST(BlockTest, IntFitsAt4091ButNotAt4092) {
  CBlock block(kUnits);
  // A text of 4085 bytes brings the position from 4 to 4091.
  block.InsertStr(std::string(4085, 'x').c_str());
  ASSERT_EQ(block.GetPosition(), 4091);
  // 4091 + 4 = 4095 still fits; the int is stored little-endian.
  block.InsertInt(0x01020304);
  EXPECT_EQ(block.GetUsedLength(), 4095);
  EXPECT_EQ(ToHex(block.Data() + 4091, 4), "04 03 02 01");

  // Here an int would end exactly at byte 4096, and the put refuses it: a put must leave the used
  // length below the block size.
  CBlock full(kUnits);
  full.InsertStr(std::string(4086, 'x').c_str());
  ASSERT_EQ(full.GetPosition(), 4092);
  const std::vector<uint8_t> before(full.Data(), full.Data() + kB);
  const nvx_test::Thrown thrown = CatchThrown([&] { full.InsertInt(7); });
  EXPECT_EQ(thrown.text, "General Error (Module:Block)\r\n");
  // A failed put changes nothing.
  EXPECT_EQ(std::vector<uint8_t>(full.Data(), full.Data() + kB), before);
  EXPECT_EQ(full.GetPosition(), 4092);
  EXPECT_EQ(full.GetUsedLength(), 4092);
}

TEST(BlockTest, TextsAreCountedWithoutTerminator) {
  CBlock block(kUnits);
  block.InsertStr("");
  block.InsertStrW(u"ab");
  block.InsertStr("A\xE9");
  // Each text is an int16 count with no terminator: 2 bytes for the empty text, 2 + 4 for the two
  // UTF-16 units of "ab", 2 + 2 for the narrow text, so 4 + 12 = 16.
  EXPECT_EQ(block.GetUsedLength(), 16);
  EXPECT_EQ(Fields(block), "00 00 02 00 61 00 62 00 02 00 41 e9");

  // MoveTo(1) goes back to the first field after the header.
  block.MoveTo(1);
  // The targets start out differently, so the reads must overwrite them; the empty text must come
  // back as "" and not as "junk".
  CStr empty("junk");
  CWStr wide;
  CStr narrow;
  block.ReadStr(empty);
  block.ReadStrW(wide);
  block.ReadStr(narrow);
  EXPECT_STREQ(empty.Text(), "");
  EXPECT_EQ(std::u16string(wide.Text()), u"ab");
  EXPECT_STREQ(narrow.Text(), "A\xE9");
  EXPECT_TRUE(block.IsEnd());
}

TEST(BlockTest, ValuesRoundTripByTheirType) {
  CBlock block(kUnits);
  // Sizes as put: "word" 2 + 4 = 6, the four-unit wide text 2 + 8 = 10, the int 4, the timestamp
  // 16.
  CValue text, wide, number, date, none;
  text.SetStr("word");
  wide.SetStrW(u"w\u00f6rd");
  number.type = kValueInt;
  number.ival = -5;
  date.type = kValueTimestamp;
  date.tval = CTimestamp{2003, 1, 5, 8, 4, 9, 0};
  none.type = 9;
  for (const CValue* value : {&text, &wide, &number, &date, &none}) block.InsertValue(*value);
  // The value of an unknown type puts nothing.
  EXPECT_EQ(block.GetUsedLength(), 4 + 6 + 10 + 4 + 16);

  block.MoveTo(1);
  CValue back;
  // ReadValue reads by the type already set in its target, so each read sets the type first.
  back.type = kValueStr;
  block.ReadValue(back);
  EXPECT_STREQ(back.sval, "word");
  back.type = kValueWStr;
  block.ReadValue(back);
  EXPECT_EQ(std::u16string(back.wval), u"w\u00f6rd");
  back.type = kValueInt;
  block.ReadValue(back);
  EXPECT_EQ(back.ival, -5);
  back.type = kValueTimestamp;
  block.ReadValue(back);
  // The timestamp starts at 4 + 6 + 10 + 4 = 24: its seven fields as int16 in the order given to
  // CTimestamp, then two zero bytes.
  EXPECT_EQ(ToHex(block.Data() + 24, 16),
            "d3 07 01 00 05 00 08 00 04 00 09 00 00 00 00 00");
  EXPECT_EQ(back.tval.year, 2003);
  EXPECT_EQ(back.tval.second, 9);

  // An unknown type raises on reading, though putting it wrote nothing.
  back.type = 9;
  EXPECT_EQ(CatchThrown([&] { block.ReadValue(back); }).text,
            "Unknown value type (Module:Block,Method:ReadValue)\r\n");
}

TEST(BlockTest, ListStoresCountThenEntries) {
  CSafeArray list;
  list.Add(CNameEntry("A", 0, 1, 0));
  list.Add(CNameEntry("", 5, 6, 7));
  CBlock block(kUnits);
  block.InsertList(list);
  // A list is an int32 count, then for each entry its counted text and three int32 values; the
  // empty text is only its zero count.
  EXPECT_EQ(Fields(block),
            "02 00 00 00 01 00 41 00 00 00 00 01 00 00 00 00 00 00 00 "
            "00 00 05 00 00 00 06 00 00 00 07 00 00 00");

  // The stale entry shows that ReadList replaces the contents: two entries come back, not three.
  CSafeArray back;
  back.Add(CNameEntry("stale"));
  block.MoveTo(1);
  block.ReadList(back);
  ASSERT_EQ(back.GetCount(), 2);
  CNameEntry entry;
  back.GetAt(0, entry);
  EXPECT_EQ(entry.text, "A");
  EXPECT_EQ(entry.value2, 1);
  back.GetAt(1, entry);
  EXPECT_EQ(entry.text, "");
  EXPECT_EQ(entry.value3, 7);
}

TEST(BlockTest, LeafRowsStayInKeyOrderWithEqualKeysFirst) {
  CBlock block(kUnits);
  struct Step {
    int32_t key, number, position_after;
  };
  // Position 4 after an insertion before a row, the used length at the end.
  const Step steps[] = {{5, 1, 12}, {3, 2, 4}, {9, 3, 28}, {3, 4, 4}};
  for (const Step& step : steps) {
    CSortEntry entry(nullptr);
    entry.SetKeyInt(step.key);
    ASSERT_TRUE(block.IsFreeRowLeaf(entry));
    block.InsertRowLeaf(entry, step.number);
    EXPECT_EQ(block.GetPosition(), step.position_after) << "key " << step.key;
  }
  // Each row is the int32 key followed by the number, 8 bytes; the second key 3 went before the
  // first one, so among equal keys the newest comes first.
  EXPECT_EQ(Fields(block),
            "03 00 00 00 04 00 00 00 03 00 00 00 02 00 00 00 "
            "05 00 00 00 01 00 00 00 09 00 00 00 03 00 00 00");
}

// Regression: rows arriving in key order are appended without a scan; an
// equal key must still go before the rows of that key.
TEST(BlockTest, AscendingRowsThenAnEqualKey) {
  CBlock block(kUnits);
  const int32_t rows[][2] = {{1, 10}, {2, 20}, {4, 40}, {4, 41}, {3, 30}, {5, 50}};
  for (const auto& row : rows) {
    CSortEntry entry(nullptr);
    entry.SetKeyInt(row[0]);
    block.InsertRowLeaf(entry, row[1]);
  }
  std::string order;
  block.MoveTo(1);
  while (!block.IsEnd()) {
    order += std::to_string(block.ReadInt()) + ":";
    order += std::to_string(block.ReadInt()) + " ";
  }
  // 1, 2 and the first 4 are appended; the second 4 goes before the first one (41 before 40), and
  // 3 goes between 2 and the 4s.
  EXPECT_EQ(order, "1:10 2:20 3:30 4:41 4:40 5:50 ");
}

// Inserts the text leaf rows (word, number) into an empty block in turn and
// returns the block's rows in order as "WORD:number ".
std::string TextLeafOrder(std::initializer_list<std::pair<const char*, int32_t>> rows) {
  CBlock block(kUnits);
  for (const auto& [word, number] : rows) {
    CSortEntry entry(nullptr);
    entry.SetKeyStr(word);
    block.InsertRowLeaf(entry, number);
  }
  // scratch holds a text key, which ReadRow fills with each row's key; the number that follows is
  // read as an int.
  CSortEntry scratch(nullptr);
  scratch.SetKeyStr("");
  std::string order;
  block.MoveTo(1);
  while (!block.IsEnd()) {
    block.ReadRow(scratch);
    order += std::string(scratch.Key().sval) + ":" + std::to_string(block.ReadInt()) + " ";
  }
  return order;
}

TEST(BlockTest, TextLeafRowsSortAndShiftTheTail) {
  EXPECT_EQ(TextLeafOrder({{"PEAR", 4}, {"APPLE", 5}, {"FIG", 3}}), "APPLE:5 FIG:3 PEAR:4 ");
}

// Text rows are appended while each key lies above the last row's, compared
// bytewise as unsigned bytes with a prefix first; an equal or lower key
// still goes before the rows of its key.
TEST(BlockTest, TextLeafRowsAppendOnlyAboveTheLastRow) {
  // 0xE9 sorts above "Z" only as an unsigned byte; "\xE9T" follows "\xE9" because a prefix comes
  // first; the second "ABC" and the second "\xE9" land before their earlier rows.
  EXPECT_EQ(TextLeafOrder({{"AB", 1},
                           {"ABC", 2},
                           {"Z", 3},
                           {"\xE9", 4},
                           {"ABC", 5},
                           {"\xE9", 6},
                           {"\xE9T", 7},
                           {"B", 8}}),
            "AB:1 ABC:5 ABC:2 B:8 Z:3 \xE9:6 \xE9:4 \xE9T:7 ");
}

TEST(BlockTest, RoomTestIsStrict) {
  CBlock block(kUnits);
  // Used length 4 + 2 + 4074 = 4080; an int key needs 4080 + 4 + 6 < 4096.
  block.InsertStr(std::string(4074, 'x').c_str());
  CSortEntry entry(nullptr);
  entry.SetKeyInt(1);
  EXPECT_TRUE(block.IsFreeRowLeaf(entry));
  block.InsertInt(0);
  block.InsertInt(0);
  // 4088 + 4 + 6 > 4096; one int less would make it equal.
  EXPECT_FALSE(block.IsFreeRowNode(entry));

  CBlock exact(kUnits);
  exact.InsertStr(std::string(4080, 'x').c_str());  // used length 4086
  EXPECT_FALSE(exact.IsFreeRowLeaf(entry));          // 4086 + 4 + 6 == 4096

  // A key with no type set raises in the room test rather than giving an answer.
  CSortEntry untyped(nullptr);
  EXPECT_EQ(CatchThrown([&] { exact.IsFreeRowLeaf(untyped); }).text,
            "General Error (Module:Block)\r\n");
}

TEST(BlockTest, ReleasedBlockRefusesEveryUse) {
  CBlock block(kUnits);
  // Release returns 0 and leaves the block closed; after that every put, read or Clear raises
  // kErrGeneral, and ReadValue raises with a message of its own.
  EXPECT_EQ(block.Release(), 0);
  EXPECT_FALSE(block.IsOpen());
  CStr text;
  CValue value;
  value.type = kValueStr;
  EXPECT_EQ(CatchThrown([&] { block.InsertInt(1); }).number, kErrGeneral);
  EXPECT_EQ(CatchThrown([&] { block.ReadStr(text); }).number, kErrGeneral);
  EXPECT_EQ(CatchThrown([&] { block.Clear(); }).number, kErrGeneral);
  EXPECT_EQ(CatchThrown([&] { block.ReadValue(value); }).text,
            "Block not open (Module:Block,Method:ReadValue)\r\n");
}

// ---- Damaged blocks: every take stays inside the used length ----

struct TakeCase {
  const char* name;
  const char* block_hex;  // the block's first bytes; the rest is zero
  const char* take;       // "int", "str", "wstr", "value_str", "value_wstr", "list"
  int number;             // catalogue number expected
  const char* text;       // expected message, or "" to skip the text
};

// Each block_hex starts with the used length and a zero link, with the fields at 4. For example,
// TextPastUsedLength has used length 8 and text length 5, so the text would end at 4 + 2 + 5 = 11,
// past 8; IntPastUsedLength has only 2 bytes after the header for a 4-byte int.
const TakeCase kTakeCases[] = {
    {"IntPastUsedLength", "06 00 00 00 01 00", "int", kErrIndex,
     "Index Error (Module:Block, Method:ReadInt)\r\n"},
    {"NegativeTextLength", "08 00 00 00 ff ff 41 41", "str", kErrGeneral,
     "General Error (Module:Block)\r\n"},
    {"TextPastUsedLength", "08 00 00 00 05 00 41 41", "str", kErrGeneral, ""},
    {"TextLengthPastBlock", "08 00 00 00 ff 7f 41 41", "str", kErrGeneral, ""},
    {"WideTextPastUsedLength", "0a 00 00 00 03 00 41 00 42 00", "wstr", kErrGeneral, ""},
    {"ValueTextPastUsedLength", "08 00 00 00 09 00 41 41", "value_str", kErrGeneral,
     "String length error (Module:Block,Method:ReadValue)\r\n"},
    {"ValueWideNegative", "08 00 00 00 00 80 41 00", "value_wstr", kErrGeneral, ""},
    {"ListCountBeyondBlock", "0c 00 00 00 ff ff ff 7f 00 00 00 00", "list", kErrIndex,
     "Index Error (Module:Block, Method:ReadList)\r\n"},
    {"ListEntryCutShort", "14 00 00 00 01 00 00 00 01 00 41 00 00 00 00 00 00 00 00 00",
     "list", kErrIndex, ""},
};

class BlockTakeTest : public testing::TestWithParam<TakeCase> {};

TEST_P(BlockTakeTest, DamagedFieldRaises) {
  const TakeCase& c = GetParam();
  nvx_test::TempFolder folder;
  // The bytes are padded with zeros to one block and read through CBFile in mode 3, which refuses
  // writes, so the damage is met the way a reader of a file meets it.
  folder.WriteBytes("damaged.sdx", FromHex(c.block_hex), kB);
  CBFile file;
  file.OpenFile(folder.Path("damaged.sdx"), 3, kUnits);
  CBlock block(kUnits);
  file.ReadBlock(block);
  const std::string take = c.take;
  const nvx_test::Thrown thrown = CatchThrown([&] {
    CStr text;
    CWStr wide;
    CValue value;
    CSafeArray list;
    // The case's take name picks one read; any other name reads a list.
    if (take == "int") {
      block.ReadInt();
    } else if (take == "str") {
      block.ReadStr(text);
    } else if (take == "wstr") {
      block.ReadStrW(wide);
    } else if (take == "value_str") {
      value.type = kValueStr;
      block.ReadValue(value);
    } else if (take == "value_wstr") {
      value.type = kValueWStr;
      block.ReadValue(value);
    } else {
      block.ReadList(list);
    }
  });
  EXPECT_EQ(thrown.number, c.number);
  if (*c.text != '\0') {
    EXPECT_EQ(thrown.text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Takes, BlockTakeTest, testing::ValuesIn(kTakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CBFile ----

class BFileTest : public testing::Test {
 protected:
  // A file of count blocks; block n holds the int32 100 + n.
  void MakeFile(const std::string& name, int count) {
    CBFile file;
    // Mode 1 opens the new file for writing here, and each AddBlock appends one kB block.
    file.OpenFile(folder_.Path(name), 1, kUnits);
    CBlock block(kUnits);
    for (int block_no = 0; block_no < count; ++block_no) {
      // The block is cleared before each put, so that every block holds only its one int: used
      // length 8.
      block.Clear();
      block.InsertInt(100 + block_no);
      file.AddBlock(block);
    }
  }

  nvx_test::TempFolder folder_;
};

TEST_F(BFileTest, AppendedBlocksReadBackInOrderWithZeroTails) {
  MakeFile("a.sdx", 3);
  const std::vector<uint8_t> bytes = folder_.ReadBytes("a.sdx");
  ASSERT_EQ(bytes.size(), 3u * kB);
  // Block 1 holds 101 (0x65) after used length 8 and link 0, with zeros up to the end of the
  // block, as the loop checks.
  EXPECT_EQ(ToHex(bytes.data() + kB, 12), "08 00 00 00 65 00 00 00 00 00 00 00");
  for (size_t index = kB + 8; index < 2u * kB; ++index) ASSERT_EQ(bytes[index], 0) << index;

  CBFile file;
  file.OpenFile(folder_.Path("a.sdx"), 3, kUnits);
  EXPECT_EQ(file.GetBlockCount(), 3);
  CBlock block(kUnits);
  file.MoveToBlock(0);
  for (int block_no = 0; block_no < 3; ++block_no) {
    file.ReadBlock(block);
    EXPECT_EQ(block.GetPosition(), 4);
    EXPECT_EQ(block.ReadInt(), 100 + block_no);
    EXPECT_TRUE(block.IsEnd());
  }
}

TEST_F(BFileTest, SetLinkPatchesOnlyTheLinkAndRewriteClearsIt) {
  MakeFile("l.sdx", 3);
  CBFile file;
  file.OpenFile(folder_.Path("l.sdx"), 2, kUnits);
  // SetLink changes only bytes 2 and 3 of the stored block; the used length and the int stay.
  file.SetLink(1, 2);
  EXPECT_EQ(ToHex(folder_.ReadBytes("l.sdx").data() + kB, 8), "08 00 02 00 65 00 00 00");

  CBlock block(kUnits);
  file.MoveToBlock(1);
  file.ReadBlock(block);
  EXPECT_EQ(block.GetLink(), 2);
  EXPECT_EQ(block.ReadInt(), 101);

  file.MoveToBlock(1);
  // The rewritten block holds link 0 in the file, although the block read reported GetLink() == 2.
  file.WriteBlock(block);
  EXPECT_EQ(ToHex(folder_.ReadBytes("l.sdx").data() + kB, 8), "08 00 00 00 65 00 00 00");
  EXPECT_EQ(file.GetBlockCount(), 3);
}

TEST_F(BFileTest, ReadingAnEmptyBlockGivesAnEmptyBlock) {
  CBFile file;
  file.OpenFile(folder_.Path("e.sdx"), 1, kUnits);
  CBlock block(kUnits);
  file.AddBlock(block);
  file.MoveToBlock(0);
  // The int put before the read must be gone: reading the stored empty block leaves used length 4.
  block.InsertInt(5);
  file.ReadBlock(block);
  EXPECT_EQ(block.GetUsedLength(), 4);
  EXPECT_TRUE(block.IsEnd());
}

TEST_F(BFileTest, OpenModesAndTheirFailures) {
  CBFile file;
  // Modes 0 and 4 are refused, and the file stays closed.
  for (int mode : {0, 4}) {
    EXPECT_EQ(CatchThrown([&] { file.OpenFile(folder_.Path("m.sdx"), mode, kUnits); }).text,
              "Unknown index mode (Module:BFile,Method:OpenFile)\r\n");
    EXPECT_FALSE(file.IsOpen());
  }
  const std::string missing = folder_.Path("missing.sdx");
  EXPECT_EQ(CatchThrown([&] { file.OpenFile(missing, 3, kUnits); }).text,
            "Error opening file " + missing + " (Module:BFile,Method:OpenFile)\r\n");

  // Mode 2 creates a missing file and holds it exclusively.
  file.OpenFile(folder_.Path("m.sdx"), 2, kUnits);
  CBFile second;
  EXPECT_EQ(CatchThrown([&] { second.OpenFile(folder_.Path("m.sdx"), 3, kUnits); }).number,
            kErrGeneral);
  EXPECT_FALSE(second.IsOpen());
  file.CloseFile();

  // A file opened in mode 3 refuses writes with the system's reason and the file's path.
  MakeFile("r.sdx", 1);
  CBFile reader;
  reader.OpenFile(folder_.Path("r.sdx"), 3, kUnits);
  CBlock block(kUnits);
  EXPECT_EQ(CatchThrown([&] { reader.WriteBlock(block); }).text,
            "Could not write " + folder_.Path("r.sdx") +
                ": Bad file descriptor (Module:BFile,Method:WriteBlock)\r\n");
  EXPECT_EQ(CatchThrown([&] { reader.AddBlock(block); }).number, kErrGeneral);
}

TEST_F(BFileTest, LinksThatTheFieldCannotHoldAreRefused) {
  MakeFile("big.sdx", 2);
  CBFile file;
  file.OpenFile(folder_.Path("big.sdx"), 2, kUnits);
  // 32768 does not fit the int16 link field and raises kErrFindexTooLarge; block 2 lies outside a
  // file of two blocks. Neither call changes the stored bytes.
  const nvx_test::Thrown thrown = CatchThrown([&] { file.SetLink(1, 32768); });
  EXPECT_EQ(thrown.number, kErrFindexTooLarge);
  EXPECT_EQ(thrown.text,
            "Fatal error, findex too large to fit in block size (Module:BFile, Method:SetLink)"
            "\r\n");
  EXPECT_EQ(CatchThrown([&] { file.SetLink(2, 1); }).number, kErrGeneral);
  EXPECT_EQ(ToHex(folder_.ReadBytes("big.sdx").data() + kB, 4), "08 00 00 00");
}

// A full disk names the file and the reason (before, only "General Error").
TEST_F(BFileTest, FullDiskNamesTheFileAndTheReason) {
  // The test needs the system's /dev/full, where every write fails for lack of space.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CBFile file;
  file.OpenFile("/dev/full", 2, kUnits);
  CBlock block(kUnits);
  EXPECT_EQ(CatchThrown([&] { file.AddBlock(block); }).text,
            "Could not write /dev/full: No space left on device (Module:BFile,Method:AddBlock)"
            "\r\n");
}

TEST_F(BFileTest, WritesBeyondTheEndAreRefused) {
  MakeFile("h.sdx", 1);
  CBFile file;
  file.OpenFile(folder_.Path("h.sdx"), 2, kUnits);
  CBlock block(kUnits);
  // Block 3 lies beyond a file of one block and is refused; block 1 is the block count, and
  // writing there appends, so the count becomes 2.
  file.MoveToBlock(3);
  EXPECT_EQ(CatchThrown([&] { file.WriteBlock(block); }).number, kErrGeneral);
  file.MoveToBlock(1);
  file.WriteBlock(block);
  EXPECT_EQ(file.GetBlockCount(), 2);
}

// Damaged files: what a reader meets, and the block it reads.
struct FileCase {
  const char* name;
  const char* hex;  // block 0 (padded to a block) unless raw
  size_t pad_to;    // 0: the bytes as given
  int block_to_read;
  int number;  // at open or read; 0 = readable
};

// A used length must be at least 4 and below the block size, so 3, 4096 (00 10) and -4 (fc ff) are
// damage. A link must name a block inside the file, so 1 in a one-block file and -1 are damage
// too.
const FileCase kFileCases[] = {
    {"Readable", "04 00 00 00", kB, 0, 0},
    {"EmptyFile", "", 0, 0, kErrIndex},
    {"SizeNotWholeBlocks", "04 00 00 00", 100, 0, kErrIndex},
    {"UsedLengthBelowHeader", "03 00 00 00", kB, 0, kErrIndex},
    {"UsedLengthWholeBlock", "00 10 00 00", kB, 0, kErrIndex},
    {"UsedLengthNegative", "fc ff 00 00", kB, 0, kErrIndex},
    {"LinkOutsideFile", "04 00 01 00", kB, 0, kErrIndex},
    {"LinkNegative", "04 00 ff ff", kB, 0, kErrIndex},
    {"ReadPastLastBlock", "04 00 00 00", kB, 1, kErrIndex},
};

class BFileDamageTest : public testing::TestWithParam<FileCase> {};

TEST_P(BFileDamageTest, DamageIsAnIndexError) {
  const FileCase& c = GetParam();
  nvx_test::TempFolder folder;
  folder.WriteBytes("d.sdx", FromHex(c.hex), c.pad_to);
  const nvx_test::Thrown thrown = CatchThrown([&] {
    CBFile file;
    file.OpenFile(folder.Path("d.sdx"), 3, kUnits);
    CBlock block(kUnits);
    file.MoveToBlock(c.block_to_read);
    file.ReadBlock(block);
  });
  // Readable expects -1, the number CatchThrown is expected to report when nothing is raised.
  EXPECT_EQ(thrown.number, c.number == 0 ? -1 : c.number);
}

INSTANTIATE_TEST_SUITE_P(Files, BFileDamageTest, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BFileTest, LinkToItselfIsDamage) {
  MakeFile("self.sdx", 2);
  {
    CBFile file;
    file.OpenFile(folder_.Path("self.sdx"), 2, kUnits);
    file.SetLink(1, 1);
  }
  CBFile file;
  file.OpenFile(folder_.Path("self.sdx"), 3, kUnits);
  CBlock block(kUnits);
  file.MoveToBlock(1);
  // A block linked to itself is refused on reading, although the link lies inside the file.
  const nvx_test::Thrown thrown = CatchThrown([&] { file.ReadBlock(block); });
  EXPECT_EQ(thrown.text, "Index Error (Module:BFile, Method:ReadBlock)\r\n");
}

}  // namespace
