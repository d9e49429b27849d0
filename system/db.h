// The "db" unit: the creatable class of the system-services server Kestrin,
// its remote request numbers and its registration in the class registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/wire/ECComClient.h"
#include "core/data/ItemConnection.h"
#include "errors/Exception.h"
#include "platform/ComStatus.h"
#include "system/Idb.h"
#include "system/KeStartPoint.h"

NVX_EXCEPTION_CLASS(Kestrin);

namespace kestrin {

// Remote request numbers of the methods. The engine server
// (tools/KeSession.cpp) answers the same list; keep both in step.
enum KeRequest : int32_t {
  kKeSetUser = 3,
  kKeConnectToDatabase = 4,
  kKeGetSkmKey = 5,
  kKeGetExplorePath = 6,
  kKeSetSkmKey = 7,
  kKeExecuteSQL = 9,
  kKeGetColVal = 10,
  kKeGetColName = 11,
  kKeGetColType = 12,
  kKeGetColSize = 13,
  kKeMoveNext = 14,
  kKeClose = 15,
  kKeTestDBConnection = 16,
  kKeEOF = 17,
  kKeGetAllTables = 22,
  kKeGetTableInfo = 23,
  kKeGetAllColumns = 24,
  kKeGetColumnInfo = 25,
  kKeBuildPackage = 26,
  kKeCheckRules = 27,
  kKeOpenForSql = 29,
  kKeCloseForSql = 30,
  kKeCloseSqlCursor = 31,
  kKeGetTraceLevel = 32,
  kKeSetTraceLevel = 35,
  kKeGetAllGroups = 38,
  kKeGetAllFindexes = 39,
  kKeDeleteGroup = 40,
  kKeCreateGroup = 42,
  kKeLoadText = 43,
  kKeSaveText = 44,
  kKeDeleteFile = 45,
  kKeGetAllFiles = 72,
  kKeGetAllDSNAndDrivers = 86,
  kKeDoAccessOperation = 87,
  kKeSetDBConnectionString = 95,
  kKeGetPath = 106,
  kKeSetDataPath = 107,
};

// The settings-file value that holds the engine server's port for this
// class.
inline constexpr char kSettingClientKePort[] = "client_keport";

// db implements Idb. In local mode (a new object) every method runs on the
// object's start point; after ConnectToServer every method is sent as one
// request to the engine server at that dotted IPv4 address and the port of
// "client_keport", and answered from its reply; ConnectToServer,
// DisconnectFromServer and GetVersion always run here. A reply with a
// status other than 0 fails the call with the server's text and keeps the
// connection; a broken connection during a call disconnects the object,
// whose next calls run locally on its start point with the settings it had.
// Settings sent to a server do not reach the start point.
// ConnectToDatabase and SetDBConnectionString refuse, here and before any
// request, a data source, user, password or connection string holding a
// character that Windows-1252 lacks (LoginTextRefusal,
// core/connection/ConnectionRules.h): no login is tried with it altered.
//
// Ownership: the object owns its start point and its socket client; the
// destructor disconnects first. Threads: all calls on the thread that made
// the object, one at a time. Nothing is thrown: every failure is
// DISP_E_EXCEPTION with an error record, source "Kestrin.db.5.0".
class db : public ComObject, public Idb, public IItemConnection {
 public:
  db();
  db(const db&) = delete;
  db& operator=(const db&) = delete;
  ~db() override;

  using Idb::GetAllDSNAndDrivers;
  using Idb::GetAllFiles;

  HRESULT setuser(const std::u16string& str) override;
  HRESULT ConnectToDatabase(const std::u16string& dsn, const std::u16string& uid,
                            const std::u16string& pwd) override;
  HRESULT getskmkey(const std::u16string& name, std::u16string* retval) override;
  HRESULT setskmkey(const std::u16string& name, const std::u16string& str) override;
  HRESULT ExecuteSQL(const std::u16string& str, int32_t* retval) override;
  HRESULT GetColVal(int32_t num, CVariant* retval) override;
  HRESULT GetColName(int32_t num, std::u16string* retval) override;
  HRESULT GetColType(int32_t num, int32_t* retval) override;
  HRESULT GetColSize(int32_t num, int32_t* retval) override;
  HRESULT MoveNext() override;
  HRESULT Close() override;
  HRESULT TestDBConnection(VARIANT_BOOL* retval) override;
  HRESULT get_EOF(VARIANT_BOOL* retval) override;
  HRESULT GetAllTables() override;
  HRESULT GetTableInfo(int32_t num, std::u16string* retval) override;
  HRESULT GetAllColumns(const std::u16string& sTableName) override;
  HRESULT GetColumnInfo(int32_t num, std::u16string* retval) override;
  HRESULT BuildPackage() override;
  HRESULT CheckRules(const std::u16string& bFileName) override;
  HRESULT OpenForSql() override;
  HRESULT CloseForSql() override;
  HRESULT CloseSqlCursor() override;
  HRESULT GetTraceLevel(int32_t* retval) override;
  HRESULT SetTraceLevel(int32_t nTraceLevel) override;
  HRESULT getexplorepath(const std::u16string& name, std::u16string* retval) override;
  HRESULT ConnectToServer(const std::u16string& sServerName) override;
  HRESULT DisconnectFromServer() override;
  HRESULT GetAllGroups(const std::u16string& Path, std::u16string* retval) override;
  HRESULT GetAllFindexes(const std::u16string& Path, std::u16string* retval) override;
  HRESULT DeleteGroup(const std::u16string& GroupName) override;
  HRESULT CreateGroup(const std::u16string& Path) override;
  HRESULT SaveText(const std::u16string& Path, const std::u16string& Text) override;
  HRESULT LoadText(const std::u16string& Path, std::u16string* retval) override;
  HRESULT DeleteFile(const std::u16string& Path) override;
  HRESULT GetAllFiles(const std::u16string& Path, const std::u16string& Type,
                      VARIANT_BOOL IncludeFileExtention, std::u16string* retval) override;
  HRESULT GetAllDSNAndDrivers(nvxDSNTypeEnum DSNType, std::u16string* retval) override;
  HRESULT DoAccessOperation(const std::u16string& Path, int32_t Operation) override;
  HRESULT SetDBConnectionString(const std::u16string& DBConnectionString,
                                const std::u16string& DBDisplayName = u"") override;
  HRESULT GetVersion(std::u16string* retval) override;
  // Remote only (core/data/ItemConnection.h): the server lends the session the
  // item's saved connection (tools/ItemLoan.h: it tests it, and runs no SQL
  // of the client on it). On this machine it fails: the caller reads the
  // item through the command object and sets the string.
  HRESULT UseSavedConnection(VARIANT_BOOL Order, const std::u16string& Group,
                             const std::u16string& Name) override;
  HRESULT GetPath(patPathEnum Path, std::u16string* retval) override;
  HRESULT SetDataPath(const std::u16string& DataPath) override;

  // Sets the error record of a caught exception; returns DISP_E_EXCEPTION.
  HRESULT ReportException(CException& caught);
  // The variant of a column value: texts as strings (a timestamp as
  // "year-month-day hour:minute:second" without leading zeros), an integer
  // as a 32-bit integer; any other type leaves the variant untouched.
  static void ValueToVariant(const CValue& value, CVariant& variant);

  bool IsRemote() const { return m_bRemote != 0; }
  const std::string& ServerName() const { return m_sServer; }
  // The start point, for the engine server's checks of what a remote
  // request names (the group folder of DeleteGroup).
  CKeStartPoint& StartPoint() { return *m_oStartPoint; }

 private:
  // The local operation, or the request (written by `send` after the
  // request number) and its reply (read by `receive` after status 0), with
  // the common failure handling.
  HRESULT Call(int32_t request, const std::function<void()>& local,
               const std::function<void(CStream&)>& send,
               const std::function<void(CStream&)>& receive);
  // A call whose only result is one 8-bit text, widened into retval.
  HRESULT TextCall(int32_t request, const std::function<void(std::string&)>& local,
                   const std::function<void(CStream&)>& send, std::u16string* retval);
  HRESULT IntCall(int32_t request, const std::function<void(int32_t&)>& local,
                  const std::function<void(CStream&)>& send, int32_t* retval);
  void Disconnect();

  std::string m_sServer;
  int32_t m_bRemote = 0;
  std::unique_ptr<CKeStartPoint> m_oStartPoint;
  std::unique_ptr<CECComClient> m_oClient;
};

// Registers db under "Kestrin.db" and "Kestrin.db.5.0" (also done when the
// library is loaded).
void RegisterDbClass();

}  // namespace kestrin
