#include "core/storage/HighStructures.h"

#include <algorithm>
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
constexpr size_t kFindex507Size = 185;

// The same header as written before connection identities were: the last
// field ends it (171 bytes).
std::string FindexWithoutIdentity() {
  std::string hex = kFindex507;
  hex.replace(0, 2, "ab");
  return hex.substr(0, hex.find(" 0a 00 44 45"));
}

// The same header as format 505 or 506 (version number vv): no key-column
// pairs, and Extra3 = 7.
std::string OldFindex(const char* version_byte) {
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
  std::ostringstream out;
  out << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':'
      << t.second << '.' << t.fraction;
  return out.str();
}

std::string Columns(const CSafeArray& columns) {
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
    std::vector<uint8_t> bytes = FromHex(hex);
    if (bytes.size() < pad_to) bytes.resize(pad_to, 0);
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  template <class Header>
  void Write(const std::string& name, Header& header, int mode = 1) {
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

  nvx_test::InstallFolder install_;
};

TEST_F(HeaderTest, FindexHeaderOf507MatchesTheGolden) {
  CIndexHeader header;
  FillSmallFindex(header);
  Write("n.sdx", header);
  const std::vector<uint8_t> bytes = Bytes("n.sdx");
  ASSERT_EQ(bytes.size(), kB);
  EXPECT_EQ(ToHex(bytes.data(), kFindex507Size), ToHex(FromHex(kFindex507)));
  EXPECT_TRUE(std::all_of(bytes.begin() + kFindex507Size, bytes.end(),
                          [](uint8_t b) { return b == 0; }));

  CIndexHeader back;
  Read("n.sdx", back);
  EXPECT_EQ(Describe(back), Describe(header));
}

TEST_F(HeaderTest, OlderFormatsReadWithoutThePairsAndRewriteAs507) {
  for (const char* version_byte : {"f9", "fa"}) {
    SCOPED_TRACE(version_byte);
    WriteHex("old.sdx", OldFindex(version_byte));
    CIndexHeader header;
    header.UpdateKeyName = "stale";
    Read("old.sdx", header);
    EXPECT_EQ(header.IntVersion, version_byte == std::string("f9") ? 505 : 506);
    EXPECT_EQ(header.IndexName, "N");
    EXPECT_EQ(header.UseUpdateKey, 0);
    EXPECT_EQ(header.UpdateKeyName, "stale");  // not in the file: left as it was
    EXPECT_EQ(header.Extra3, 7);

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
  const nvx_test::Thrown thrown = CatchThrown([&] { Read("v504.sdx", header); });
  EXPECT_EQ(thrown.text,
            "Unsupported index version. Norvex v5.07 does not support indexes build with "
            "Norvex v5.04 (Module:HighStructures,Method:ReadHeader)\r\n");
  EXPECT_EQ(header.FindexDataType, 9);

  WriteHex("v504.sri", "0e 00 00 00  f8 01 00 00  04 00 35 2e 30 34");
  COrderInfo order;
  EXPECT_EQ(CatchThrown([&] { Read("v504.sri", order); }).text,
            "Unsupported order version. Norvex v5.07 does not support orders build with "
            "Norvex v5.04 (Module:HighStructures,Method:ReadHeader)\r\n");
}

TEST_F(HeaderTest, EveryFieldRoundTrips) {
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
  order_back.GetColumnList(columns);
  EXPECT_EQ(columns, "A,B");
}

TEST_F(HeaderTest, ConnectionStringIsEncryptedAndNeverTraced) {
  SetGlobalTraceFlags(1, 1, 0);
  CIndexHeader header;
  FillSmallFindex(header);
  header.HasConnectionString = 1;
  header.DBConnectionString = "DSN=shop;UID=clerk;PWD=secret99;";
  Write("c.sdx", header);
  CIndexHeader back;
  Read("c.sdx", back);
  SetGlobalTraceFlags(0, 0, 0);

  EXPECT_EQ(back.DBConnectionString, header.DBConnectionString);
  EXPECT_EQ(back.HasConnectionString, 1);
  const std::vector<uint8_t> bytes = Bytes("c.sdx");
  EXPECT_FALSE(Contains(bytes, "secret99"));
  EXPECT_FALSE(Contains(bytes, "DSN=shop"));
  const std::string trace = nvx_test::InstallFolder::ReadFile(install_.TraceFile("SALIB"));
  EXPECT_NE(trace.find("Index Info: Version: 5.07"), std::string::npos);
  EXPECT_NE(trace.find("DSN=shop;UID=clerk;PWD="), std::string::npos);
  EXPECT_EQ(trace.find("secret99"), std::string::npos);
}

TEST_F(HeaderTest, UndecryptableConnectionReadsAsNone) {
  CIndexHeader header;
  FillSmallFindex(header);
  header.HasConnectionString = 1;
  header.DBConnectionString = "DSN=shop;";
  Write("u.sdx", header);
  std::vector<uint8_t> bytes = Bytes("u.sdx");
  const std::string marker = "NVX1:";
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  at[marker.size() + 4] = at[marker.size() + 4] == 'A' ? 'B' : 'A';
  std::ofstream(Path("u.sdx"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(kB));

  CIndexHeader back;
  Read("u.sdx", back);
  EXPECT_EQ(back.DBConnectionString, "");
  EXPECT_EQ(back.HasConnectionString, 0);
  EXPECT_EQ(back.IndexName, "N");
}

TEST_F(HeaderTest, EmptyDefinitionsRoundTrip) {
  CIndexHeader header;
  header.IntVersion = 507;
  Write("e.sdx", header);
  CIndexHeader back;
  back.DBConnectionString = "stale";
  Read("e.sdx", back);
  std::string columns = "stale";
  back.GetColumnList(columns);
  EXPECT_EQ(columns, "");
  EXPECT_EQ(back.DBConnectionString, "");
  EXPECT_EQ(back.Extra3, 1);
  EXPECT_EQ(back.Columns.GetCount(), 0);
}

TEST_F(HeaderTest, DefinitionTooLongForBlock0IsError29AndChangesNothing) {
  CIndexHeader header;
  FillSmallFindex(header);
  Write("big.sdx", header);
  const std::vector<uint8_t> before = Bytes("big.sdx");

  header.SQL = std::string(5000, 'S');
  CBFile file;
  file.OpenFile(Path("big.sdx"), 2, 64);
  const nvx_test::Thrown thrown = CatchThrown([&] { header.WriteInfo(file); });
  file.CloseFile();
  EXPECT_EQ(thrown.number, kErrFindexTooLarge);
  EXPECT_EQ(thrown.text,
            "Fatal error, findex too large to fit in block size (Module:HighStructures, "
            "Method:CIndexHeader::WriteInfo)\r\nIts definition (the SELECT, the columns, the "
            "connection and the names) does not fit into the header block of its file. Shorten "
            "the SELECT (a view in the database keeps it short) or list fewer columns "
            "(Module:HighStructures,Method:CIndexHeader::WriteInfo)\r\n");
  EXPECT_EQ(Bytes("big.sdx"), before);

  COrderInfo order;
  order.Columns.Add(CNameEntry(std::string(3000, 'A')));
  order.Columns.Add(CNameEntry(std::string(3000, 'B')));
  EXPECT_EQ(CatchThrown([&] { Write("big.sri", order); }).number, kErrFindexTooLarge);
}

TEST_F(HeaderTest, RewriteKeepsLongerUsedLengthAndClearsTheLink) {
  CIndexHeader header;
  FillSmallFindex(header);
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
  behind.resize(0xc0, 'x');
  behind.resize(kB, 0);
  std::ofstream(Path("behind.sdx"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(behind.data()), static_cast<std::streamsize>(kB));
  Read("behind.sdx", header);
  EXPECT_EQ(header.defined_on_, "");

  header.defined_on_ = "DSN=SHOP";
  Write("behind.sdx", header, 2);
  CIndexHeader back;
  Read("behind.sdx", back);
  EXPECT_EQ(back.defined_on_, "DSN=SHOP");
}

struct DamageCase {
  const char* name;
  bool order;
  const char* hex;
  size_t pad_to;
  int number;
};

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
  EXPECT_EQ(header.GetItemsDef().GetRowSize(), 4);

  COrderInfo order;
  order.OrderName = "O";
  order.IgnoreCase = 0;
  order.ReservedFlag1 = 1;
  order.ReservedText1 = "CHANGED";
  order.Clear();
  EXPECT_EQ(order.OrderName, "O");
  EXPECT_EQ(order.IgnoreCase, 1);
  EXPECT_EQ(order.ReservedFlag1, 0);
  EXPECT_EQ(order.ReservedText1, "CHANGED");
}

}  // namespace
