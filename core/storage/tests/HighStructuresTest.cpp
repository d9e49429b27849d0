/*
 * Tests how the two block-0 headers, the findex header and the order header, are written to and
 * read from a block file. The checks cover byte-exact format-507 goldens, reading of older 505 and
 * 506 headers, refusal below 505, the encrypted connection string, trace output, and the errors
 * raised for damaged or oversized blocks. Goldens are hex text that FromHex turns into bytes and
 * WriteHex pads with zeros to a full block. They are compared through ToHex, so a failure shows
 * the differing bytes. Each HeaderTest runs in a throw-away installation folder, which also holds
 * the trace files that TraceMessages reads back. Describe flattens every stored field in file
 * order, so one string comparison checks a whole round trip.
 */
#include "core/storage/HighStructures.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/Trace.h"
#include "core/tests/support/BlockFiles.h"
#include "core/tests/support/InstallFolder.h"
#include "errors/ErrorNumbers.h"

namespace {

using nvx_test::CatchThrown;
using nvx_test::FromHex;
using nvx_test::ToHex;

// Every header file written in these tests must come out exactly this long, and WriteHex pads
// goldens to it.
constexpr size_t kB = 4096;

// Block 0 of a small 507 findex: name N, table T, key ID, one column C of
// weight 1, separator " ", with weight, 8 blocks, built 2003-1-5 8:4:9, no
// connection identity recorded.
const char kFindex507[] =
    "b9 00 00 00  00 00 00 00  08 00 00 00  fb 01 00 00  04 00 35 2e 30 37"
    " 01 00 00 00  02 00 00 00  01 00 4e  01 00 54  00 00 00 00  00 00  02 00 49 44"
    " 01 00 00 00  01 00 43  00 00 00 00  01 00 00 00  00 00 00 00"
    " 01 00 20 00  01 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
    " 00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00  00 00"
    " d3 07 01 00 05 00 08 00 04 00 09 00 00 00 00 00"
    " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    " 00 00 00 00  00 00  00 00 00 00  00 00  00 00 00 00  00 00"
    " 00 00 00 00  00 00 00 00  01 00 00 00"
    " 0a 00 44 45 46 49 4e 45 44 2d 4f 4e  00 00";
// The byte length of kFindex507 once converted. Golden comparisons cover only these bytes, and the
// rest of the block must be zero.
constexpr size_t kFindex507Size = 185;

// The same header as written before connection identities were: the last
// field ends it (171 bytes).
std::string FindexWithoutIdentity() {
  std::string hex = kFindex507;
  // Replacing the first byte rewrites the used-length word to match the shorter header.
  hex.replace(0, 2, "ab");
  // Cutting at the start of the identity field drops it and everything after it.
  return hex.substr(0, hex.find(" 0a 00 44 45"));
}

// The same header as format 505 or 506 (version number vv): no key-column
// pairs, and Extra3 = 7.
std::string OldFindex(const char* version_byte) {
  // version_byte becomes the low byte of the format number. Apart from it, this text differs from
  // kFindex507 in the used length, in having no key-column pairs and no identity, and in the final
  // Extra3 word.
  return std::string("99 00 00 00  00 00 00 00  08 00 00 00 ") + version_byte +
         " 01 00 00  04 00 35 2e 30 37"
         " 01 00 00 00  02 00 00 00  01 00 4e  01 00 54  00 00 00 00  00 00  02 00 49 44"
         " 01 00 00 00  01 00 43  00 00 00 00  01 00 00 00  00 00 00 00"
         " 01 00 20 00  01 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"
         " 00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00  00 00"
         " d3 07 01 00 05 00 08 00 04 00 09 00 00 00 00 00"
         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 00 00 00 00  00 00 00 00  07 00 00 00";
}

void FillSmallFindex(CIndexHeader& header) {
  // Sets exactly the fields the kFindex507 golden was written from; every other field keeps its
  // default.
  header.BlockNum = 8;
  header.IntVersion = 507;
  header.Version = "5.07";
  header.FindexDataType = 1;
  header.IndexType = 2;
  header.IndexName = "N";
  header.TableName = "T";
  header.KeyName = "ID";
  header.Columns.Add(CNameEntry("C", 0, 1, 0));
  header.Separators = u" ";
  header.SupportWeight = 1;
  header.BuildTime = CTimestamp{2003, 1, 5, 8, 4, 9, 0};
}

std::string Stamp(const CTimestamp& t) {
  // Prints all seven parts including the fraction, so a lost fraction shows up in Describe.
  std::ostringstream out;
  out << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':'
      << t.second << '.' << t.fraction;
  return out.str();
}

std::string Columns(const CSafeArray& columns) {
  // Each entry is printed as [text value1 value2 value3], which keeps column order and every value
  // visible.
  std::ostringstream out;
  CNameEntry entry;
  for (int column_idx = 0; column_idx < columns.GetCount(); ++column_idx) {
    columns.GetAt(column_idx, entry);
    out << '[' << entry.text << ' ' << entry.value1 << ' ' << entry.value2 << ' '
        << entry.value3 << ']';
  }
  return out.str();
}

// Every stored field in file order, so that one comparison shows a difference.
std::string Describe(const CIndexHeader& h) {
  std::ostringstream out;
  out << h.Reserved0 << '|' << h.BlockNum << '|' << h.IntVersion << '|' << h.Version << '|'
      << h.FindexDataType << '|' << h.IndexType << '|' << h.IndexName << '|' << h.TableName
      << '|' << h.UseSQLAsTable << '|' << h.SQL << '|' << h.KeyName << '|' << Columns(h.Columns)
      << '|' << WideToAnsi(h.Separators) << '|' << h.SupportWeight << '|' << h.SupportPhrases
      << '|' << h.SupportStemming << '|' << h.Reserved1 << '|' << h.SortMax << '|' << h.Count
      << '|' << h.KeyCount << '|' << h.DistinctWords << '|' << h.HasConnectionString << '|'
      << h.DBConnectionString << '|' << h.DBDisplayName << '|' << Stamp(h.BuildTime) << '|'
      << Stamp(h.LastUpdateTime) << '|' << h.UseUpdateKey << '|' << h.UpdateKeyName << '|'
      << h.UseCreateKey << '|' << h.CreateKeyName << '|' << h.ReservedFlag << '|'
      << h.ReservedText << '|' << h.Extra1 << '|' << h.Extra2 << '|' << h.Extra3 << '|'
      << h.defined_on_;
  return out.str();
}

std::string Describe(const COrderInfo& h) {
  std::ostringstream out;
  out << h.IntVersion << '|' << h.Version << '|' << h.OrderType << '|' << h.OrderName << '|'
      << h.TableName << '|' << h.UseSQLAsTable << '|' << h.SQL << '|' << Columns(h.Columns)
      << '|' << h.KeyName << '|' << h.RowCount << '|' << h.KeyMax << '|'
      << WideToAnsi(h.IgnoreChars) << '|' << h.IgnoreCase << '|' << h.HasConnectionString
      << '|' << h.DBConnectionString << '|' << h.DBDisplayName << '|' << Stamp(h.BuildTime)
      << '|' << Stamp(h.LastUpdateTime) << '|' << h.ReservedFlag1 << '|' << h.ReservedText1
      << '|' << h.ReservedFlag2 << '|' << h.ReservedText2 << '|' << h.defined_on_;
  return out.str();
}

bool Contains(const std::vector<uint8_t>& bytes, const std::string& text) {
  // Searches the raw file bytes for plain text, which is used to prove a secret was not stored
  // unencrypted.
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Headers in a throw-away installation: the key of stored connection
// strings lives in its home folder.
class HeaderTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return install_.Root() + "/" + name; }
  std::vector<uint8_t> Bytes(const std::string& name) const {
    const std::string text = nvx_test::InstallFolder::ReadFile(Path(name));
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  void WriteHex(const std::string& name, const std::string& hex, size_t pad_to = kB) const {
    // Short goldens are zero-padded up to pad_to; a longer input is written whole and never cut.
    std::vector<uint8_t> bytes = FromHex(hex);
    if (bytes.size() < pad_to) bytes.resize(pad_to, 0);
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  template <class Header>
  void Write(const std::string& name, Header& header, int mode = 1) {
    // Mode 1 is used for new files and mode 2 for rewriting files that already exist; Read always
    // opens with mode 3.
    CBFile file;
    file.OpenFile(Path(name), mode, 64);
    header.WriteInfo(file);
  }
  template <class Header>
  void Read(const std::string& name, Header& header) {
    CBFile file;
    file.OpenFile(Path(name), 3, 64);
    header.ReadInfo(file);
  }
  // The lines of a library word's trace file, each without its timestamp
  // (date and time) and ended by "\n".
  std::string TraceMessages(const std::string& word) const {
    std::istringstream lines(nvx_test::InstallFolder::ReadFile(install_.TraceFile(word)));
    std::string messages;
    for (std::string line; std::getline(lines, line);) {
      // Trace files may end their lines with CRLF; the carriage return is dropped so that expected
      // texts use "\n" alone.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t time = line.find(' ');
      // The timestamp is taken as the first two space-separated words. A line with fewer than two
      // spaces is kept whole.
      const size_t place = time == std::string::npos ? time : line.find(' ', time + 1);
      messages += (place == std::string::npos ? line : line.substr(place + 1)) + "\n";
    }
    return messages;
  }

  nvx_test::InstallFolder install_;
};

TEST_F(HeaderTest, FindexHeaderOf507MatchesTheGolden) {
  CIndexHeader header;
  FillSmallFindex(header);
  Write("n.sdx", header);
  const std::vector<uint8_t> bytes = Bytes("n.sdx");
  ASSERT_EQ(bytes.size(), kB);
  // Only the golden's length is compared byte for byte, and the next assertion requires all bytes
  // after it to be zero.
  EXPECT_EQ(ToHex(bytes.data(), kFindex507Size), ToHex(FromHex(kFindex507)));
  EXPECT_TRUE(std::all_of(bytes.begin() + kFindex507Size, bytes.end(),
                          [](uint8_t b) { return b == 0; }));

  CIndexHeader back;
  Read("n.sdx", back);
  // Reading back must restore every field that was written.
  EXPECT_EQ(Describe(back), Describe(header));
}

TEST_F(HeaderTest, OlderFormatsReadWithoutThePairsAndRewriteAs507) {
  // f9 and fa are the low bytes of formats 505 and 506, as the next assertions confirm.
  for (const char* version_byte : {"f9", "fa"}) {
    SCOPED_TRACE(version_byte);
    WriteHex("old.sdx", OldFindex(version_byte));
    CIndexHeader header;
    header.UpdateKeyName = "stale";
    Read("old.sdx", header);
    EXPECT_EQ(header.IntVersion, version_byte == std::string("f9") ? 505 : 506);
    EXPECT_EQ(header.IndexName, "N");
    EXPECT_EQ(header.UseUpdateKey, 0);
    // A field these formats do not store keeps the value the header held before reading, which is
    // why UpdateKeyName is set first.
    EXPECT_EQ(header.UpdateKeyName, "stale");  // not in the file: left as it was
    EXPECT_EQ(header.Extra3, 7);

    // These are the values the 507 golden holds. Rewriting in mode 2 over the old file must then
    // give that golden exactly, which shows that a read old header can be saved as 507.
    header.IntVersion = 507;
    header.UpdateKeyName.clear();
    header.Extra3 = 1;
    Write("old.sdx", header, 2);
    EXPECT_EQ(ToHex(Bytes("old.sdx").data(), kFindex507Size), ToHex(FromHex(kFindex507)));
  }
}

TEST_F(HeaderTest, VersionBelow505IsRefusedBeforeTheFollowingFields) {
  WriteHex("v504.sdx",
           "1e 00 00 00  00 00 00 00  08 00 00 00  f8 01 00 00  04 00 35 2e 30 34"
           " 01 00 00 00  02 00 00 00");
  CIndexHeader header;
  header.FindexDataType = 9;
  // The refusal comes after the format number and before FindexDataType is read, so the 9 set
  // beforehand survives. The message names both the supported version and the version found.
  const nvx_test::Thrown thrown = CatchThrown([&] { Read("v504.sdx", header); });
  EXPECT_EQ(thrown.text,
            "Unsupported index version. Norvex v5.07 does not support indexes build with "
            "Norvex v5.04 (Module:HighStructures,Method:ReadHeader)\r\n");
  EXPECT_EQ(header.FindexDataType, 9);

  // An order block starts directly with the format number, without the two lead words of a findex
  // block.
  WriteHex("v504.sri", "0e 00 00 00  f8 01 00 00  04 00 35 2e 30 34");
  COrderInfo order;
  EXPECT_EQ(CatchThrown([&] { Read("v504.sri", order); }).text,
            "Unsupported order version. Norvex v5.07 does not support orders build with "
            "Norvex v5.04 (Module:HighStructures,Method:ReadHeader)\r\n");
}

TEST_F(HeaderTest, EveryFieldRoundTrips) {
  // Every field gets a non-default value, including a column name with a non-ASCII byte and a
  // separator outside the one-byte range.
  CIndexHeader header;
  FillSmallFindex(header);
  header.Reserved0 = -1;
  header.UseSQLAsTable = 1;
  header.SQL = "SELECT ID, C FROM T";
  header.Columns.Add(CNameEntry("D\xE9", 0, 3, 0));
  header.Separators = u" ,.\u20ac";
  header.SupportPhrases = 1;
  header.SupportStemming = 1;
  header.Reserved1 = 11;
  header.SortMax = 12;
  header.Count = 13;
  header.KeyCount = 14;
  header.DistinctWords = 15;
  header.DBDisplayName = "Shop";
  header.LastUpdateTime = CTimestamp{2024, 12, 31, 23, 59, 58, 0};
  header.UseUpdateKey = 1;
  header.UpdateKeyName = "UPD";
  header.UseCreateKey = 1;
  header.CreateKeyName = "CRE";
  header.ReservedFlag = 16;
  header.ReservedText = "R";
  header.Extra1 = 17;
  header.Extra2 = 18;
  header.Extra3 = 19;
  header.defined_on_ = "DSN=SHOP;UID=ann";
  Write("all.sdx", header);
  CIndexHeader back;
  Read("all.sdx", back);
  EXPECT_EQ(Describe(back), Describe(header));
  std::string columns;
  // GetColumnList joins the column names with commas.
  back.GetColumnList(columns);
  EXPECT_EQ(columns, "C,D\xE9");

  COrderInfo order;
  order.IntVersion = 507;
  order.Version = "5.07";
  order.OrderType = 4;
  order.OrderName = "BYNAME";
  order.TableName = "PEOPLE";
  order.UseSQLAsTable = 1;
  order.SQL = "SELECT * FROM PEOPLE";
  order.Columns.Add(CNameEntry("A", 0, 1, 0));
  order.Columns.Add(CNameEntry("B", 1, 2, 3));
  order.KeyName = "ID";
  order.RowCount = 3;
  order.KeyMax = 99;
  order.IgnoreChars = u"-'";
  order.IgnoreCase = 0;
  order.DBDisplayName = "Shop";
  order.BuildTime = CTimestamp{2003, 1, 5, 8, 4, 9, 0};
  order.ReservedFlag1 = 1;
  order.ReservedText1 = "CHANGED";
  order.ReservedFlag2 = 1;
  order.ReservedText2 = "CREATED";
  order.defined_on_ = "DRIVER=SQLITE3;DATABASE=/data/shop.db";
  Write("all.sri", order);
  COrderInfo order_back;
  Read("all.sri", order_back);
  EXPECT_EQ(Describe(order_back), Describe(order));
  // The list replaces the string's earlier content rather than appending to it.
  order_back.GetColumnList(columns);
  EXPECT_EQ(columns, "A,B");
}

TEST_F(HeaderTest, ConnectionStringIsEncryptedAndNeverTraced) {
  // Tracing is switched on for both writing and reading.
  SetGlobalTraceFlags(1, 1, 0);
  CIndexHeader header;
  FillSmallFindex(header);
  header.HasConnectionString = 1;
  header.DBConnectionString = "DSN=shop;UID=clerk;PWD=secret99;";
  Write("c.sdx", header);
  CIndexHeader back;
  Read("c.sdx", back);
  // The trace flags are global, so they are reset straight after the calls under test.
  SetGlobalTraceFlags(0, 0, 0);

  EXPECT_EQ(back.DBConnectionString, header.DBConnectionString);
  EXPECT_EQ(back.HasConnectionString, 1);
  const std::vector<uint8_t> bytes = Bytes("c.sdx");
  // The stored block must not hold any part of the connection string in plain text.
  EXPECT_FALSE(Contains(bytes, "secret99"));
  EXPECT_FALSE(Contains(bytes, "DSN=shop"));
  const std::string trace = nvx_test::InstallFolder::ReadFile(install_.TraceFile("SALIB"));
  EXPECT_NE(trace.find("Index Info: Version: 5.07"), std::string::npos);
  // The trace shows the connection string up to the password key, and the password itself never
  // appears.
  EXPECT_NE(trace.find("DSN=shop;UID=clerk;PWD="), std::string::npos);
  EXPECT_EQ(trace.find("secret99"), std::string::npos);
}

// Both headers: a connection string that cannot be decrypted reads as none,
// and the error trace line names the header's own class.
TEST_F(HeaderTest, UndecryptableConnectionReadsAsNone) {
  CIndexHeader header;
  FillSmallFindex(header);
  header.HasConnectionString = 1;
  header.DBConnectionString = "DSN=shop;";
  COrderInfo order;
  order.IntVersion = 507;
  order.OrderName = "O";
  order.HasConnectionString = 1;
  order.DBConnectionString = "DSN=shop;";
  Write("u.sdx", header);
  Write("u.sri", order);
  for (const char* name : {"u.sdx", "u.sri"}) {
    std::vector<uint8_t> bytes = Bytes(name);
    // The encrypted strings are found by this prefix. Changing the byte four places past it,
    // between A and B, makes decryption fail while the rest of block 0 still parses.
    const std::string marker = "NVX1:";
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    at[marker.size() + 4] = at[marker.size() + 4] == 'A' ? 'B' : 'A';
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(kB));
  }

  SetGlobalTraceFlags(1, 0, 0);
  CIndexHeader back;
  Read("u.sdx", back);
  COrderInfo order_back;
  Read("u.sri", order_back);
  SetGlobalTraceFlags(0, 0, 0);
  EXPECT_EQ(back.DBConnectionString, "");
  EXPECT_EQ(back.HasConnectionString, 0);
  EXPECT_EQ(back.IndexName, "N");
  EXPECT_EQ(order_back.DBConnectionString, "");
  EXPECT_EQ(order_back.HasConnectionString, 0);
  EXPECT_EQ(order_back.OrderName, "O");
  // Only these two lines reach the error trace, one for each header class, and the other fields
  // still read normally.
  EXPECT_EQ(TraceMessages("ZIRORUDE_ERROR"),
            "CIndexHeader.ReadInfo - The stored connection string cannot be decrypted; ignored\n"
            "COrderInfo.ReadInfo - The stored connection string cannot be decrypted; ignored\n");
}

TEST_F(HeaderTest, EmptyDefinitionsRoundTrip) {
  CIndexHeader header;
  // Only the format is set; every other field keeps its default.
  header.IntVersion = 507;
  Write("e.sdx", header);
  CIndexHeader back;
  // These stale values show that a read clears the connection string and GetColumnList empties the
  // list instead of keeping old text.
  back.DBConnectionString = "stale";
  Read("e.sdx", back);
  std::string columns = "stale";
  back.GetColumnList(columns);
  EXPECT_EQ(columns, "");
  EXPECT_EQ(back.DBConnectionString, "");
  // An empty header still reads Extra3 back as 1.
  EXPECT_EQ(back.Extra3, 1);
  EXPECT_EQ(back.Columns.GetCount(), 0);
}

TEST_F(HeaderTest, DefinitionTooLongForBlock0IsError29AndChangesNothing) {
  CIndexHeader header;
  FillSmallFindex(header);
  Write("big.sdx", header);
  const std::vector<uint8_t> before = Bytes("big.sdx");

  // 5000 bytes of SQL cannot fit in a 4096-byte block 0.
  header.SQL = std::string(5000, 'S');
  CBFile file;
  file.OpenFile(Path("big.sdx"), 2, 64);
  const nvx_test::Thrown thrown = CatchThrown([&] { header.WriteInfo(file); });
  file.CloseFile();
  // The error number comes with a second line explaining how to shorten the definition.
  EXPECT_EQ(thrown.number, kErrFindexTooLarge);
  EXPECT_EQ(thrown.text,
            "Fatal error, findex too large to fit in block size (Module:HighStructures, "
            "Method:CIndexHeader::WriteInfo)\r\nIts definition (the SELECT, the columns, the "
            "connection and the names) does not fit into the header block of its file. Shorten "
            "the SELECT (a view in the database keeps it short) or list fewer columns "
            "(Module:HighStructures,Method:CIndexHeader::WriteInfo)\r\n");
  // The file is byte-for-byte unchanged, so nothing is written when the size check fails.
  EXPECT_EQ(Bytes("big.sdx"), before);

  COrderInfo order;
  // An order header overflows through its column names alone: two 3000-character names.
  order.Columns.Add(CNameEntry(std::string(3000, 'A')));
  order.Columns.Add(CNameEntry(std::string(3000, 'B')));
  EXPECT_EQ(CatchThrown([&] { Write("big.sri", order); }).number, kErrFindexTooLarge);
}

TEST_F(HeaderTest, RewriteKeepsLongerUsedLengthAndClearsTheLink) {
  CIndexHeader header;
  FillSmallFindex(header);
  // The first write carries 200 bytes of SQL. A second block is then added and linked from block
  // 0.
  header.SQL = std::string(200, 'S');
  {
    CBFile file;
    file.OpenFile(Path("r.sdx"), 1, 64);
    header.WriteInfo(file);
    CBlock empty(64);
    file.AddBlock(empty);
    file.SetLink(0, 1);
  }
  header.SQL.clear();
  // Rewriting with empty SQL in mode 2 over the longer header.
  Write("r.sdx", header, 2);
  const std::vector<uint8_t> bytes = Bytes("r.sdx");
  // 185 + 200 bytes of the longer text: 0x181.
  EXPECT_EQ(ToHex(bytes.data(), 4), "81 01 00 00");
  CIndexHeader back;
  Read("r.sdx", back);
  EXPECT_EQ(back.SQL, "");
}

// A header written before identities were recorded reads with none, also
// when bytes of a longer header written before stand behind its last
// field; once rewritten, it carries the identity it is given.
TEST_F(HeaderTest, HeaderWithoutIdentityReadsAsNone) {
  WriteHex("before.sdx", FindexWithoutIdentity());
  CIndexHeader header;
  header.defined_on_ = "stale";
  Read("before.sdx", header);
  EXPECT_EQ(header.IndexName, "N");
  EXPECT_EQ(header.defined_on_, "");

  std::vector<uint8_t> behind = FromHex(FindexWithoutIdentity());
  behind[0] = 0xc0;  // the used length of a longer header before it
  // The file is filled with 'x' up to the claimed length, so stray bytes stand behind the last
  // field. They must not be read as an identity.
  behind.resize(0xc0, 'x');
  behind.resize(kB, 0);
  std::ofstream(Path("behind.sdx"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(behind.data()), static_cast<std::streamsize>(kB));
  Read("behind.sdx", header);
  EXPECT_EQ(header.defined_on_, "");

  header.defined_on_ = "DSN=SHOP";
  // Once rewritten in mode 2, the header stores the identity and reads it back.
  Write("behind.sdx", header, 2);
  CIndexHeader back;
  Read("behind.sdx", back);
  EXPECT_EQ(back.defined_on_, "DSN=SHOP");
}

// Every stored field of each header, each with a value of its own, so that
// a field written in another place, or lost, changes the bytes. The
// connection string is left out of the goldens: its encryption is random.
CIndexHeader FullFindex() {
  CIndexHeader h;
  h.Reserved0 = 101;
  h.BlockNum = 102;
  h.IntVersion = 507;
  h.Version = "5.07";
  h.FindexDataType = 103;
  h.IndexType = 104;
  h.IndexName = "INAME";
  h.TableName = "ITABLE";
  h.UseSQLAsTable = 105;
  h.SQL = "SELECT ISQL";
  h.KeyName = "IKEY";
  h.Columns.Add(CNameEntry("C1", 0, 1, 0));
  h.Columns.Add(CNameEntry("C2", 5, 6, 7));
  h.Separators = u" ,";
  h.SupportWeight = 1;
  h.SupportPhrases = 0;
  h.SupportStemming = 106;
  h.Reserved1 = 107;
  h.SortMax = 108;
  h.Count = 109;
  h.KeyCount = 110;
  h.DistinctWords = 111;
  h.HasConnectionString = 112;
  h.DBDisplayName = "IDISPLAY";
  h.BuildTime = CTimestamp{2001, 2, 3, 4, 5, 6, 7};
  h.LastUpdateTime = CTimestamp{2011, 12, 13, 14, 15, 16, 17};
  h.UseUpdateKey = 113;
  h.UpdateKeyName = "IUPD";
  h.UseCreateKey = 114;
  h.CreateKeyName = "ICRE";
  h.ReservedFlag = 115;
  h.ReservedText = "IRES";
  h.Extra1 = 116;
  h.Extra2 = 117;
  h.Extra3 = 118;
  h.defined_on_ = "DSN=I";
  return h;
}

COrderInfo FullOrder() {
  // Sets every stored order field to a distinct value; the connection string stays empty for the
  // same reason as in FullFindex.
  COrderInfo h;
  h.IntVersion = 507;
  h.Version = "5.07";
  h.OrderType = 201;
  h.OrderName = "ONAME";
  h.TableName = "OTABLE";
  h.UseSQLAsTable = 202;
  h.SQL = "SELECT OSQL";
  h.Columns.Add(CNameEntry("A", 0, 1, 0));
  h.Columns.Add(CNameEntry("B", 1, 2, 3));
  h.KeyName = "OKEY";
  h.RowCount = 203;
  h.KeyMax = 204;
  h.IgnoreChars = u"-'";
  h.IgnoreCase = 205;
  h.HasConnectionString = 206;
  h.DBDisplayName = "ODISPLAY";
  h.BuildTime = CTimestamp{2002, 3, 4, 5, 6, 7, 8};
  h.LastUpdateTime = CTimestamp{2012, 11, 10, 9, 8, 7, 6};
  h.ReservedFlag1 = 207;
  h.ReservedText1 = "OUPD";
  h.ReservedFlag2 = 208;
  h.ReservedText2 = "OCRE";
  h.defined_on_ = "DSN=O";
  return h;
}

// Block 0 of FullFindex and FullOrder, in pieces around the format number,
// the key-column pairs and the identity (which 505 and 506 headers lack).
const char kFullFindexLead[] = "65 00 00 00  66 00 00 00";
// The fields between the format number and the key-column pairs; format 505, 506 and 507 findex
// headers all hold them.
const char kFullFindexHead[] =
    "04 00 35 2e 30 37  67 00 00 00  68 00 00 00  05 00 49 4e 41 4d 45"
    "  06 00 49 54 41 42 4c 45  69 00 00 00  0b 00 53 45 4c 45 43 54 20 49 53 51 4c"
    "  04 00 49 4b 45 59  02 00 00 00  02 00 43 31 00 00 00 00 01 00 00 00 00 00 00 00"
    "  02 00 43 32 05 00 00 00 06 00 00 00 07 00 00 00  02 00 20 00 2c 00"
    "  01 00 00 00  00 00 00 00  6a 00 00 00  6b 00 00 00  6c 00 00 00  6d 00 00 00"
    "  6e 00 00 00  6f 00 00 00  70 00 00 00  00 00  08 00 49 44 49 53 50 4c 41 59"
    "  d1 07 02 00 03 00 04 00 05 00 06 00 07 00 00 00"
    "  db 07 0c 00 0d 00 0e 00 0f 00 10 00 11 00 00 00";
// The key-column pairs, which only 507 findex headers carry.
const char kFullFindexPairs[] =
    "71 00 00 00  04 00 49 55 50 44  72 00 00 00  04 00 49 43 52 45"
    "  73 00 00 00  04 00 49 52 45 53";
// The three extra words, present in every format.
const char kFullFindexExtras[] = "74 00 00 00  75 00 00 00  76 00 00 00";
// The identity field, written last and only by 507.
const char kFullFindexIdentity[] = "0a 00 44 45 46 49 4e 45 44 2d 4f 4e  05 00 44 53 4e 3d 49";

// The order fields between the format number and the pairs; old and new formats share them.
const char kFullOrderHead[] =
    "04 00 35 2e 30 37  c9 00 00 00  05 00 4f 4e 41 4d 45  06 00 4f 54 41 42 4c 45"
    "  ca 00 00 00  0b 00 53 45 4c 45 43 54 20 4f 53 51 4c"
    "  02 00 00 00  01 00 41 00 00 00 00 01 00 00 00 00 00 00 00"
    "  01 00 42 01 00 00 00 02 00 00 00 03 00 00 00  04 00 4f 4b 45 59"
    "  cb 00 00 00  cc 00 00 00  02 00 2d 00 27 00  cd 00 00 00  ce 00 00 00  00 00"
    "  08 00 4f 44 49 53 50 4c 41 59  d2 07 03 00 04 00 05 00 06 00 07 00 08 00 00 00"
    "  dc 07 0b 00 0a 00 09 00 08 00 07 00 06 00 00 00";
// The order header's key-column pairs, which only 507 carries.
const char kFullOrderPairs[] = "cf 00 00 00  04 00 4f 55 50 44  d0 00 00 00  04 00 4f 43 52 45";
const char kFullOrderIdentity[] = "0a 00 44 45 46 49 4e 45 44 2d 4f 4e  05 00 44 53 4e 3d 4f";

// An int32 as hex.
std::string IntHex(int32_t value) {
  // Splits the value into four bytes, lowest first, the byte order every golden uses.
  const uint32_t bits = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  return ToHex(bytes, 4);
}

// Block 0 as hex: the block header (used length, link 0), then the pieces.
std::string Block0(std::initializer_list<std::string> pieces) {
  std::string fields;
  for (const std::string& piece : pieces) fields += " " + piece;
  // The used length counts its own four bytes plus all the pieces; pieces totalling 100 bytes, for
  // example, give a used length of 104.
  return IntHex(static_cast<int32_t>(4 + FromHex(fields).size())) + fields;
}

std::string FullFindex507() {
  // A findex block 0 has two lead words before the format number.
  return Block0({kFullFindexLead, IntHex(507), kFullFindexHead, kFullFindexPairs,
                 kFullFindexExtras, kFullFindexIdentity});
}

std::string FullOrder507() {
  // An order block 0 has no lead words, so the format number follows the used length directly.
  return Block0({IntHex(507), kFullOrderHead, kFullOrderPairs, kFullOrderIdentity});
}

// Both headers write every field in its place, and read each from there.
TEST_F(HeaderTest, EveryFieldOfBothHeadersStandsAtItsPlace) {
  // Checks both directions against the same bytes. Writing must produce the golden with zeros
  // behind it, and the golden written raw must read back into the same fields.
  const auto expect_golden = [&](const std::string& name, auto header, const std::string& hex) {
    SCOPED_TRACE(name);
    Write(name, header);
    const std::vector<uint8_t> bytes = Bytes(name);
    const std::vector<uint8_t> golden = FromHex(hex);
    ASSERT_EQ(bytes.size(), kB);
    EXPECT_EQ(ToHex(bytes.data(), golden.size()), ToHex(golden));
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(golden.size()),
                            bytes.end(), [](uint8_t b) { return b == 0; }));

    WriteHex(name, hex);
    // Gives a default-constructed header of the same kind to read into.
    decltype(header) back;
    Read(name, back);
    EXPECT_EQ(Describe(back), Describe(header));
  };
  expect_golden("full.sdx", FullFindex(), FullFindex507());
  expect_golden("full.sri", FullOrder(), FullOrder507());
}

// A 505 or 506 header of either kind reads without the key-column pairs
// (left as they were) and without an identity.
TEST_F(HeaderTest, OlderFormatsOfBothHeadersReadWithoutPairsOrIdentity) {
  for (const int32_t format : {505, 506}) {
    SCOPED_TRACE(format);
    // The old findex omits the pairs and the identity. The expected header is FullFindex with the
    // pair fields set to the stale values placed before reading, and with the identity cleared.
    WriteHex("old.sdx", Block0({kFullFindexLead, IntHex(format), kFullFindexHead,
                                kFullFindexExtras}));
    CIndexHeader findex;
    findex.UseUpdateKey = -1;
    findex.UpdateKeyName = "stale1";
    findex.UseCreateKey = -2;
    findex.CreateKeyName = "stale2";
    findex.ReservedFlag = -3;
    findex.ReservedText = "stale3";
    findex.defined_on_ = "stale";
    CIndexHeader findex_expected = FullFindex();
    findex_expected.IntVersion = format;
    findex_expected.UseUpdateKey = -1;
    findex_expected.UpdateKeyName = "stale1";
    findex_expected.UseCreateKey = -2;
    findex_expected.CreateKeyName = "stale2";
    findex_expected.ReservedFlag = -3;
    findex_expected.ReservedText = "stale3";
    findex_expected.defined_on_.clear();
    Read("old.sdx", findex);
    EXPECT_EQ(Describe(findex), Describe(findex_expected));

    // The old order block is the order head alone, with no pairs and no identity after it.
    WriteHex("old.sri", Block0({IntHex(format), kFullOrderHead}));
    COrderInfo order;
    order.ReservedFlag1 = -1;
    order.ReservedText1 = "stale1";
    order.ReservedFlag2 = -2;
    order.ReservedText2 = "stale2";
    order.defined_on_ = "stale";
    COrderInfo order_expected = FullOrder();
    order_expected.IntVersion = format;
    order_expected.ReservedFlag1 = -1;
    order_expected.ReservedText1 = "stale1";
    order_expected.ReservedFlag2 = -2;
    order_expected.ReservedText2 = "stale2";
    order_expected.defined_on_.clear();
    Read("old.sri", order);
    EXPECT_EQ(Describe(order), Describe(order_expected));
  }
}

// The trace lines of both headers at trace level 2, in each library's file,
// the connection string's password masked.
TEST_F(HeaderTest, BothHeadersTraceTheirLines) {
  CIndexHeader findex = FullFindex();
  findex.DBConnectionString = "DSN=shop;PWD=x;";
  COrderInfo order = FullOrder();
  order.DBConnectionString = "DSN=shop;PWD=y;";
  SetGlobalTraceFlags(1, 1, 0);
  Write("t.sdx", findex);
  Write("t.sri", order);
  CIndexHeader findex_back;
  Read("t.sdx", findex_back);
  COrderInfo order_back;
  Read("t.sri", order_back);
  SetGlobalTraceFlags(0, 0, 0);

  const std::string index_write = "(ZIRORUDE)CIndexHeader.WriteInfo - Writing index info\n";
  const std::string index_read = "(ZIRORUDE)CIndexHeader.ReadInfo - Index info read\n";
  // The separator text appears raw, so " ," is printed after the label's own space. The password
  // value is masked as ***.
  const std::string index_trace =
      "(ZIRORUDE)CIndexHeader.Trace - Index Info: Version: 5.07, IndexType: 104, "
      "FindexDataType: 103, SortMax: 108, Count: 109, KeyCount: 110, Separators:  ,, "
      "DistinctWords: 111, SupportWeight: 1, SupportPhrases: 0, KeyName: IKEY, TableName: "
      "ITABLE, IndexName INAME, SupportStemming: 106, DBConnectionString: DSN=shop;PWD=***;, "
      "SQL: SELECT ISQL, UseSQLAsTable: 105\n";
  const std::string order_write = "(ZIRORUDE)COrderInfo.WriteInfo - Writing order info\n";
  const std::string order_read = "(ZIRORUDE)COrderInfo.ReadInfo - Order info read\n";
  const std::string order_trace =
      "(ZIRORUDE)COrderInfo.Trace - Order info: Version: 5.07, OrderType: 201, RowCount: 203, "
      "KeyMax: 204, KeyName: OKEY, TableName: OTABLE, OrderName ONAME, IgnoreChars: -', "
      "IgnoreCase: 205, ColumnCount: 2, DBConnectionString: DSN=shop;PWD=***;, SQL: SELECT "
      "OSQL, UseSQLAsTable: 202\n";
  // SALIB receives every line in call order. DRLIB receives only the findex lines. ZOZED receives
  // everything except the findex write line.
  EXPECT_EQ(TraceMessages("SALIB"), index_write + index_trace + order_write + order_trace +
                                        index_read + index_trace + order_read + order_trace);
  EXPECT_EQ(TraceMessages("DRLIB"), index_write + index_trace + index_read + index_trace);
  EXPECT_EQ(TraceMessages("ZOZED"), index_trace + order_write + order_trace + index_read +
                                        index_trace + order_read + order_trace);
}

// The errors of both headers, each naming the header's own method.
struct ErrorCase {
  const char* name;
  // Picks COrderInfo over CIndexHeader.
  bool order;
  // Picks WriteInfo over ReadInfo.
  bool write;
  // Written over a block 0 whose used length is damaged; else with an SQL
  // too long for block 0.
  bool damaged;
  int number;
  const char* text;
};

// A damaged block gives the header's own error, which wraps the block file's read error. Writing
// reports ReadBlock as well. The findex uses kErrIndex for both read and write, while the order
// header has a separate number for each.
const ErrorCase kErrorCases[] = {
    {"FindexReadDamaged", false, false, true, kErrIndex,
     "Index Error (Module:HighStructures, Method:CIndexHeader::ReadInfo)\r\n"
     "Index Error (Module:BFile, Method:ReadBlock)\r\n"},
    {"OrderReadDamaged", true, false, true, kErrReadingOrderInfo,
     "Error reading order info (Module:HighStructures, Method:COrderInfo::ReadInfo)\r\n"
     "Index Error (Module:BFile, Method:ReadBlock)\r\n"},
    {"FindexWriteDamaged", false, true, true, kErrIndex,
     "Index Error (Module:HighStructures, Method:CIndexHeader::WriteInfo)\r\n"
     "Index Error (Module:BFile, Method:ReadBlock)\r\n"},
    {"OrderWriteDamaged", true, true, true, kErrWritingOrderInfo,
     "Error writing order info (Module:HighStructures, Method:COrderInfo::WriteInfo)\r\n"
     "Index Error (Module:BFile, Method:ReadBlock)\r\n"},
    {"FindexTooLarge", false, true, false, kErrFindexTooLarge,
     "Fatal error, findex too large to fit in block size (Module:HighStructures, "
     "Method:CIndexHeader::WriteInfo)\r\nIts definition (the SELECT, the columns, the "
     "connection and the names) does not fit into the header block of its file. Shorten the "
     "SELECT (a view in the database keeps it short) or list fewer columns "
     "(Module:HighStructures,Method:CIndexHeader::WriteInfo)\r\n"},
    {"OrderTooLarge", true, true, false, kErrFindexTooLarge,
     "Fatal error, findex too large to fit in block size (Module:HighStructures, "
     "Method:COrderInfo::WriteInfo)\r\nIts definition (the SELECT, the columns, the "
     "connection and the names) does not fit into the header block of its file. Shorten the "
     "SELECT (a view in the database keeps it short) or list fewer columns "
     "(Module:HighStructures,Method:COrderInfo::WriteInfo)\r\n"},
};

class HeaderErrorTest : public HeaderTest, public testing::WithParamInterface<ErrorCase> {
 protected:
  template <class Header>
  nvx_test::Thrown Run(const ErrorCase& c, Header header) {
    if (c.damaged) {
      // The block file holds only a used-length word and nothing else.
      WriteHex("e.blk", "02 00 00 00");
    } else {
      header.SQL = std::string(5000, 'S');
    }
    return CatchThrown([&] {
      if (c.write) {
        // Damaged cases write in mode 2 over that file; the too-large cases create a fresh file in
        // mode 1.
        Write("e.blk", header, c.damaged ? 2 : 1);
      } else {
        Read("e.blk", header);
      }
    });
  }
};

TEST_P(HeaderErrorTest, NamesTheHeadersMethod) {
  const ErrorCase& c = GetParam();
  // Picks the header class for the case and runs the matching template instance.
  const nvx_test::Thrown thrown = c.order ? Run(c, FullOrder()) : Run(c, FullFindex());
  EXPECT_EQ(thrown.number, c.number);
  EXPECT_EQ(thrown.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  bool order;
  const char* hex;
  // Bytes are zero-padded up to this length; 0 leaves the empty case as a zero-byte file.
  size_t pad_to;
  int number;
};

// Each damaged block 0 must fail with the header's read error number. The cases are an empty file,
// a block cut after the version text, a text length too long for the block, a negative text
// length, and a weight field that is not an item count.
const DamageCase kDamageCases[] = {
    {"FindexEmptyFile", false, "", 0, kErrIndex},
    {"OrderEmptyFile", true, "", 0, kErrReadingOrderInfo},
    {"FindexCutAfterVersion", false, "16 00 00 00 00 00 00 00 08 00 00 00 fb 01 00 00 04 00 35 2e 30 37",
     kB, kErrIndex},
    {"FindexVersionTextTooLong", false, "14 00 00 00 00 00 00 00 08 00 00 00 fb 01 00 00 ff 0f",
     kB, kErrIndex},
    {"OrderNegativeTextLength", true, "0a 00 00 00 fb 01 00 00 fe ff", kB, kErrReadingOrderInfo},
    {"FindexWeightNotAnItemCount", false, nullptr, kB, kErrIndex},
};

class HeaderDamageTest : public testing::TestWithParam<DamageCase> {
 protected:
  nvx_test::InstallFolder install_;
};

TEST_P(HeaderDamageTest, DamagedBlock0IsReported) {
  const DamageCase& c = GetParam();
  // A null hex means the 507 golden with its weight byte changed.
  std::string hex = c.hex != nullptr ? c.hex : kFindex507;
  std::vector<uint8_t> bytes = FromHex(hex);
  // The weight field of the golden stands at offset 69.
  if (c.hex == nullptr) bytes[69] = 7;
  if (bytes.size() < c.pad_to) bytes.resize(c.pad_to, 0);
  const std::string path = install_.Root() + "/d.blk";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const nvx_test::Thrown thrown = CatchThrown([&] {
    CBFile file;
    file.OpenFile(path, 3, 64);
    if (c.order) {
      COrderInfo header;
      header.ReadInfo(file);
    } else {
      CIndexHeader header;
      header.ReadInfo(file);
    }
  });
  EXPECT_EQ(thrown.number, c.number);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderDamageTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderClearTest, ClearKeepsNameKeyCountersAndPairTexts) {
  // Clear resets SortMax, UseUpdateKey, the columns and DBKind, and sets Extra3 back to 1. It
  // keeps the names, the key, Count, BlockNum, the build time and the pair texts.
  CIndexHeader header;
  FillSmallFindex(header);
  header.Count = 5;
  header.SortMax = 6;
  header.Extra3 = 9;
  header.UpdateKeyName = "UPD";
  header.UseUpdateKey = 1;
  header.DBKind = "ORACLE";
  header.Clear();
  EXPECT_EQ(header.IndexName, "N");
  EXPECT_EQ(header.KeyName, "ID");
  EXPECT_EQ(header.Count, 5);
  EXPECT_EQ(header.BlockNum, 8);
  EXPECT_EQ(header.UpdateKeyName, "UPD");
  EXPECT_EQ(header.BuildTime.year, 2003);
  EXPECT_EQ(header.SortMax, 0);
  EXPECT_EQ(header.UseUpdateKey, 0);
  EXPECT_EQ(header.Extra3, 1);
  EXPECT_EQ(header.Columns.GetCount(), 0);
  EXPECT_EQ(header.DBKind, "");
  // With the definition cleared, the row descriptor is one int wide, 4 bytes.
  EXPECT_EQ(header.GetItemsDef().GetRowSize(), 4);

  COrderInfo order;
  order.OrderName = "O";
  order.IgnoreCase = 0;
  order.ReservedFlag1 = 1;
  order.ReservedText1 = "CHANGED";
  // Clear resets ReservedFlag1 to 0 and IgnoreCase to 1, and keeps OrderName and ReservedText1.
  order.Clear();
  EXPECT_EQ(order.OrderName, "O");
  EXPECT_EQ(order.IgnoreCase, 1);
  EXPECT_EQ(order.ReservedFlag1, 0);
  EXPECT_EQ(order.ReservedText1, "CHANGED");
}

}  // namespace
