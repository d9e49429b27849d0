// The interface of the system-services server's class `db`, as its clients
// see it: the methods in interface order, their defaults, the ProgIDs and
// the enumerations of the data-source kinds and the folder kinds. Every
// method returns an HRESULT: S_OK, or DISP_E_EXCEPTION with an error record
// on the calling thread (platform/ComStatus.h) whose source is
// "Kestrin.db.5.0". Results are set only on success. Objects are created by
// ProgID and used from the thread that created them:
//
//   auto system = CreateObject<kestrin::Idb>(kestrin::kKestrinProgId);
//   std::u16string home;
//   if (system && system->GetPath(patFullPathHome, &home) == S_OK) ...
//
// In namespace kestrin, apart from the other servers' interfaces of the
// same name.
#pragma once

#include <cstdint>
#include <string>

#include "core/STDFUN.h"  // patPathEnum, the folder kinds of GetPath
#include "platform/ComStatus.h"
#include "platform/Variant.h"

namespace kestrin {

inline constexpr char kKestrinProgId[] = "Kestrin.db";
inline constexpr char kKestrinVersionedProgId[] = "Kestrin.db.5.0";

// Which ODBC data sources GetAllDSNAndDrivers lists. The object model's
// nvxDSNTypes has the same values.
enum nvxDSNTypeEnum : int32_t {
  nvxDSNAll = 0,
  nvxDSNSystem = 1,
  nvxDSNLocal = 2,
};

// Text lists (groups, findexes, files, data sources) are one text in which
// every entry is followed by ";". Paths use "/"; folders from GetPath end
// in "/".
class Idb {
 public:
  // Defined in the library, so that a program using the interface loads it
  // (and with it the registration of its ProgIDs).
  virtual ~Idb();

  virtual HRESULT setuser(const std::u16string& str) = 0;
  virtual HRESULT ConnectToDatabase(const std::u16string& dsn, const std::u16string& uid,
                                    const std::u16string& pwd) = 0;
  virtual HRESULT getskmkey(const std::u16string& name, std::u16string* retval) = 0;
  virtual HRESULT setskmkey(const std::u16string& name, const std::u16string& str) = 0;
  // Runs one SQL text; the result is its number of result columns.
  virtual HRESULT ExecuteSQL(const std::u16string& str, int32_t* retval) = 0;
  // Column values of the current row: a text (SQL NULL reads as "null"), a
  // 32-bit integer, or a timestamp as "2001-3-5 9:7:0".
  virtual HRESULT GetColVal(int32_t num, CVariant* retval) = 0;
  virtual HRESULT GetColName(int32_t num, std::u16string* retval) = 0;
  virtual HRESULT GetColType(int32_t num, int32_t* retval) = 0;
  virtual HRESULT GetColSize(int32_t num, int32_t* retval) = 0;
  virtual HRESULT MoveNext() = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT TestDBConnection(VARIANT_BOOL* retval) = 0;
  // The property EOF (a C macro, hence the accessor's name): 1 when there
  // is no current row, else 0.
  virtual HRESULT get_EOF(VARIANT_BOOL* retval) = 0;
  virtual HRESULT GetAllTables() = 0;
  virtual HRESULT GetTableInfo(int32_t num, std::u16string* retval) = 0;
  virtual HRESULT GetAllColumns(const std::u16string& sTableName) = 0;
  virtual HRESULT GetColumnInfo(int32_t num, std::u16string* retval) = 0;
  virtual HRESULT BuildPackage() = 0;
  virtual HRESULT CheckRules(const std::u16string& bFileName) = 0;
  virtual HRESULT OpenForSql() = 0;
  virtual HRESULT CloseForSql() = 0;
  virtual HRESULT CloseSqlCursor() = 0;
  // 0 to 3.
  virtual HRESULT GetTraceLevel(int32_t* retval) = 0;
  virtual HRESULT SetTraceLevel(int32_t nTraceLevel) = 0;
  virtual HRESULT getexplorepath(const std::u16string& name, std::u16string* retval) = 0;
  virtual HRESULT ConnectToServer(const std::u16string& sServerName) = 0;
  virtual HRESULT DisconnectFromServer() = 0;
  virtual HRESULT GetAllGroups(const std::u16string& Path, std::u16string* retval) = 0;
  virtual HRESULT GetAllFindexes(const std::u16string& Path, std::u16string* retval) = 0;
  virtual HRESULT DeleteGroup(const std::u16string& GroupName) = 0;
  virtual HRESULT CreateGroup(const std::u16string& Path) = 0;
  virtual HRESULT SaveText(const std::u16string& Path, const std::u16string& Text) = 0;
  virtual HRESULT LoadText(const std::u16string& Path, std::u16string* retval) = 0;
  virtual HRESULT DeleteFile(const std::u16string& Path) = 0;
  virtual HRESULT GetAllFiles(const std::u16string& Path, const std::u16string& Type,
                              VARIANT_BOOL IncludeFileExtention, std::u16string* retval) = 0;
  // IncludeFileExtention defaults to false.
  HRESULT GetAllFiles(const std::u16string& Path, const std::u16string& Type,
                      std::u16string* retval) {
    return GetAllFiles(Path, Type, VARIANT_FALSE, retval);
  }
  virtual HRESULT GetAllDSNAndDrivers(nvxDSNTypeEnum DSNType, std::u16string* retval) = 0;
  // DSNType defaults to nvxDSNAll.
  HRESULT GetAllDSNAndDrivers(std::u16string* retval) {
    return GetAllDSNAndDrivers(nvxDSNAll, retval);
  }
  // Operation 1 creates a new database file (and a data source named after
  // it), 2 compacts one.
  virtual HRESULT DoAccessOperation(const std::u16string& Path, int32_t Operation) = 0;
  virtual HRESULT SetDBConnectionString(const std::u16string& DBConnectionString,
                                        const std::u16string& DBDisplayName = u"") = 0;
  virtual HRESULT GetVersion(std::u16string* retval) = 0;
  virtual HRESULT GetPath(patPathEnum Path, std::u16string* retval) = 0;
  virtual HRESULT SetDataPath(const std::u16string& DataPath) = 0;
};

}  // namespace kestrin
