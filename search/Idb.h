// The interface of the search server's class `db`, as its clients see it:
// the methods in dispatch order (ids 1 to 29), their defaults, and the
// ProgIDs. Every method returns an HRESULT: S_OK, or DISP_E_EXCEPTION with
// an error record on the calling thread (platform/ComStatus.h) whose source
// is "Norvex.db.5.0". Objects are created by ProgID and used from the
// thread that created them. In namespace norvex, apart from the command
// server's interface of the same name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComStatus.h"

namespace norvex {

// The automation Boolean of 16 bits: true is -1, false 0.
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

inline constexpr char kNorvexProgId[] = "Norvex.db";
inline constexpr char kNorvexVersionedProgId[] = "Norvex.db.5.0";

class Idb {
 public:
  virtual ~Idb() = default;
  // 1
  virtual HRESULT Execute(const std::u16string& SqlStatement,
                          VARIANT_BOOL AddNewResultSet = VARIANT_TRUE) = 0;
  // 2
  virtual HRESULT GetSql(int32_t Start, int32_t Count, std::u16string* retval) = 0;
  // 3
  virtual HRESULT GetVersion(std::u16string* retval) = 0;
  // 4
  virtual HRESULT GetTotal(int32_t* retval) = 0;
  // 5
  virtual HRESULT GetNum(int32_t* retval) = 0;
  // 6
  virtual HRESULT Close() = 0;
  // 7
  virtual HRESULT GetTruncInfo(int32_t* retval) = 0;
  // 8
  virtual HRESULT MoveNext() = 0;
  // 9
  virtual HRESULT MovePrev() = 0;
  // 10
  virtual HRESULT GetCount(const std::u16string& ColumnName, int32_t* retval) = 0;
  // 11
  virtual HRESULT GetValue(const std::u16string& ColumnName, int32_t* retval) = 0;
  // 12
  virtual HRESULT SetGroup(const std::u16string& user) = 0;
  // 13
  virtual HRESULT SetDataPath(const std::u16string& sPath) = 0;
  // 14
  virtual HRESULT GetGroupString(const std::u16string& ColumnName, std::u16string* retval) = 0;
  // 15
  virtual HRESULT OrderBy(const std::u16string& ColumnNames,
                          VARIANT_BOOL AddOrderClause = VARIANT_TRUE) = 0;
  // 16
  virtual HRESULT CollectGroups() = 0;
  // 17: the property EOF
  virtual HRESULT get_EOF(VARIANT_BOOL* pVal) = 0;
  // 18
  virtual HRESULT GetRawKeyString(int32_t Start, int32_t Count, int32_t CmdNumber,
                                  std::u16string* retval) = 0;
  // 19
  virtual HRESULT ConnectToServer(const std::u16string& ServerName) = 0;
  // 20
  virtual HRESULT DisconnectFromServer() = 0;
  // 21
  virtual HRESULT SetLimits(int32_t Start, int32_t Count) = 0;
  // 22
  virtual HRESULT GetTotalGroups(int32_t* retval) = 0;
  // 23
  virtual HRESULT GetNumGroups(int32_t* retval) = 0;
  // 24
  virtual HRESULT GetGroupSql(int32_t Start, int32_t Count, const std::u16string& ColumnName,
                              std::u16string* retval) = 0;
  // 25
  virtual HRESULT GetFindexWords(const std::u16string& FindexName, int32_t Start, int32_t Count,
                                 const std::u16string& Filter, const std::u16string& Separator,
                                 std::u16string* retval) = 0;
  // 26
  virtual HRESULT GetTotalWords(int32_t* retval) = 0;
  // 27
  virtual HRESULT GetNumWords(int32_t* retval) = 0;
  // 28
  virtual HRESULT ValidateStatement(const std::u16string& SqlStatement,
                                    std::u16string* retval) = 0;
  // 29
  virtual HRESULT GetMaxScore(int32_t* retval) = 0;
};

}  // namespace norvex
