#include "core/storage/HighStructures.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/connection/ConnectionRules.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

// Block 0 is always a block of 64 units, whatever the file's callers use.
constexpr int32_t kHeaderUnits = 64;

template <class Body>
int Guarded(std::string_view method, Body&& body) {
  return GuardMethod<CHighStructuresException, CHighStructuresUnknownException>(
      method, std::forward<Body>(body));
}

std::string TakeText(CBlock& block) {
  CStr text;
  block.ReadStr(text);
  return text.Text() != nullptr ? std::string(text.Text()) : std::string();
}

// Reads block 0, raising damaged_error (with the block file's error inside)
// when it is missing or damaged.
void LoadBlock0(CBFile& file, CBlock& block, int damaged_error, const char* method) {
  if (!block.IsOpen()) throw CHighStructuresException(kErrOutOfMemory, method, nullptr);
  try {
    file.MoveToBlock(0);
    file.ReadBlock(block);
  } catch (const CBFileException& caught) {
    throw CHighStructuresException(damaged_error, method, &caught);
  }
}

// Block 0 as the new header's starting point: the stored block, so that
// bytes behind a shorter header stay, or an empty one in a new file.
void LoadBlock0ForWrite(CBFile& file, CBlock& block, int damaged_error, const char* method) {
  if (file.GetBlockCount() == 0) {
    if (!block.IsOpen()) throw CHighStructuresException(kErrOutOfMemory, method, nullptr);
    block.Clear();
    return;
  }
  LoadBlock0(file, block, damaged_error, method);
}

void StoreBlock0(CBFile& file, CBlock& block) {
  file.MoveToBlock(0);
  file.WriteBlock(block);
}

[[noreturn]] void RaiseTooLarge(const CBlockException& caught, const char* method) {
  WriteTrace(1, "ZIRORUDE_ERROR.HighStructures.WriteInfo",
             "The definition does not fit into block 0");
  const CHighStructuresException detail(
      "Its definition (the SELECT, the columns, the connection and the names) does not fit "
      "into the header block of its file. Shorten the SELECT (a view in the database keeps it "
      "short) or list fewer columns",
      method, &caught);
  throw CHighStructuresException(kErrFindexTooLarge, method, &detail);
}

void CheckVersion(int32_t int_version, const std::string& version, const char* text) {
  if (int_version >= kHeaderFormatOldest) return;
  WriteTrace(1, "ZIRORUDE_ERROR.HighStructures.ReadHeader",
             "Header format %i found, %i or later accepted", int_version, kHeaderFormatOldest);
  throw CHighStructuresException(text, "ReadHeader", nullptr, kHeaderVersionText, version);
}

std::string Obscured(const std::string& connection) {
  return connection.empty() ? std::string() : CSTDFUN::ObscureString(connection);
}

// The stored connection string in the clear; a text that cannot be
// decrypted reads as no stored connection.
void Reveal(const std::string& stored, std::string& connection, int32_t& has_connection,
            std::string_view location) {
  connection = stored.empty() ? std::string() : CSTDFUN::RevealString(stored);
  if (!stored.empty() && connection.empty()) {
    WriteTrace(1, location, "The stored connection string cannot be decrypted; ignored");
    has_connection = 0;
  }
}

// The connection identity follows the last field of a header as the text
// kDefinedOnMarker and the identity text. A header written before has no
// marker there (zeros, or bytes of a longer header written before), and
// reads as having no identity.
constexpr std::string_view kDefinedOnMarker = "DEFINED-ON";

std::string TakeDefinedOn(CBlock& block) {
  const int32_t at = block.GetPosition();
  const int32_t marker_size = 2 + static_cast<int32_t>(kDefinedOnMarker.size());
  if (block.GetUsedLength() - at < marker_size) return std::string();
  const uint8_t* bytes = block.Data() + at;
  if (bytes[0] != kDefinedOnMarker.size() || bytes[1] != 0 ||
      std::string_view(reinterpret_cast<const char*>(bytes + 2), kDefinedOnMarker.size()) !=
          kDefinedOnMarker) {
    return std::string();
  }
  TakeText(block);
  return TakeText(block);
}

void InsertDefinedOn(CBlock& block, const std::string& identity) {
  block.InsertStr(std::string(kDefinedOnMarker).c_str());
  block.InsertStr(identity.c_str());
}

std::string JoinColumns(const CSafeArray& columns) {
  std::string text;
  CNameEntry entry;
  for (int column_idx = 0; column_idx < columns.GetCount(); ++column_idx) {
    columns.GetAt(column_idx, entry);
    if (column_idx > 0) text += ',';
    text += entry.text;
  }
  return text;
}

// What differs between the findex header and the order header where they
// share code: the method names, error numbers and texts of their failures.
struct HeaderKind {
  // The method that reading names in its errors and guards.
  const char* read_method;
  const char* write_method;
  // The error of a damaged block 0 when read, and when read to write over.
  int read_error;
  int write_error;
  // The text of a format below kHeaderFormatOldest.
  const char* unsupported;
  // The trace location of a stored connection string that cannot be
  // decrypted.
  const char* undecryptable;
  // The trace line of ReadInfo after reading, and of WriteInfo before
  // writing.
  const char* read_location;
  const char* read_message;
  const char* write_location;
  const char* write_message;
};

constexpr HeaderKind kFindexKind = {
    "CIndexHeader::ReadInfo",
    "CIndexHeader::WriteInfo",
    kErrIndex,
    kErrIndex,
    "Unsupported index version. Norvex v%S does not support indexes build with Norvex v%S",
    "ZIRORUDE_ERROR.CIndexHeader.ReadInfo",
    "SALIB,DRLIB,ZOZED.(ZIRORUDE)CIndexHeader.ReadInfo",
    "Index info read",
    "SALIB,DRLIB.(ZIRORUDE)CIndexHeader.WriteInfo",
    "Writing index info",
};

constexpr HeaderKind kOrderKind = {
    "COrderInfo::ReadInfo",
    "COrderInfo::WriteInfo",
    kErrReadingOrderInfo,
    kErrWritingOrderInfo,
    "Unsupported order version. Norvex v%S does not support orders build with Norvex v%S",
    "ZIRORUDE_ERROR.COrderInfo.ReadInfo",
    "SALIB,ZOZED.(ZIRORUDE)COrderInfo.ReadInfo",
    "Order info read",
    "SALIB,ZOZED.(ZIRORUDE)COrderInfo.WriteInfo",
    "Writing order info",
};

// The two directions of a field walk. WalkFields names the fields of a
// header once, in file order; with a FieldReader it takes each from block
// 0, with a FieldWriter it puts each there. Block errors go to the caller.
class FieldReader {
 public:
  static constexpr bool kReads = true;

  FieldReader(CBlock& block, const HeaderKind& kind) : block_(block), kind_(kind) {}

  const HeaderKind& Kind() const { return kind_; }
  // The fields of format 507 on stand in a header of that format only.
  bool WithPairs(const CHeaderFields& header) const {
    return header.IntVersion >= kHeaderFormatWithPairs;
  }
  // The stored connection string is read in its place.
  std::string StoredConnection() const { return std::string(); }

  void Int(int32_t& value) { value = block_.ReadInt(); }
  // An item count of the row layout: 0 or 1, anything else is damage.
  void ItemCount(int16_t& value) {
    const int32_t count = block_.ReadInt();
    if (count < 0 || count > 1) {
      WriteTrace(1, "ZIRORUDE_ERROR.HighStructures.ReadInfo",
                 "Damaged header: item count %i (accepted 0 to 1)", count);
      throw CHighStructuresException(kErrIndex, kind_.read_method, nullptr);
    }
    value = static_cast<int16_t>(count);
  }
  void Text(std::string& value) { value = TakeText(block_); }
  void WideText(std::u16string& value) {
    CWStr text;
    block_.ReadStrW(text);
    value = text.Text() != nullptr ? std::u16string(text.Text()) : std::u16string();
  }
  void List(CSafeArray& value) { block_.ReadList(value); }
  void Date(CTimestamp& value) { block_.ReadDate(value); }
  void DefinedOn(std::string& value) { value = TakeDefinedOn(block_); }

 private:
  CBlock& block_;
  const HeaderKind& kind_;
};

class FieldWriter {
 public:
  static constexpr bool kReads = false;

  // stored_connection: the header's connection string as the file keeps it,
  // encrypted before the first field is written.
  FieldWriter(CBlock& block, std::string stored_connection)
      : block_(block), stored_connection_(std::move(stored_connection)) {}

  // Every header is written with the fields of format 507.
  bool WithPairs(const CHeaderFields&) const { return true; }
  std::string StoredConnection() const { return stored_connection_; }

  void Int(int32_t value) { block_.InsertInt(value); }
  void ItemCount(int16_t value) { block_.InsertInt(value); }
  void Text(const std::string& value) { block_.InsertStr(value.c_str()); }
  void WideText(const std::u16string& value) { block_.InsertStrW(value.c_str()); }
  void List(const CSafeArray& value) { block_.InsertList(value); }
  void Date(const CTimestamp& value) { block_.InsertDate(value); }
  void DefinedOn(const std::string& value) { InsertDefinedOn(block_, value); }

 private:
  CBlock& block_;
  const std::string stored_connection_;
};

// The format number and the version text; a reader refuses a format below
// kHeaderFormatOldest before any later field.
template <class Io>
void WalkVersion(Io& io, CHeaderFields& header) {
  io.Int(header.IntVersion);
  io.Text(header.Version);
  if constexpr (Io::kReads) {
    CheckVersion(header.IntVersion, header.Version, io.Kind().unsupported);
  }
}

// The key type and the name of the findex or order, then its source.
template <class Io>
void WalkSource(Io& io, CHeaderFields& header, int32_t& type, std::string& name) {
  io.Int(type);
  io.Text(name);
  io.Text(header.TableName);
  io.Int(header.UseSQLAsTable);
  io.Text(header.SQL);
}

// The connection and the build times. The connection string is stored
// encrypted; one that cannot be decrypted reads as no stored connection.
template <class Io>
void WalkConnection(Io& io, CHeaderFields& header) {
  io.Int(header.HasConnectionString);
  std::string stored = io.StoredConnection();
  io.Text(stored);
  io.Text(header.DBDisplayName);
  io.Date(header.BuildTime);
  io.Date(header.LastUpdateTime);
  if constexpr (Io::kReads) {
    Reveal(stored, header.DBConnectionString, header.HasConnectionString,
           io.Kind().undecryptable);
  }
}

// A key-column pair of format 507 on: its flag and its column name.
template <class Io>
void WalkPair(Io& io, int32_t& flag, std::string& name) {
  io.Int(flag);
  io.Text(name);
}

// The connection identity behind the last field; none in a header of a
// format before 507.
template <class Io>
void WalkDefinedOn(Io& io, CHeaderFields& header) {
  if (io.WithPairs(header)) {
    io.DefinedOn(header.defined_on_);
  } else {
    header.defined_on_.clear();
  }
}

// The fields of each header in file order: the layout of
// doc/block_file_format.md, which changes with them.
template <class Io>
void WalkFields(Io& io, CIndexHeader& header) {
  io.Int(header.Reserved0);
  io.Int(header.BlockNum);
  WalkVersion(io, header);
  io.Int(header.FindexDataType);
  WalkSource(io, header, header.IndexType, header.IndexName);
  io.Text(header.KeyName);
  io.List(header.Columns);
  io.WideText(header.Separators);
  io.ItemCount(header.SupportWeight);
  io.ItemCount(header.SupportPhrases);
  io.Int(header.SupportStemming);
  io.Int(header.Reserved1);
  io.Int(header.SortMax);
  io.Int(header.Count);
  io.Int(header.KeyCount);
  io.Int(header.DistinctWords);
  WalkConnection(io, header);
  if (io.WithPairs(header)) {
    WalkPair(io, header.UseUpdateKey, header.UpdateKeyName);
    WalkPair(io, header.UseCreateKey, header.CreateKeyName);
    WalkPair(io, header.ReservedFlag, header.ReservedText);
  }
  io.Int(header.Extra1);
  io.Int(header.Extra2);
  io.Int(header.Extra3);
  WalkDefinedOn(io, header);
}

template <class Io>
void WalkFields(Io& io, COrderInfo& header) {
  WalkVersion(io, header);
  WalkSource(io, header, header.OrderType, header.OrderName);
  io.List(header.Columns);
  io.Text(header.KeyName);
  io.Int(header.RowCount);
  io.Int(header.KeyMax);
  io.WideText(header.IgnoreChars);
  io.Int(header.IgnoreCase);
  WalkConnection(io, header);
  if (io.WithPairs(header)) {
    WalkPair(io, header.ReservedFlag1, header.ReservedText1);
    WalkPair(io, header.ReservedFlag2, header.ReservedText2);
  }
  WalkDefinedOn(io, header);
}

// Reads the header from block 0, traces it and returns 0.
template <class Header>
int ReadHeader(CBFile& file, Header& header, const HeaderKind& kind) {
  return Guarded(kind.read_method, [&] {
    CBlock block(kHeaderUnits);
    LoadBlock0(file, block, kind.read_error, kind.read_method);
    try {
      FieldReader reader(block, kind);
      WalkFields(reader, header);
    } catch (const CBlockException& caught) {
      throw CHighStructuresException(kind.read_error, kind.read_method, &caught);
    }
    WriteTrace(GlobalTraceFlag(2), kind.read_location, kind.read_message);
    header.Trace();
    return 0;
  });
}

// Traces the header, then writes it into block 0 and returns 0.
template <class Header>
int WriteHeader(CBFile& file, Header& header, const HeaderKind& kind) {
  return Guarded(kind.write_method, [&] {
    WriteTrace(GlobalTraceFlag(2), kind.write_location, kind.write_message);
    header.Trace();
    CBlock block(kHeaderUnits);
    LoadBlock0ForWrite(file, block, kind.write_error, kind.write_method);
    FieldWriter writer(block, Obscured(header.DBConnectionString));
    try {
      block.MoveTo(1);
      WalkFields(writer, header);
    } catch (const CBlockException& caught) {
      RaiseTooLarge(caught, kind.write_method);
    }
    StoreBlock0(file, block);
    return 0;
  });
}

// The trace line of a header at trace level 2: its own part (format over
// own), then the source that both headers end with, the connection string
// without its password.
template <class... Own>
void TraceHeader(std::string_view location, std::string_view format, const CHeaderFields& header,
                 const Own&... own) {
  const int32_t on = GlobalTraceFlag(2);
  if (on == 0) return;
  WriteTrace(on, location,
             std::string(format) + "DBConnectionString: %s, SQL: %s, UseSQLAsTable: %i", own...,
             MaskConnectionString(header.DBConnectionString), header.SQL,
             header.UseSQLAsTable);
}

}  // namespace

// ---- CHeaderFields ----

int CHeaderFields::GetColumnList(std::string& text) const {
  text = JoinColumns(Columns);
  return 0;
}

void CHeaderFields::ClearSource() {
  TableName.clear();
  UseSQLAsTable = 0;
  SQL.clear();
  Columns.RemoveAll();
  HasConnectionString = 0;
  DBConnectionString.clear();
}

// ---- CIndexHeader ----

CIndexHeader::CIndexHeader() = default;

int CIndexHeader::Clear() {
  ClearSource();
  IndexType = 0;
  FindexDataType = 0;
  SupportWeight = 0;
  SupportPhrases = 0;
  Separators.clear();
  DBDisplayName.clear();
  DBKind.clear();
  SupportStemming = 0;
  Reserved1 = 0;
  SortMax = 0;
  Extra1 = 0;
  Extra2 = 0;
  Extra3 = 1;
  UseUpdateKey = 0;
  UseCreateKey = 0;
  ReservedFlag = 0;
  return 0;
}

int CIndexHeader::ReadInfo(CBFile& file) { return ReadHeader(file, *this, kFindexKind); }

int CIndexHeader::WriteInfo(CBFile& file) { return WriteHeader(file, *this, kFindexKind); }

void CIndexHeader::Trace() const {
  TraceHeader("SALIB,DRLIB,ZOZED.(ZIRORUDE)CIndexHeader.Trace",
              "Index Info: Version: %s, IndexType: %i, FindexDataType: %i, SortMax: %i, "
              "Count: %i, KeyCount: %i, Separators: %s, DistinctWords: %i, SupportWeight: %i, "
              "SupportPhrases: %i, KeyName: %s, TableName: %s, IndexName %s, "
              "SupportStemming: %i, ",
              *this, Version, IndexType, FindexDataType, SortMax, Count, KeyCount,
              WideToAnsi(Separators), DistinctWords, static_cast<int32_t>(SupportWeight),
              static_cast<int32_t>(SupportPhrases), KeyName, TableName, IndexName,
              SupportStemming);
}

// ---- COrderInfo ----

COrderInfo::COrderInfo() = default;

int COrderInfo::Clear() {
  ClearSource();
  IgnoreChars.clear();
  ReservedFlag1 = 0;
  ReservedFlag2 = 0;
  IgnoreCase = 1;
  return 0;
}

int COrderInfo::ReadInfo(CBFile& file) { return ReadHeader(file, *this, kOrderKind); }

int COrderInfo::WriteInfo(CBFile& file) { return WriteHeader(file, *this, kOrderKind); }

void COrderInfo::Trace() const {
  TraceHeader("SALIB,ZOZED.(ZIRORUDE)COrderInfo.Trace",
              "Order info: Version: %s, OrderType: %i, RowCount: %i, KeyMax: %i, KeyName: %s, "
              "TableName: %s, OrderName %s, IgnoreChars: %s, IgnoreCase: %i, ColumnCount: %i, ",
              *this, Version, OrderType, RowCount, KeyMax, KeyName, TableName, OrderName,
              WideToAnsi(IgnoreChars), IgnoreCase, Columns.GetCount());
}
