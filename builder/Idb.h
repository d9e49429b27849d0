// The interface of the command server's class `db`, as its clients see it:
// the methods, their defaults, their dispatch ids and the enumerations of
// the info kinds and text-function types. Every method returns an HRESULT:
// S_OK, or DISP_E_EXCEPTION with an error record on the calling thread
// (platform/ComStatus.h) whose source is the class's ProgID.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ComStatus.h"
#include "platform/Variant.h"

// The ProgIDs of class `db`.
inline constexpr char kSarnicProgId[] = "Sarnic.db";
// A second ProgID of the same class `db`: the plain one with a version appended. Both name this
// class, so an object can be created by either.
inline constexpr char kSarnicVersionedProgId[] = "Sarnic.db.5.0";

// The info kinds of a findex, which a client passes as GetFindexInfo's int32_t InfoType. Every
// value is given explicitly, so the numbers are neither in order nor contiguous, and moving a line
// changes nothing. Changing a number changes what an existing client asks for, since only the
// number crosses the interface.
enum idxInfoEnum : int32_t {
  idxTableName = 1,
  idxColumnNames = 2,
  idxKeyName = 3,
  // idxType is 72, while idxTypeName on the next line is 5. The order of the lines says nothing of
  // the values.
  idxType = 72,
  idxTypeName = 5,
  idxWordCount = 6,
  idxDistinctWordCount = 11,
  idxKeyCount = 7,
  idxSeparators = 8,
  idxScoreSupport = 9,
  idxPhasesSupport = 13,
  idxStemmingSupport = 50,
  idxVersion = 10,
  idxFracmentationLevel = 21,
  idxSQLUsedAsTable = 49,
  idxSQLSelect = 36,
  idxHasConnectionString = 71,
  idxDBConnectionString = 35,
  idxDBDisplayName = 47,
  idxBuildTime = 69,
  idxLastUpdateTime = 70,
};

// The info kinds of an order, passed as GetOrderInfo's InfoType. Every kind named as in
// idxInfoEnum keeps its number there (table name 1 through has-connection-string 71), so one
// number asks the same of a findex and an order. The exceptions are the type and the type name,
// which are 74 and 73 here but 72 and 5 for a findex.
enum odrInfoEnum : int32_t {
  odrTableName = 1,
  odrColumnNames = 2,
  odrKeyName = 3,
  odrVersion = 10,
  odrDBConnectionString = 35,
  odrSQLSelect = 36,
  odrDBDisplayName = 47,
  odrSQLUsedAsTable = 49,
  odrBuildTime = 69,
  odrLastUpdateTime = 70,
  odrHasConnectionString = 71,
  // odrTypeName 73 and odrType 74 are the only numbers here that idxInfoEnum does not also use.
  odrTypeName = 73,
  odrType = 74,
};

// AddFunction takes FunctionType as a plain int32_t, so these numbers are what a client passes.
// Nothing in the parameter's type keeps other numbers out.
enum fncFunctionTypeEnum : int32_t {
  fncSubText = 1,
  fncReplaceText = 2,
  fncIgnorreText = 3,
};

// Idb: the command server's methods in slot order; the comment before each
// gives its dispatch id. Objects are created by ProgID and used from the
// thread that created them.
class Idb {
 public:
  // Virtual, so deleting an implementation through an Idb pointer runs the implementation's own
  // destructor as well.
  virtual ~Idb() = default;

  // 1
  virtual HRESULT Execute(const std::u16string& Sql, VARIANT_BOOL Blocking = VARIANT_TRUE) = 0;
  // 2
  virtual HRESULT ConnectToDatabase(const std::u16string& Dsn, const std::u16string& Uid = u"",
                                    const std::u16string& Pwd = u"") = 0;
  // 3
  virtual HRESULT SetGroup(const std::u16string& Group) = 0;
  // 4
  virtual HRESULT SetDataPath(const std::u16string& Path) = 0;
  // 5
  virtual HRESULT ConnectToServer(const std::u16string& ServerName) = 0;
  // 6
  virtual HRESULT DisconnectFromServer() = 0;
  // 7
  virtual HRESULT SetProcessRights() = 0;
  // 8
  virtual HRESULT GetErrorNumber(int32_t* ret) = 0;
  // 9
  virtual HRESULT GetErrorMsg(std::u16string* ret) = 0;
  // 10
  virtual HRESULT GetProgress(int32_t* ret) = 0;
  // 11
  virtual HRESULT GetFindexInfo(const std::u16string& Group, const std::u16string& FindexName,
                                int32_t InfoType, std::u16string* retval) = 0;
  // 12
  virtual HRESULT GetOrderInfo(const std::u16string& Group, const std::u16string& OrderName,
                               int32_t InfoType, std::u16string* retval) = 0;
  // 13
  virtual HRESULT DropFindex(const std::u16string& FindexName) = 0;
  // 14
  virtual HRESULT FindexExist(const std::u16string& FindexName, const std::u16string& Group,
                              VARIANT_BOOL* retval) = 0;
  // 15
  virtual HRESULT TestDBConnection(VARIANT_BOOL* retval) = 0;
  // 16
  virtual HRESULT DropOrder(const std::u16string& OrderName) = 0;
  // 17
  virtual HRESULT AddFunction(const std::u16string& Scope, int32_t FunctionType,
                              const CVariant& Par1 = {}, const CVariant& Par2 = {},
                              const CVariant& Par3 = {}) = 0;
  // 18
  virtual HRESULT RemoveFunction(const std::u16string& Scope) = 0;
  // 19
  virtual HRESULT RemoveAllFunctions() = 0;
  // 20
  virtual HRESULT CreateFindex(const std::u16string& IndexName, const std::u16string& SQLSelect,
                               const std::u16string& IndexColumns,
                               const std::u16string& KeyColumn,
                               VARIANT_BOOL SupportScore = VARIANT_FALSE,
                               VARIANT_BOOL SupportPhrases = VARIANT_TRUE,
                               VARIANT_BOOL UseStemming = VARIANT_FALSE,
                               const std::u16string& Separators = u"",
                               VARIANT_BOOL UseDefaultSeparators = VARIANT_TRUE,
                               VARIANT_BOOL SaveConnection = VARIANT_FALSE,
                               VARIANT_BOOL Blocking = VARIANT_TRUE) = 0;
  // 21
  virtual HRESULT CreateOrder(const std::u16string& OrderName, const std::u16string& SQLSelect,
                              const std::u16string& OrderColumns,
                              const std::u16string& KeyColumn,
                              VARIANT_BOOL SaveConnection = VARIANT_FALSE,
                              VARIANT_BOOL Blocking = VARIANT_TRUE) = 0;
  // 22
  virtual HRESULT SetDBConnectionString(const std::u16string& DBConnectionString,
                                        const std::u16string& DBDisplayName = u"") = 0;
  // 23
  virtual HRESULT GetVersion(std::u16string* retval) = 0;
};
