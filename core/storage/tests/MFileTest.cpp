/*
 * Tests for CMFile, a buffered binary file whose fields are stored little-endian with no tags. The
 * golden cases fix the exact bytes of each field kind. The other tests cover round trips across
 * buffer boundaries, when buffered bytes reach disk, errors on short or malformed input and on
 * opening, handing an open file to another object, and write failures on a full disk. Each fixture
 * test gets its own temporary folder. Written, Bytes and WriteRaw let a test build a file's raw
 * bytes or inspect them.
 */
#include "core/storage/MFile.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/FreeItem.h"
#include "core/tests/support/Thrown.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/tests/support/TempFolder.h"

namespace {

using nvx_test::Text;
using nvx_test::Thrown;

class MFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets tests append bare names such as "none".
    folder_ = temp_.Path() + "/";
    path_ = folder_ + "fields.dat";
  }

  std::string Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Size is what is on disk, so it shows what has been flushed and leaves out bytes still waiting
  // in the buffer.
  uintmax_t Size() const { return std::filesystem::file_size(path_); }
  // Replaces the file's contents, so a test can build cut or malformed records to read.
  void WriteRaw(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The bytes that write produces in a fresh file.
  template <class Write>
  std::string Written(Write write) {
    CMFile file;
    file.GetFile(path_, kMFileCreate);
    write(file);
    // CloseFile must come before Bytes, because buffered bytes reach the disk only when the buffer
    // is flushed.
    file.CloseFile();
    return Bytes();
  }

  TempFolder temp_;
  std::string folder_;
  std::string path_;
};

// The name becomes the test's suffix. The write function takes captureless lambdas, which convert
// to the function pointer.
struct GoldenCase {
  const char* name;
  void (*write)(CMFile&);
  std::string bytes;
};

// Worked example, Timestamp: year 2001 is 0x07D1, giving D1 07. Month, day, hour, minute and
// second follow as two bytes each, then 0x01020304 as 04 03 02 01, for 16 bytes. A text value is a
// two-byte count and then its raw bytes, so 0xC4 passes unchanged. A wide text counts code units,
// so "ab" is a count of 2 and four bytes.
const GoldenCase kGoldens[] = {
    {"Int", [](CMFile& f) { f.WriteInt(0x01020304); }, std::string("\x04\x03\x02\x01", 4)},
    {"NegativeInt", [](CMFile& f) { f.WriteInt(-2); }, std::string("\xFE\xFF\xFF\xFF", 4)},
    {"Short", [](CMFile& f) { f.WriteShort(0x0102); }, std::string("\x02\x01", 2)},
    {"Timestamp",
     [](CMFile& f) { f.WriteData(CTimestamp{2001, 3, 7, 9, 5, 0, 0x01020304}); },
     std::string("\xD1\x07\x03\0\x07\0\x09\0\x05\0\0\0\x04\x03\x02\x01", 16)},
    {"EmptyText",
     [](CMFile& f) {
       CValue v;
       v.SetStr("");
       f.WriteValue(v);
     },
     std::string("\0\0", 2)},
    {"Text",
     [](CMFile& f) {
       CValue v;
       v.SetStr("ab\xC4");
       f.WriteValue(v);
     },
     std::string("\x03\0ab\xC4", 5)},
    {"WideText",
     [](CMFile& f) {
       CValue v;
       v.SetStrW(u"ab");
       f.WriteValue(v);
     },
     std::string("\x02\0\x61\0\x62\0", 6)},
    {"IntValue",
     [](CMFile& f) {
       CValue v;
       v.type = kValueInt;
       v.ival = 258;
       f.WriteValue(v);
     },
     std::string("\x02\x01\0\0", 4)},
    {"UntypedValue", [](CMFile& f) { f.WriteValue(CValue()); }, std::string()},
    {"Entry",
     [](CMFile& f) {
       // The entry is written as its row's two four-byte items, 7 and 3, followed by its key "AB"
       // as a length-prefixed text.
       const CItemsDef def(1, 0, 0, 0);
       CSortEntry entry(&def);
       entry.Row()->SetItem(0, 7);
       entry.Row()->SetItem(1, 3);
       entry.SetKeyStr("AB");
       f.WriteEntry(entry);
     },
     std::string("\x07\0\0\0\x03\0\0\0\x02\0AB", 12)},
};

class MFileGoldenTest : public MFileTest, public testing::WithParamInterface<GoldenCase> {};

// Each case is written alone into a fresh file, so the bytes are exactly that field.
TEST_P(MFileGoldenTest, WritesLittleEndianUntaggedFields) {
  EXPECT_EQ(Written(GetParam().write), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Fields, MFileGoldenTest, testing::ValuesIn(kGoldens),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MFileTest, TypedFieldsRoundTripAcrossBufferBoundaries) {
  const CItemsDef def(1, 1, 0, 0);
  {
    CMFile file;
    file.GetFile(path_, kMFileCreate);
    // Each pass writes 20 or 30 bytes, about 75000 in all. Fields therefore straddle the 5000-byte
    // buffer many times.
    for (int32_t n = 0; n < 3000; ++n) {
      file.WriteInt(n);
      file.WriteShort(static_cast<int16_t>(-n));
      CSortEntry entry(&def);
      entry.Row()->SetItem(0, n);
      entry.Row()->SetItem(1, 2 * n);
      entry.Row()->SetItem(2, 3 * n);
      entry.SetKeyStrW(n % 2 ? u"\u00C4rger" : u"");
      file.WriteEntry(entry);
    }
    file.CloseFile();
  }
  CMFile file;
  file.GetFile(path_, kMFileReadOnly);
  for (int32_t n = 0; n < 3000; ++n) {
    int32_t i = 0;
    int16_t s = 0;
    file.ReadInt(i);
    file.ReadShort(s);
    ASSERT_EQ(i, n);
    ASSERT_EQ(s, -n);
    CSortEntry entry(&def);
    // ReadEntry decodes the key as the type already set on the entry, so a wide key must be marked
    // wide before reading.
    entry.Key().type = kValueWStr;
    ASSERT_EQ(file.ReadEntry(entry), 0);
    ASSERT_EQ(entry.Row()->GetItem(2), 3 * n);
    ASSERT_EQ(std::u16string(entry.Key().wval), n % 2 ? u"\u00C4rger" : u"");
  }
  CSortEntry after(&def);
  // At a clean end of file, ReadEntry returns 1 and does not raise.
  EXPECT_EQ(file.ReadEntry(after), 1);
}

TEST_F(MFileTest, BufferHoldsExactly5000BytesBeforeWriting) {
  CMFile file;
  file.GetFile(path_, kMFileCreate);
  const std::vector<char> block(6000, 'x');
  file.WriteVoid(block.data(), 5000);
  // Exactly 5000 bytes stay buffered. The next byte pushes the full 5000 to disk while "y" waits,
  // so the end position of 5001 counts bytes that are still buffered.
  EXPECT_EQ(Size(), 0u);
  file.WriteVoid("y", 1);
  EXPECT_EQ(Size(), 5000u);
  EXPECT_EQ(file.GetEndPosition(0), 5001);

  // Opening with kMFileCreate again starts an empty file on the same object.
  file.GetFile(path_, kMFileCreate);
  file.WriteVoid("0123456789", 10);
  file.WriteVoid(block.data(), 6000);
  // A 6000-byte write, larger than the buffer, reaches disk at once and after the 10 bytes waiting
  // ahead of it.
  EXPECT_EQ(Size(), 6010u);
  EXPECT_EQ(Bytes().substr(0, 11), "0123456789x");
}

// Closing after buffered writes used to drop the waiting bytes.
TEST_F(MFileTest, ClosingWritesWhatWaitsInTheBuffer) {
  {
    CMFile file;
    file.GetFile(path_, kMFileCreate);
    file.WriteInt(5);
    file.CloseFile();
  }
  EXPECT_EQ(Size(), 4u);
  {
    CMFile file;
    // kMFileOpenAlways keeps the existing four bytes, and the short lands after them. With no
    // CloseFile, the object's end of scope must write the waiting short.
    file.GetFile(path_, kMFileOpenAlways);
    file.GetEndPosition(1);
    file.WriteShort(6);
  }
  EXPECT_EQ(Bytes(), std::string("\x05\0\0\0\x06\0", 6));
}

// A file that stays on disk has its writeback started every few MB while it
// is written: its bytes stay those written, through buffered, large and
// direct writes and a change in place behind the written end.
TEST_F(MFileTest, AFileWrittenPastSeveralWritebacksReadsBackAsWritten) {
  std::string expected;
  CMFile file;
  file.GetFile(path_, kMFileCreate);
  // Every third piece is 100 bytes and the rest are 70000. Every fifth piece goes through
  // WriteDirect and the others go through mwrite.
  for (int32_t piece = 0; expected.size() < 3 * CMFile::kWritebackBytes; ++piece) {
    const std::string bytes(static_cast<size_t>(piece % 3 == 0 ? 100 : 70000),
                            static_cast<char>('a' + piece % 26));
    if (piece % 5 == 4) {
      file.WriteDirect(bytes.data(), static_cast<int64_t>(bytes.size()));
    } else {
      file.mwrite(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    expected += bytes;
  }
  // Seeking back overwrites seven bytes in place. After GetEndPosition(0), the next write lands at
  // the end, as the expected string mirrors.
  file.Seek(10);
  file.mwrite("CHANGED", 7);
  expected.replace(10, 7, "CHANGED");
  file.GetEndPosition(0);
  file.mwrite("END", 3);
  expected += "END";
  file.CloseFile();
  // Using EXPECT_TRUE keeps a failure from printing two strings of several megabytes.
  EXPECT_TRUE(Bytes() == expected);
}

TEST_F(MFileTest, ShortFieldsRaiseTheGeneralErrorOfTheirMethod) {
  // Two bytes cannot fill a four-byte int, so the error names ReadInt.
  WriteRaw(std::string("\x01\x02", 2));
  CMFile file;
  file.GetFile(path_, kMFileReadOnly);
  int32_t value = 0;
  const CException error = Thrown([&] { file.ReadInt(value); });
  EXPECT_EQ(error.GetNumber(), kErrGeneral);
  EXPECT_EQ(Text(error), u"General Error (Module:MFile,Method:ReadInt)\r\n");
}

TEST_F(MFileTest, ReadEntryReportsACleanEndAndRefusesACutRecord) {
  WriteRaw("");
  CMFile empty;
  empty.GetFile(path_, kMFileReadOnly);
  CSortEntry entry;
  entry.SetKeyInt(0);
  // An empty file is a clean end, not an error.
  EXPECT_EQ(empty.ReadEntry(entry), 1);
  empty.CloseFile();

  struct Cut {
    const char* name;
    std::string bytes;
    int error;
  };
  // A cut inside the four-byte row raises kErrMFile. A cut in the two-byte key count, or a text
  // shorter than its count (5 against "AB"), raises kErrGeneral. A count of FF FF, which is -1 as
  // an int16, raises kErrMFile.
  const Cut cuts[] = {
      {"RowCut", std::string("\x07\0", 2), kErrMFile},
      {"KeyCountCut", std::string("\x07\0\0\0\x02", 5), kErrGeneral},
      {"KeyTextCut", std::string("\x07\0\0\0\x05\0AB", 8), kErrGeneral},
      {"NegativeCount", std::string("\x07\0\0\0\xFF\xFF", 6), kErrMFile},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    WriteRaw(cut.bytes);
    CMFile file;
    file.GetFile(path_, kMFileReadOnly);
    CSortEntry text_entry;
    text_entry.SetKeyStr("");
    EXPECT_EQ(Thrown([&] { file.ReadEntry(text_entry); }).GetNumber(), cut.error);
  }
  CItemsRow row{CItemsDef()};
  WriteRaw(std::string("\x07\0\0\0\x08\0", 6));
  CMFile file;
  file.GetFile(path_, kMFileReadOnly);
  // The whole row reads with false. The two bytes left over form a cut row and raise kErrMFile.
  EXPECT_FALSE(file.ReadItemRow(row));
  EXPECT_EQ(Thrown([&] { file.ReadItemRow(row); }).GetNumber(), kErrMFile);
}

TEST_F(MFileTest, TextsLongerThanTheCountCanHoldAreRefused) {
  CMFile file;
  file.GetFile(path_, kMFileCreate);
  CValue longest;
  longest.SetStr(std::string(32767, 'a').c_str());
  // 32767 is the largest count an int16 holds.
  file.WriteValue(longest);
  CValue too_long;
  too_long.SetStrW(std::u16string(32768, u'a').c_str());
  const CException error = Thrown([&] { file.WriteValue(too_long); });
  EXPECT_EQ(Text(error),
            u"Text of 65536 bytes is too long for a stored field (Module:MFile,Method:WriteValue)\r\n");
  file.CloseFile();
  // The refused value wrote nothing, not even its count.
  EXPECT_EQ(Size(), 2u + 32767u);
}

// Texts with an int16 length: the empty text and the longest round trip; a
// longer text raises instead of wrapping; a length past the end raises.
TEST_F(MFileTest, LengthPrefixedStringsRoundTripAndRefuseWhatDoesNotFit) {
  CMFile file;
  file.GetFile(path_, kMFileCreate);
  file.WriteStr(CStr(""));
  file.WriteStr(CStr(std::string(32767, 'a').c_str()));
  file.WriteStr(CWStr(u""));
  file.WriteStr(CWStr(u"W\u00e9rter"));
  // Refused texts leave the file untouched. That is why the size totals 2+0, 2+32767, 2+0, and
  // 2+12 for the six UTF-16 units of "Wérter".
  EXPECT_EQ(Thrown([&] { file.WriteStr(CStr(std::string(32768, 'a').c_str())); }).GetNumber(), 1);
  EXPECT_EQ(Thrown([&] { file.WriteStr(CWStr(std::u16string(32768, u'a').c_str())); })
                .GetNumber(),
            1);
  file.CloseFile();
  EXPECT_EQ(Size(), 2u + 2u + 32767u + 2u + 2u + 12u);

  file.GetFile(path_, kMFileReadOnly);
  // ReadStr replaces the old contents, including with the empty text.
  CStr narrow("old text");
  file.ReadStr(narrow);
  EXPECT_STREQ(narrow.Text(), "");
  file.ReadStr(narrow);
  EXPECT_EQ(std::string(narrow.Text()), std::string(32767, 'a'));
  CWStr wide(u"old");
  file.ReadStr(wide);
  EXPECT_EQ(std::u16string(wide.Text()), u"");
  file.ReadStr(wide);
  EXPECT_EQ(std::u16string(wide.Text()), u"W\u00e9rter");
  EXPECT_EQ(Text(Thrown([&] { file.ReadStr(narrow); })),
            u"General Error (Module:MFile,Method:ReadStr)\r\n");
  file.CloseFile();

  // The literal is split because "\x00abc" would read a, b and c as more hex digits.
  WriteRaw(std::string("\x05\x00" "abc", 5));
  file.GetFile(path_, kMFileReadOnly);
  EXPECT_EQ(Text(Thrown([&] { file.ReadStr(narrow); })),
            u"General Error (Module:MFile,Method:ReadStr)\r\n");
}

TEST_F(MFileTest, OpeningErrorsNameThePath) {
  CMFile file;
  // Mode 0 fails inside OpenFile. A missing file opened read-only fails in GetFile, and the object
  // stays closed afterwards.
  const CException bad_mode = Thrown([&] { file.GetFile(path_, 0); });
  EXPECT_EQ(Text(bad_mode), u"Error opening file " + WidenAnsi(path_) +
                                u" (Module:MFile,Method:OpenFile)\r\n");
  const CException missing = Thrown([&] { file.GetFile(folder_ + "none", kMFileReadOnly); });
  EXPECT_EQ(Text(missing), u"Error opening file " + WidenAnsi(folder_ + "none") +
                               u" (Module:MFile,Method:GetFile)\r\n");
  EXPECT_FALSE(file.IsOpen());

  file.GetFile(path_, kMFileCreate);
  CMFile second;
  // While one object holds the file open, opening it through a second object raises kErrGeneral.
  EXPECT_EQ(Thrown([&] { second.GetFile(path_, kMFileOpenAlways); }).GetNumber(), kErrGeneral);
}

TEST_F(MFileTest, MovetoHandsTheFileOverWhereItStands) {
  CMFile writer;
  writer.GetFile(path_, kMFileCreate, kMFileDeleteOnClose);
  for (int32_t n = 0; n < 4; ++n) writer.WriteInt(n);
  writer.Rewind();
  int32_t first = 0;
  // After Rewind, ReadInt sees the value just written, even while it is still buffered.
  writer.ReadInt(first);
  EXPECT_EQ(first, 0);
  writer.Seek(8);

  CMFile reader;
  // The reader continues at offset 8, where the writer stood, so it reads the third int. The
  // delete-on-close setting goes with the file: the file exists until the reader closes.
  writer.moveto(reader);
  EXPECT_FALSE(writer.IsOpen());
  int32_t third = 0;
  reader.ReadInt(third);
  EXPECT_EQ(third, 2);
  EXPECT_TRUE(std::filesystem::exists(path_));
  reader.CloseFile();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(MFileTest, ReadAtReadsStraightAndRewinds) {
  CMFile file;
  file.GetFile(path_, kMFileCreate);
  const int32_t values[] = {10, 20, 30};
  file.WriteInt(3);
  // The direct block lands at offset 4, after the buffered int.
  EXPECT_EQ(file.WriteDirect(values, sizeof values), 12);
  int32_t read[3] = {};
  EXPECT_EQ(file.ReadAt(read, sizeof read, 4), 12);
  EXPECT_EQ(read[2], 30);
  int32_t count = 0;
  // ReadAt leaves the position at the start, so this reads the leading 3.
  file.ReadInt(count);
  EXPECT_EQ(count, 3);
  // At offset 8 only 8 of the 16 file bytes remain. ReadAt returns that short count instead of
  // raising.
  EXPECT_EQ(file.ReadAt(read, sizeof read, 8), 8);
}

}  // namespace

namespace {

// A full disk names the file and the system's reason, whether the buffer
// fills, a large write goes straight through or a block is written direct.
TEST(MFileFullDiskTest, WriteFailureNamesFileAndReason) {
  // The test skips where the system has no always-full device.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Road {
    int64_t size;
    bool direct;
  };
  // The three writes are 100 bytes through the buffer, 20000 bytes (larger than the 5000-byte
  // buffer) straight through, and 100 bytes direct. With 200 rounds, the buffered write fills the
  // buffer several times.
  for (const Road road : {Road{100, false}, Road{20000, false}, Road{100, true}}) {
    CMFile file;
    file.GetFile("/dev/full", kMFileOpenAlways);
    const std::vector<char> bytes(static_cast<size_t>(road.size), 'x');
    const std::string text = WideToUtf8(Text(Thrown([&] {
      for (int round = 0; round < 200; ++round) {
        if (road.direct) {
          file.WriteDirect(bytes.data(), road.size);
        } else {
          file.mwrite(bytes.data(), road.size);
        }
      }
      // CloseFile is inside the thrown block, so a failure that shows only on the final flush is
      // still caught.
      file.CloseFile();
    })));
    EXPECT_NE(text.find("Could not write /dev/full: No space left on device"), std::string::npos)
        << text;
  }
}

}  // namespace
