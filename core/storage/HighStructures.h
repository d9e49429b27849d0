// The "HighStructures" unit: the findex header (CIndexHeader) and the order
// header (COrderInfo), each stored in block 0 of its block file. See
// doc/block_file_format.md for the field order and the version rule.
#pragma once

#include <cstdint>
#include <string>

#include "core/Collection.h"
#include "core/storage/FreeItem.h"
#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(HighStructures);

class CBFile;

// The version stamps of the headers this library writes, and the oldest
// format number it reads. Format 507 added the key-column pairs; 505 and
// 506 files are read without them.
inline constexpr char kHeaderVersionText[] = "5.07";
inline constexpr int32_t kHeaderFormatWritten = 507;
inline constexpr int32_t kHeaderFormatOldest = 505;
inline constexpr int32_t kHeaderFormatWithPairs = 507;

// FindexDataType of a findex built from a table (or a statement's SQL), and
// of a part of a flex-data index, which a program filled.
inline constexpr int32_t kTableFindexDataType = 1;
inline constexpr int32_t kFlexFindexDataType = 2;

// CHeaderFields holds what the findex header and the order header both
// store: the format, the source of the rows (a table or an SQL), the key and
// the columns, the connection, the build times and the identity of the
// connection. CIndexHeader and COrderInfo add their own fields; each field
// held here is read, written, checked and traced by one piece of code for
// both. Only the base of the two headers; owned, shared between threads and
// raised as the header it is part of.
class CHeaderFields {
 public:
  // The column names joined by "," in list order; empty without columns.
  int GetColumnList(std::string& text) const;

  int32_t IntVersion = 0;
  std::string Version;
  std::string TableName;
  int32_t UseSQLAsTable = 0;
  std::string SQL;
  std::string KeyName;
  // Per column of a findex: its name, 0, its weight, 0.
  CSafeArray Columns;
  int32_t HasConnectionString = 0;
  // In the clear in memory; encrypted in the file.
  std::string DBConnectionString;
  std::string DBDisplayName;
  CTimestamp BuildTime;
  CTimestamp LastUpdateTime;
  // The identity of the connection the findex or order was last defined on
  // (core/data/ConnectionIdentity.h); empty in headers written before it was
  // recorded.
  std::string defined_on_;

 protected:
  CHeaderFields() = default;

  // Resets the source, the columns and the connection.
  void ClearSource();
};

// CIndexHeader is the in-memory form of a findex header: the definition of
// the findex (source, key, columns, options), the counters of its last build
// and, in memory only, the kind word of a CREATE KEY statement. ReadInfo and
// WriteInfo move it to and from block 0 of an open CBFile; the fields are
// public and set directly by the statement execution and the builders. It
// owns its texts and column list. One thread at a time.
//
// ReadInfo raises CHighStructuresException: the version text for a format
// below 505, catalogue error 53 (kErrIndex) for a damaged block 0. WriteInfo
// raises error 29 (kErrFindexTooLarge) when the definition does not fit into
// block 0, and leaves the file unchanged then. Other failures are wrapped by
// the unit's guard. The connection string is encrypted in the file and
// never traced with its password.
class CIndexHeader : public CHeaderFields {
 public:
  CIndexHeader();

  // Resets what a new statement must not inherit; keeps the name, key, the
  // version, the counters, the timestamps and the key-column texts.
  int Clear();
  int ReadInfo(CBFile& file);
  int WriteInfo(CBFile& file);
  // The trace line of the header at trace level 2 (password left out).
  void Trace() const;
  // The item-row layout of the findex: weight and position items.
  CItemsDef GetItemsDef() const { return CItemsDef(SupportWeight, SupportPhrases, 0, 0); }

  int32_t Reserved0 = 0;
  int32_t BlockNum = 0;
  // Who wrote the findex: kTableFindexDataType or kFlexFindexDataType.
  int32_t FindexDataType = 0;
  int32_t IndexType = 0;
  std::string IndexName;
  std::u16string Separators;
  int16_t SupportWeight = 0;
  int16_t SupportPhrases = 0;
  int32_t SupportStemming = 0;
  int32_t Reserved1 = 0;
  int32_t SortMax = 0;
  int32_t Count = 0;
  int32_t KeyCount = 0;
  int32_t DistinctWords = 0;
  int32_t UseUpdateKey = 0;
  std::string UpdateKeyName;
  int32_t UseCreateKey = 0;
  std::string CreateKeyName;
  int32_t ReservedFlag = 0;
  std::string ReservedText;
  int32_t Extra1 = 0;
  int32_t Extra2 = 0;
  int32_t Extra3 = 1;
  // Not stored: the database kind word of a CREATE KEY statement.
  std::string DBKind;
};

// COrderInfo is the in-memory form of an order header, with the same
// ownership, threading and errors as CIndexHeader, except that a damaged
// block 0 raises catalogue error 68 (kErrReadingOrderInfo) when read and 69
// (kErrWritingOrderInfo) when written over.
class COrderInfo : public CHeaderFields {
 public:
  COrderInfo();

  // Resets the source, the columns, the compare options and the connection.
  int Clear();
  int ReadInfo(CBFile& file);
  int WriteInfo(CBFile& file);
  void Trace() const;

  int32_t OrderType = 0;
  std::string OrderName;
  int32_t RowCount = 0;
  int32_t KeyMax = 0;
  std::u16string IgnoreChars;
  int32_t IgnoreCase = 1;
  // 1 when the order has an update-time column, named by ReservedText1.
  int32_t ReservedFlag1 = 0;
  std::string ReservedText1;
  // 1 when a create-key column was given, named by ReservedText2.
  int32_t ReservedFlag2 = 0;
  std::string ReservedText2;
};
