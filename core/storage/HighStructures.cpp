#include "core/storage/HighStructures.h"

#include <string_view>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/ConnectionRules.h"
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

std::u16string TakeWideText(CBlock& block) {
  CWStr text;
  block.ReadStrW(text);
  return text.Text() != nullptr ? std::u16string(text.Text()) : std::u16string();
}

// An item count of the row layout: 0 or 1, anything else is damage.
int16_t TakeItemCount(CBlock& block, const char* method) {
  const int32_t value = block.ReadInt();
  if (value < 0 || value > 1) {
    WriteTrace(1, "ZIRORUDE_ERROR.HighStructures.ReadInfo",
               "Damaged header: item count %i (accepted 0 to 1)", value);
    throw CHighStructuresException(kErrIndex, method, nullptr);
  }
  return static_cast<int16_t>(value);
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

}  // namespace

// ---- CIndexHeader ----

CIndexHeader::CIndexHeader() = default;

int CIndexHeader::Clear() {
  IndexType = 0;
  FindexDataType = 0;
  SupportWeight = 0;
  SupportPhrases = 0;
  Columns.RemoveAll();
  Separators.clear();
  TableName.clear();
  HasConnectionString = 0;
  DBConnectionString.clear();
  DBDisplayName.clear();
  DBKind.clear();
  SQL.clear();
  UseSQLAsTable = 0;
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

int CIndexHeader::GetColumnList(std::string& text) const {
  text = JoinColumns(Columns);
  return 0;
}

void CIndexHeader::ReadFields(CBFile& file) {
  constexpr const char* kMethod = "CIndexHeader::ReadInfo";
  CBlock block(kHeaderUnits);
  LoadBlock0(file, block, kErrIndex, kMethod);
  try {
    Reserved0 = block.ReadInt();
    BlockNum = block.ReadInt();
    IntVersion = block.ReadInt();
    Version = TakeText(block);
    CheckVersion(IntVersion, Version,
                 "Unsupported index version. Norvex v%S does not support indexes build with "
                 "Norvex v%S");
    FindexDataType = block.ReadInt();
    IndexType = block.ReadInt();
    IndexName = TakeText(block);
    TableName = TakeText(block);
    UseSQLAsTable = block.ReadInt();
    SQL = TakeText(block);
    KeyName = TakeText(block);
    block.ReadList(Columns);
    Separators = TakeWideText(block);
    SupportWeight = TakeItemCount(block, kMethod);
    SupportPhrases = TakeItemCount(block, kMethod);
    SupportStemming = block.ReadInt();
    Reserved1 = block.ReadInt();
    SortMax = block.ReadInt();
    Count = block.ReadInt();
    KeyCount = block.ReadInt();
    DistinctWords = block.ReadInt();
    HasConnectionString = block.ReadInt();
    const std::string stored_connection = TakeText(block);
    DBDisplayName = TakeText(block);
    block.ReadDate(BuildTime);
    block.ReadDate(LastUpdateTime);
    Reveal(stored_connection, DBConnectionString, HasConnectionString,
           "ZIRORUDE_ERROR.CIndexHeader.ReadInfo");
    if (IntVersion >= kHeaderFormatWithPairs) {
      UseUpdateKey = block.ReadInt();
      UpdateKeyName = TakeText(block);
      UseCreateKey = block.ReadInt();
      CreateKeyName = TakeText(block);
      ReservedFlag = block.ReadInt();
      ReservedText = TakeText(block);
    }
    Extra1 = block.ReadInt();
    Extra2 = block.ReadInt();
    Extra3 = block.ReadInt();
    defined_on_ = IntVersion >= kHeaderFormatWithPairs ? TakeDefinedOn(block) : std::string();
  } catch (const CBlockException& caught) {
    throw CHighStructuresException(kErrIndex, kMethod, &caught);
  }
}

int CIndexHeader::ReadInfo(CBFile& file) {
  return Guarded("CIndexHeader::ReadInfo", [&] {
    ReadFields(file);
    WriteTrace(GlobalTraceFlag(2), "SALIB,DRLIB,ZOZED.(ZIRORUDE)CIndexHeader.ReadInfo",
               "Index info read");
    Trace();
    return 0;
  });
}

void CIndexHeader::WriteFields(CBFile& file) {
  constexpr const char* kMethod = "CIndexHeader::WriteInfo";
  CBlock block(kHeaderUnits);
  LoadBlock0ForWrite(file, block, kErrIndex, kMethod);
  const std::string stored_connection = Obscured(DBConnectionString);
  try {
    block.MoveTo(1);
    block.InsertInt(Reserved0);
    block.InsertInt(BlockNum);
    block.InsertInt(IntVersion);
    block.InsertStr(Version.c_str());
    block.InsertInt(FindexDataType);
    block.InsertInt(IndexType);
    block.InsertStr(IndexName.c_str());
    block.InsertStr(TableName.c_str());
    block.InsertInt(UseSQLAsTable);
    block.InsertStr(SQL.c_str());
    block.InsertStr(KeyName.c_str());
    block.InsertList(Columns);
    block.InsertStrW(Separators.c_str());
    block.InsertInt(SupportWeight);
    block.InsertInt(SupportPhrases);
    block.InsertInt(SupportStemming);
    block.InsertInt(Reserved1);
    block.InsertInt(SortMax);
    block.InsertInt(Count);
    block.InsertInt(KeyCount);
    block.InsertInt(DistinctWords);
    block.InsertInt(HasConnectionString);
    block.InsertStr(stored_connection.c_str());
    block.InsertStr(DBDisplayName.c_str());
    block.InsertDate(BuildTime);
    block.InsertDate(LastUpdateTime);
    block.InsertInt(UseUpdateKey);
    block.InsertStr(UpdateKeyName.c_str());
    block.InsertInt(UseCreateKey);
    block.InsertStr(CreateKeyName.c_str());
    block.InsertInt(ReservedFlag);
    block.InsertStr(ReservedText.c_str());
    block.InsertInt(Extra1);
    block.InsertInt(Extra2);
    block.InsertInt(Extra3);
    InsertDefinedOn(block, defined_on_);
  } catch (const CBlockException& caught) {
    RaiseTooLarge(caught, kMethod);
  }
  StoreBlock0(file, block);
}

int CIndexHeader::WriteInfo(CBFile& file) {
  return Guarded("CIndexHeader::WriteInfo", [&] {
    WriteTrace(GlobalTraceFlag(2), "SALIB,DRLIB.(ZIRORUDE)CIndexHeader.WriteInfo",
               "Writing index info");
    Trace();
    WriteFields(file);
    return 0;
  });
}

void CIndexHeader::Trace() const {
  const int32_t on = GlobalTraceFlag(2);
  if (on == 0) return;
  WriteTrace(on, "SALIB,DRLIB,ZOZED.(ZIRORUDE)CIndexHeader.Trace",
             "Index Info: Version: %s, IndexType: %i, FindexDataType: %i, SortMax: %i, "
             "Count: %i, KeyCount: %i, Separators: %s, DistinctWords: %i, SupportWeight: %i, "
             "SupportPhrases: %i, KeyName: %s, TableName: %s, IndexName %s, "
             "SupportStemming: %i, DBConnectionString: %s, SQL: %s, UseSQLAsTable: %i",
             Version, IndexType, FindexDataType, SortMax, Count, KeyCount,
             WideToAnsi(Separators), DistinctWords, static_cast<int32_t>(SupportWeight),
             static_cast<int32_t>(SupportPhrases), KeyName, TableName, IndexName,
             SupportStemming, MaskConnectionString(DBConnectionString), SQL, UseSQLAsTable);
}

// ---- COrderInfo ----

COrderInfo::COrderInfo() = default;

int COrderInfo::Clear() {
  TableName.clear();
  DBConnectionString.clear();
  SQL.clear();
  UseSQLAsTable = 0;
  Columns.RemoveAll();
  IgnoreChars.clear();
  HasConnectionString = 0;
  ReservedFlag1 = 0;
  ReservedFlag2 = 0;
  IgnoreCase = 1;
  return 0;
}

int COrderInfo::GetColumnList(std::string& text) const {
  text = JoinColumns(Columns);
  return 0;
}

void COrderInfo::ReadFields(CBFile& file) {
  constexpr const char* kMethod = "COrderInfo::ReadInfo";
  CBlock block(kHeaderUnits);
  LoadBlock0(file, block, kErrReadingOrderInfo, kMethod);
  try {
    IntVersion = block.ReadInt();
    Version = TakeText(block);
    CheckVersion(IntVersion, Version,
                 "Unsupported order version. Norvex v%S does not support orders build with "
                 "Norvex v%S");
    OrderType = block.ReadInt();
    OrderName = TakeText(block);
    TableName = TakeText(block);
    UseSQLAsTable = block.ReadInt();
    SQL = TakeText(block);
    block.ReadList(Columns);
    KeyName = TakeText(block);
    RowCount = block.ReadInt();
    KeyMax = block.ReadInt();
    IgnoreChars = TakeWideText(block);
    IgnoreCase = block.ReadInt();
    HasConnectionString = block.ReadInt();
    const std::string stored_connection = TakeText(block);
    DBDisplayName = TakeText(block);
    block.ReadDate(BuildTime);
    block.ReadDate(LastUpdateTime);
    Reveal(stored_connection, DBConnectionString, HasConnectionString,
           "ZIRORUDE_ERROR.COrderInfo.ReadInfo");
    if (IntVersion >= kHeaderFormatWithPairs) {
      ReservedFlag1 = block.ReadInt();
      ReservedText1 = TakeText(block);
      ReservedFlag2 = block.ReadInt();
      ReservedText2 = TakeText(block);
      defined_on_ = TakeDefinedOn(block);
    } else {
      defined_on_.clear();
    }
  } catch (const CBlockException& caught) {
    throw CHighStructuresException(kErrReadingOrderInfo, kMethod, &caught);
  }
}

int COrderInfo::ReadInfo(CBFile& file) {
  return Guarded("COrderInfo::ReadInfo", [&] {
    ReadFields(file);
    WriteTrace(GlobalTraceFlag(2), "SALIB,ZOZED.(ZIRORUDE)COrderInfo.ReadInfo",
               "Order info read");
    Trace();
    return 0;
  });
}

void COrderInfo::WriteFields(CBFile& file) {
  constexpr const char* kMethod = "COrderInfo::WriteInfo";
  CBlock block(kHeaderUnits);
  LoadBlock0ForWrite(file, block, kErrWritingOrderInfo, kMethod);
  const std::string stored_connection = Obscured(DBConnectionString);
  try {
    block.MoveTo(1);
    block.InsertInt(IntVersion);
    block.InsertStr(Version.c_str());
    block.InsertInt(OrderType);
    block.InsertStr(OrderName.c_str());
    block.InsertStr(TableName.c_str());
    block.InsertInt(UseSQLAsTable);
    block.InsertStr(SQL.c_str());
    block.InsertList(Columns);
    block.InsertStr(KeyName.c_str());
    block.InsertInt(RowCount);
    block.InsertInt(KeyMax);
    block.InsertStrW(IgnoreChars.c_str());
    block.InsertInt(IgnoreCase);
    block.InsertInt(HasConnectionString);
    block.InsertStr(stored_connection.c_str());
    block.InsertStr(DBDisplayName.c_str());
    block.InsertDate(BuildTime);
    block.InsertDate(LastUpdateTime);
    block.InsertInt(ReservedFlag1);
    block.InsertStr(ReservedText1.c_str());
    block.InsertInt(ReservedFlag2);
    block.InsertStr(ReservedText2.c_str());
    InsertDefinedOn(block, defined_on_);
  } catch (const CBlockException& caught) {
    RaiseTooLarge(caught, kMethod);
  }
  StoreBlock0(file, block);
}

int COrderInfo::WriteInfo(CBFile& file) {
  return Guarded("COrderInfo::WriteInfo", [&] {
    WriteTrace(GlobalTraceFlag(2), "SALIB,ZOZED.(ZIRORUDE)COrderInfo.WriteInfo",
               "Writing order info");
    Trace();
    WriteFields(file);
    return 0;
  });
}

void COrderInfo::Trace() const {
  const int32_t on = GlobalTraceFlag(2);
  if (on == 0) return;
  WriteTrace(on, "SALIB,ZOZED.(ZIRORUDE)COrderInfo.Trace",
             "Order info: Version: %s, OrderType: %i, RowCount: %i, KeyMax: %i, KeyName: %s, "
             "TableName: %s, OrderName %s, IgnoreChars: %s, IgnoreCase: %i, ColumnCount: %i, "
             "DBConnectionString: %s, SQL: %s, UseSQLAsTable: %i",
             Version, OrderType, RowCount, KeyMax, KeyName, TableName, OrderName,
             WideToAnsi(IgnoreChars), IgnoreCase, Columns.GetCount(),
             MaskConnectionString(DBConnectionString), SQL, UseSQLAsTable);
}
