// fuzz_make_seeds <corpus folder>: writes the seed corpora of the fuzz
// targets, one folder per target, with the writers of the units themselves
// (statement texts as the tests and the console write them, messages put
// through CStream, block files through CBFile and CBlock, headers through
// WriteInfo, item files through CItems and CMFile). Run by hand when a
// format changes; the corpora are committed under fuzz/corpus/.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection/ProgramStart.h"
#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/storage/FreeItem.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/wire/Stream.h"
#include "core/Value.h"
#include "fuzz/FuzzFolder.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Utf16Bytes(std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Writes the seeds of one target as <folder>/<target>/seed-<n>.
class SeedWriter {
 public:
  SeedWriter(std::string root, std::string target)
      : folder_(std::move(root) + "/" + std::move(target) + "/") {
    std::filesystem::create_directories(folder_);
  }
  void Add(std::string_view bytes) {
    nvx_fuzz::WriteFile(folder_ + "seed-" + std::to_string(++count_), bytes);
  }

 private:
  std::string folder_;
  int count_ = 0;
};

// A stream that keeps what it sends.
class CCaptureStream : public CStream {
 public:
  std::string sent;

  // Sends what the last message left in the outgoing buffer.
  void Send() { Flush(); }

 protected:
  int Refill() override { return 1; }
  int Flush() override {
    sent.append(outgoing_.data.get(), outgoing_.used);
    outgoing_.used = 0;
    return 0;
  }
};

// A message put by put, as a stream seed with its plan (the reads that
// take it apart) and a piece size.
std::string StreamSeed(uint8_t piece, const std::vector<uint8_t>& plan,
                       const std::function<void(CStream&)>& put) {
  CCaptureStream stream;
  stream.PutSOM();
  put(stream);
  stream.PutEOM();
  stream.Send();
  std::string seed(1, static_cast<char>(piece));
  seed.push_back(static_cast<char>(plan.size()));
  seed.append(plan.begin(), plan.end());
  return seed + stream.sent;
}

void StatementSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_sacmd");
  for (const char16_t* statement : {
           u"CREATE FINDEX news ON articles title#3 body KEY id SCORE PHRASES",
           u"update findex n on t a key id update key u create key c score phrases stemming "
           u"save connection",
           u"UPDATE FINDEX news REBUILD",
           u"CREATE FINDEX n ON t a KEY id SEPARATORS <SPACE>; NO DEFAULTS",
           u"CREATE FINDEX n ON \"select a, b from t where c = 'x'\" a KEY id",
           u"CREATE ORDER ON customers name KEY id IGNORE CASE IGNORE -",
           u"CREATE ORDER o ON t price#2 KEY id IGNORE .,",
           u"CREATE KEY k ON t a#2 b INTO n DATABASE sql",
           u"create index ix on Tab (Col) with x = 1",
           u"DELETE FROM FINDEX news WHERE id = 7",
           u"DROP FINDEX news; DROP ORDER o",
           u"CONNECT TO dsn USER u PASSWORD p",
           u"SET GROUP sales",
           u"SET CONNECTIONSTRING \"DSN=x;UID=a;PWD={p;q}\" AS shown",
           u"CREATE FINDEX a ON t x KEY id\r\nCREATE ORDER b ON t y KEY id;UPDATE FINDEX a",
       }) {
    seeds.Add(Utf16Bytes(statement));
  }
}

void SearchSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_search_statement");
  const std::string separator(nvx_fuzz::kPartSeparator);
  for (const char16_t* statement : {
           u"SELECT * FROM T WHERE [A = 'X']",
           u"SELECT [SCORE], ID FROM T WHERE [A = 'X' OR B = 'Y' AND NUM = '5'] ORDER BY ID",
           u"SELECT * FROM T WHERE [A = 'X' AND NOT B = 'Y' FILTER NUM = '1']",
           u"SELECT * FROM T WHERE [NOT A = 'X' OR B = 'Y']",
           u"SELECT * FROM T WHERE [A = '\"THE QUICK FOX\"' || B = 'Y' && A = 'Z']",
           u"SELECT * FROM T WHERE [A =? 'SMITH' OR A =~2 'COLOR' OR A =^1 'CAT*']",
           u"SELECT * FROM T WHERE [(A = 'X' OR B = 'Y') AND (A = 'CA??' FILTER NOT B = 'Q')]",
           u"SELECT * FROM T WHERE [A =|3 '\"RED CAR\"']",
           u"SELECT * FROM T WHERE [B = 'ONE, TWO' AND NUM = '-5']",
       }) {
    seeds.Add(Utf16Bytes(statement));
  }
  seeds.Add(Utf16Bytes(u"SELECT [SCORE], ID FROM T WHERE [A = 'X']") + separator +
            "SCORE DESC, NAME ASC");
  seeds.Add(Utf16Bytes(u"SELECT * FROM T WHERE [A = 'X']") + separator + "HIGHSCORE, ID");
}

void StreamSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_stream");
  // Plan bytes: 0 text, 1 UTF-16 text, 2 int, 3 short, 4 timestamp,
  // 5 value, 6 file, 7 file list, 8 GetInt, 9 GetStr, 10 GetWStr.
  seeds.Add(StreamSeed(64, {8, 9, 9, 8}, [](CStream& s) {
    s.PutInt(112);
    s.PutStr("PUBLIC");
    s.PutStr("NEWS");
    s.PutInt(42);
  }));
  seeds.Add(StreamSeed(3, {8, 0}, [](CStream& s) {
    s.PutInt(113);
    s.PutStr("[NORVEX_DATA]\\A.DEL");
  }));
  seeds.Add(StreamSeed(255, {2, 1, 3, 4}, [](CStream& s) {
    s.PutInt(0);
    s.PutWStr(u"caf\u00e9 \u20ac");
    s.PutShort(-2);
    s.PutTimestamp(CTimestamp{2024, 2, 29, 23, 59, 58, 1000});
  }));
  seeds.Add(StreamSeed(16, {5, 5, 5, 5, 5}, [](CStream& s) {
    CValue number;
    number.type = kValueInt;
    number.ival = -2;
    s.PutValue(number);
    CValue text;
    text.SetStr("abc");
    s.PutValue(text);
    CValue wide;
    wide.SetStrW(u"xyz");
    s.PutValue(wide);
    CValue stamp;
    stamp.type = kValueTimestamp;
    s.PutValue(stamp);
    CValue other;
    other.type = 7;
    s.PutValue(other);
  }));
  const std::string file_path = nvx_fuzz::FuzzFolder::Instance().Root() + "seed.del";
  nvx_fuzz::WriteFile(file_path, Int32Bytes(1) + Int32Bytes(7));
  seeds.Add(StreamSeed(32, {8, 6}, [&](CStream& s) {
    s.PutInt(114);
    CSimpleFile record;
    record.LocalPath.SCopy(file_path.c_str(), 0);
    record.TransferName.SCopy("[NORVEX_DATA]\\PUBLIC\\INDEXES\\N.DEL", 0);
    s.Put(record);
  }));
  seeds.Add(StreamSeed(128, {7}, [&](CStream& s) {
    std::vector<CSimpleFile> records(2);
    for (CSimpleFile& record : records) {
      record.LocalPath.SCopy(file_path.c_str(), 0);
      record.TransferName.SCopy("N.DEL", 0);
    }
    s.PutFileList(records);
  }));
  seeds.Add(StreamSeed(8, {2, 0}, [](CStream& s) {
    s.PutInt(5);
    s.PutStr("locked");
  }));
}

// Saves one block as the only block of a block file and returns its bytes.
std::string BlockFileBytes(CBlock& block, int32_t units) {
  const std::string path = nvx_fuzz::FuzzFolder::Instance().Root() + "seed.blk";
  CBFile file;
  file.OpenFile(path, 1, units);
  file.AddBlock(block);
  file.CloseFile();
  return ReadWhole(path);
}

void BlockSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_block");
  // Plan bytes: pick % 12 (0 int, 2 timestamp, 3 text, 4 UTF-16 text,
  // 5 value, 6 sort key, 7 column list, 8 move), type or position / 16.
  {
    CBlock block(64);
    block.Clear();
    block.InsertInt(507);
    block.InsertStr("5.07");
    block.InsertStrW(u"wide text");
    block.InsertDate(CTimestamp{2023, 1, 2, 3, 4, 5, 6});
    CSafeArray columns;
    columns.Add(CNameEntry("TITLE", 0, 3, 0));
    columns.Add(CNameEntry("BODY", 0, 1, 0));
    block.InsertList(columns);
    std::string seed("\x3F\x05", 2);
    seed += std::string("\x00\x03\x04\x02\x07", 5);
    seeds.Add(seed + BlockFileBytes(block, 64));
  }
  {
    CBlock block(8);
    block.Clear();
    for (const char* word : {"APPLE", "BANANA", "CHERRY"}) {
      CSortEntry entry;
      entry.SetKeyStr(word);
      block.InsertRowLeaf(entry, 1);
    }
    std::string seed("\x07\x06", 2);
    seed += std::string("\x26\x00\x26\x00\x26\x00", 6);
    seeds.Add(seed + BlockFileBytes(block, 8));
  }
  {
    CBlock block(2);
    block.Clear();
    CValue value;
    value.SetStrW(u"key");
    block.InsertValue(value);
    block.InsertInt(-1);
    std::string seed("\x01\x03", 2);
    seed += std::string("\x35\x00\x18", 3);
    seeds.Add(seed + BlockFileBytes(block, 2));
  }
}

void HeaderSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_header");
  const std::string path = nvx_fuzz::FuzzFolder::Instance().Root() + "seed.sdx";
  {
    CIndexHeader header;
    header.IntVersion = kHeaderFormatWritten;
    header.Version = kHeaderVersionText;
    header.IndexType = 2;
    header.IndexName = "NEWS";
    header.TableName = "ARTICLES";
    header.KeyName = "ID";
    header.Columns.Add(CNameEntry("TITLE", 0, 3, 0));
    header.Columns.Add(CNameEntry("BODY", 0, 1, 0));
    header.Separators = u" ,.;";
    header.SupportWeight = 1;
    header.SupportPhrases = 1;
    header.Count = 12;
    header.KeyCount = 3;
    header.HasConnectionString = 1;
    header.DBConnectionString = "DSN=news;UID=u;PWD=p;";
    header.UseUpdateKey = 1;
    header.UpdateKeyName = "CHANGED";
    CBFile file;
    file.OpenFile(path, 1, 64);
    header.WriteInfo(file);
    file.CloseFile();
    seeds.Add(ReadWhole(path));
  }
  {
    CIndexHeader header;
    header.IntVersion = kHeaderFormatOldest;
    header.Version = "5.05";
    header.IndexType = 1;
    header.IndexName = "NUM";
    header.UseSQLAsTable = 1;
    header.SQL = "SELECT ID, N FROM T";
    header.KeyName = "ID";
    CBFile file;
    file.OpenFile(path, 1, 64);
    header.WriteInfo(file);
    file.CloseFile();
    seeds.Add(ReadWhole(path));
  }
  {
    COrderInfo order;
    order.IntVersion = kHeaderFormatWritten;
    order.Version = kHeaderVersionText;
    order.OrderType = 2;
    order.OrderName = "BYNAME";
    order.TableName = "CUSTOMERS";
    order.KeyName = "ID";
    order.Columns.Add(CNameEntry("NAME", 2, 0, 0));
    order.RowCount = 4;
    order.IgnoreChars = u"-.";
    order.ReservedFlag2 = 1;
    order.ReservedText2 = "CREATED";
    CBFile file;
    file.OpenFile(path, 1, 64);
    order.WriteInfo(file);
    file.CloseFile();
    seeds.Add(ReadWhole(path));
  }
}

void ItemSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_items");
  const std::string path = nvx_fuzz::FuzzFolder::Instance().Root() + "seed.itm";
  for (uint8_t layout_byte : {uint8_t{0}, uint8_t{3}, uint8_t{7 | 2 << 3}}) {
    const CItemsDef layout(layout_byte & 1, layout_byte >> 1 & 1, layout_byte >> 2 & 1,
                           layout_byte >> 3 & 7);
    CItems items(layout);
    std::vector<int32_t> row(layout.GetItemCount());
    for (int32_t id : {9, 3, 5}) {
      for (size_t index = 0; index < row.size(); ++index) row[index] = id * 10 + index;
      row[0] = id;
      items.InsertItem(row.data());
    }
    CMFile file;
    file.GetFile(path, kMFileCreate);
    items.WriteToFile(file);
    file.CloseFile();
    seeds.Add(std::string{static_cast<char>(layout_byte), '\0'} + ReadWhole(path));
  }
  for (int32_t key_type : {1, 2, 3, 4}) {
    const CItemsDef layout(1, 1, 0, 0);
    CMFile file;
    file.GetFile(path, kMFileCreate);
    for (int32_t id : {1, 2}) {
      CSortEntry entry(&layout);
      entry.Row()->AllocateRow();
      entry.Row()->SetItem(0, id);
      entry.Row()->SetItem(1, 2);
      entry.Row()->SetItem(2, id * 7);
      switch (key_type) {
        case 1: entry.SetKeyInt(id * 100); break;
        case 2: entry.SetKeyStr(id == 1 ? "ALPHA" : "BETA"); break;
        case 3: entry.SetKeyDate(CTimestamp{2020, 1, static_cast<uint16_t>(id), 0, 0, 0, 0}); break;
        default: entry.SetKeyStrW(id == 1 ? u"\u00c9T\u00c9" : u"HIVER"); break;
      }
      file.WriteEntry(entry);
    }
    file.CloseFile();
    seeds.Add(std::string{3, static_cast<char>(key_type - 1)} + ReadWhole(path));
  }
}

void DeletedKeySeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_deleted_keys");
  seeds.Add(Int32Bytes(0));
  seeds.Add(Int32Bytes(1) + Int32Bytes(42));
  seeds.Add(Int32Bytes(4) + Int32Bytes(-7) + Int32Bytes(1) + Int32Bytes(2) + Int32Bytes(90000));
}

void RuleSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_rules");
  const std::string separator(nvx_fuzz::kPartSeparator);
  const std::string mark("\xFF\xFE", 2);
  seeds.Add(mark + Utf16Bytes(u"THE\r\nA\r\nAND\r\n"));
  seeds.Add(mark + Utf16Bytes(u"the of") + separator + mark +
            Utf16Bytes(u"\u00c4 = AE\r\n\u00d6 = OE\r\nSS - \u00df\r\n\u00dc UE\r\n") +
            separator + Utf16Bytes(u"STRASSE"));
  seeds.Add(Utf16Bytes(u"STOP") + separator + Utf16Bytes(u"- = #\r\nPH - F\r\nX Y\r\n") +
            separator + Utf16Bytes(u"PHOTO-X"));
}

void SoundSeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_sound");
  const std::string separator(nvx_fuzz::kPartSeparator);
  const std::string mark("\xFF\xFE", 2);
  seeds.Add(mark + Utf16Bytes(u"PH = F\r\nDT - T\r\n") + separator + Utf16Bytes(u"PHILIPH"));
  seeds.Add(mark + Utf16Bytes(u"# = S\r\n|K - C\r\nK| C\r\n") + separator + Utf16Bytes(u"KAKS"));
  seeds.Add(mark + Utf16Bytes(u"S = #\r\nAY = EI\r\nEY AI\r\n") + separator +
            Utf16Bytes(u"MAYERS"));
}

// One record in block 0 of a 64-unit block file.
class RecordWriter {
 public:
  RecordWriter() : block_(64) { block_.Clear(); }
  RecordWriter& Int(int32_t value) {
    block_.InsertInt(value);
    return *this;
  }
  RecordWriter& Text(const char* text) {
    block_.InsertStr(text);
    return *this;
  }
  RecordWriter& Date() {
    block_.InsertDate(CTimestamp{});
    return *this;
  }
  std::string Bytes() { return BlockFileBytes(block_, 64); }

 private:
  CBlock block_;
};

void RepositorySeeds(const std::string& root) {
  SeedWriter seeds(root, "fuzz_repository");
  const std::string separator(nvx_fuzz::kPartSeparator);
  RecordWriter repository;
  repository.Int(1).Text("repository").Date().Text("description").Text("D.def").Date().Int(0);
  repository.Int(1).Text("C").Int(0);
  RecordWriter definition;
  definition.Int(1).Text("definition").Date().Text("a").Text("b").Text("c").Text("d");
  for (int number = 0; number < 7; ++number) definition.Int(number);
  definition.Int(1).Text("field").Int(1).Int(2).Int(3);
  const std::string rep = repository.Bytes();
  const std::string def = definition.Bytes();
  // Collectors of each kind with sections: kind 1, 2, 3 and 5.
  std::vector<std::string> collectors;
  {
    RecordWriter kind1;
    kind1.Int(1).Text("collector").Date().Date().Text("x").Text("y").Int(12).Text("D").Int(1);
    kind1.Int(0).Int(1).Text("listed");
    kind1.Text("a").Text("b").Text("c").Text("d").Int(1).Int(2).Text("e").Int(3).Text("f");
    kind1.Int(4).Text("g");
    collectors.push_back(kind1.Bytes());
  }
  {
    RecordWriter kind2;
    kind2.Int(1).Text("collector").Date().Date().Text("x").Text("y").Int(12).Text("D").Int(2);
    kind2.Int(0).Int(1).Text("listed");
    kind2.Int(1).Text("k").Text("v").Text("w").Text("t1").Text("t2");
    kind2.Int(1).Text("e").Int(1).Int(2).Int(3).Int(4);
    collectors.push_back(kind2.Bytes());
  }
  {
    RecordWriter kind3;
    kind3.Int(1).Text("collector").Date().Date().Text("x").Text("y").Int(12).Text("D").Int(3);
    kind3.Int(0).Int(0);
    kind3.Int(2).Text("k1").Text("v1").Text("w1").Text("k2").Text("v2").Text("w2");
    kind3.Text("t1").Text("t2");
    kind3.Int(1).Text("p").Text("q").Int(5);
    collectors.push_back(kind3.Bytes());
  }
  {
    RecordWriter kind5;
    kind5.Int(1).Text("collector").Date().Date().Text("x").Text("y").Int(12).Text("D").Int(5);
    kind5.Int(0).Int(0);
    kind5.Int(0).Text("t1").Text("t2");
    kind5.Int(1).Int(2).Int(3).Int(4).Int(5).Int(6).Text("s").Int(7).Int(8).Text("u");
    collectors.push_back(kind5.Bytes());
  }
  for (const std::string& collector : collectors) {
    seeds.Add(rep + separator + collector + separator + def);
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds <corpus folder>\n";
    return 2;
  }
  const std::string root = argv[1];
  StatementSeeds(root);
  SearchSeeds(root);
  StreamSeeds(root);
  BlockSeeds(root);
  HeaderSeeds(root);
  ItemSeeds(root);
  DeletedKeySeeds(root);
  RuleSeeds(root);
  SoundSeeds(root);
  RepositorySeeds(root);
  return 0;
}
