// The "db" unit: the creatable class of the command server Sarnic, and its
// registration in the class registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "builder/Idb.h"
#include "builder/SaStartPoint.h"
#include "builder/SavedItem.h"
#include "core/data/ItemConnection.h"
#include "core/wire/ECComClient.h"
#include "errors/Exception.h"
#include "platform/ComStatus.h"

NVX_EXCEPTION_CLASS(Sarnic);

// Remote request numbers of the command server's methods. The engine
// server (tools/nvxserver.cpp) answers the same list; keep both in step.
constexpr int32_t kRequestGetFindexInfo = 1;
constexpr int32_t kRequestExecute = 2;
constexpr int32_t kRequestConnectToDatabase = 4;
constexpr int32_t kRequestTestDBConnection = 16;
constexpr int32_t kRequestDropFindex = 18;
constexpr int32_t kRequestFindexExist = 28;
constexpr int32_t kRequestGetProgress = 33;
constexpr int32_t kRequestGetErrorNumber = 34;
constexpr int32_t kRequestGetErrorMsg = 41;
constexpr int32_t kRequestSetGroup = 46;
constexpr int32_t kRequestSetDataPath = 50;
constexpr int32_t kRequestSetDBConnectionString = 95;
constexpr int32_t kRequestGetOrderInfo = 99;
constexpr int32_t kRequestDropOrder = 100;
constexpr int32_t kRequestCreateOrder = 108;
constexpr int32_t kRequestCreateFindex = 109;
// ISavedItem::GetSavedItem; the answer holds saved passwords masked.
constexpr int32_t kRequestGetSavedItem = 130;

// The settings-file value that holds the engine server's port.
inline constexpr char kSettingClientSaPort[] = "client_saport";

// db implements Idb, ISavedItem and IItemConnection. In local mode every method runs on the object's start
// point; after ConnectToServer every method that has a request is sent to
// the engine server over the object's socket client and answered from the
// reply; ConnectToServer, DisconnectFromServer, SetProcessRights and
// GetVersion always run here, and the text-function methods are refused
// remotely. Remotely GetSavedItem gives saved passwords masked and
// UseSavedConnection has the server lend the session the item's saved
// connection, on which it runs that item's update alone (tools/ItemLoan.h). A broken connection during a remote call disconnects the
// object, which is then local again. CreateFindex and CreateOrder refuse,
// here and before any request, a name, SQL, column or key holding a
// character that Windows-1252 lacks (the definition is 1252 text);
// ConnectToDatabase and SetDBConnectionString, here and before any
// request, a data source, user, password or connection string holding one
// (LoginTextRefusal, core/connection/ConnectionRules.h): no login is tried
// with it altered.
//
// Ownership: the object owns its start point (whose destruction waits for
// its workers) and its socket client; the destructor disconnects first.
// Threads: all calls on the thread that created the object, one at a time.
// Nothing is thrown: every failure is a DISP_E_EXCEPTION with an error
// record on the calling thread, source "Sarnic.db.5.0".
class db : public ComObject, public Idb, public ISavedItem, public IItemConnection {
 public:
  db();
  db(const db&) = delete;
  db& operator=(const db&) = delete;
  ~db() override;

  HRESULT Execute(const std::u16string& Sql, VARIANT_BOOL Blocking = VARIANT_TRUE) override;
  HRESULT ConnectToDatabase(const std::u16string& Dsn, const std::u16string& Uid = u"",
                            const std::u16string& Pwd = u"") override;
  HRESULT SetGroup(const std::u16string& Group) override;
  HRESULT SetDataPath(const std::u16string& Path) override;
  HRESULT ConnectToServer(const std::u16string& ServerName) override;
  HRESULT DisconnectFromServer() override;
  HRESULT SetProcessRights() override;
  HRESULT GetErrorNumber(int32_t* ret) override;
  HRESULT GetErrorMsg(std::u16string* ret) override;
  HRESULT GetProgress(int32_t* ret) override;
  HRESULT GetFindexInfo(const std::u16string& Group, const std::u16string& FindexName,
                        int32_t InfoType, std::u16string* retval) override;
  HRESULT GetOrderInfo(const std::u16string& Group, const std::u16string& OrderName,
                       int32_t InfoType, std::u16string* retval) override;
  HRESULT DropFindex(const std::u16string& FindexName) override;
  HRESULT FindexExist(const std::u16string& FindexName, const std::u16string& Group,
                      VARIANT_BOOL* retval) override;
  HRESULT TestDBConnection(VARIANT_BOOL* retval) override;
  HRESULT DropOrder(const std::u16string& OrderName) override;
  HRESULT AddFunction(const std::u16string& Scope, int32_t FunctionType,
                      const CVariant& Par1 = {}, const CVariant& Par2 = {},
                      const CVariant& Par3 = {}) override;
  HRESULT RemoveFunction(const std::u16string& Scope) override;
  HRESULT RemoveAllFunctions() override;
  HRESULT CreateFindex(const std::u16string& IndexName, const std::u16string& SQLSelect,
                       const std::u16string& IndexColumns, const std::u16string& KeyColumn,
                       VARIANT_BOOL SupportScore = VARIANT_FALSE,
                       VARIANT_BOOL SupportPhrases = VARIANT_TRUE,
                       VARIANT_BOOL UseStemming = VARIANT_FALSE,
                       const std::u16string& Separators = u"",
                       VARIANT_BOOL UseDefaultSeparators = VARIANT_TRUE,
                       VARIANT_BOOL SaveConnection = VARIANT_FALSE,
                       VARIANT_BOOL Blocking = VARIANT_TRUE) override;
  HRESULT CreateOrder(const std::u16string& OrderName, const std::u16string& SQLSelect,
                      const std::u16string& OrderColumns, const std::u16string& KeyColumn,
                      VARIANT_BOOL SaveConnection = VARIANT_FALSE,
                      VARIANT_BOOL Blocking = VARIANT_TRUE) override;
  HRESULT SetDBConnectionString(const std::u16string& DBConnectionString,
                                const std::u16string& DBDisplayName = u"") override;
  HRESULT GetVersion(std::u16string* retval) override;
  HRESULT GetSavedItem(VARIANT_BOOL Order, const std::u16string& Group,
                       const std::u16string& Name, std::u16string* Connection,
                       std::u16string* DisplayName, std::u16string* Select) override;
  HRESULT UseSavedConnection(VARIANT_BOOL Order, const std::u16string& Group,
                             const std::u16string& Name) override;

  // Sets the error record of a caught exception; returns DISP_E_EXCEPTION.
  virtual HRESULT ReportError(CException& failure);
  // The conversion of AddFunction's parameters.
  static CValue VariantToValue(const CVariant& variant);

  // Waits up to time for the background work of Execute, CreateFindex or
  // CreateOrder to end; *ended tells whether it has. Locally it wakes as
  // the work ends; remotely it asks for the progress at intervals that
  // start at 1 ms and double up to 50 ms. Failures as GetProgress.
  HRESULT WaitForExecution(std::chrono::milliseconds time, bool* ended);
  bool IsRemote() const { return remote_ != 0; }
  // The local engine (the engine server runs an item's update on its saved
  // connection through it).
  CSaStartPoint& StartPoint() { return *start_point_; }
  const std::string& ServerName() const { return server_name_; }

 private:
  // The local operation, or the request (written by `send`) and its reply
  // (read by `receive` after the status), with the common failure handling.
  HRESULT Call(const std::function<void()>& local, const std::function<void(CStream&)>& send,
               const std::function<void(CStream&)>& receive);
  // GetFindexInfo and GetOrderInfo: one information text of a findex or an
  // order, from the start point or by the remote request.
  HRESULT InfoCall(int32_t request,
                   int (CSaStartPoint::*local)(const char*, const char*, int32_t, std::string&),
                   const std::u16string& Group, const std::u16string& Name, int32_t InfoType,
                   std::u16string* retval);
  void Disconnect();

  std::string server_name_;
  int32_t remote_ = 0;
  std::unique_ptr<CSaStartPoint> start_point_;
  std::unique_ptr<CECComClient> client_;
};

// WaitForExecution on any Idb: a db waits as above; another implementation
// is asked for its progress, and while it runs the wait lasts up to 50 ms.
HRESULT WaitForExecution(Idb& object, std::chrono::milliseconds time, bool* ended);

// Registers class `db` under "Sarnic.db" and "Sarnic.db.5.0" (done once
// when the library is loaded), and removes the registrations.
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
