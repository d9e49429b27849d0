// The "ZiVuz" unit: class `db` of the search server, the object behind the
// ProgIDs "Norvex.db" and "Norvex.db.5.0".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/wire/ECComClient.h"
#include "errors/Exception.h"
#include "platform/ComStatus.h"
#include "search/Idb.h"

NVX_EXCEPTION_CLASS(ZiVuz);

class CGiStartPoint;

namespace norvex {

// db runs every Idb method either on its own search session (local mode)
// or, after ConnectToServer, as one request to the engine server at the
// host given and the port of the setting "client_giport" (remote mode):
// the request number and the arguments last parameter first, then one
// reply: status 0 and the results, or a status and the server's message.
// GetVersion, ConnectToServer and DisconnectFromServer always run locally;
// GetFindexWords, GetTotalWords, GetNumWords and ValidateStatement are
// refused in remote mode and send nothing.
//
// Modes: ConnectToServer closes the local session's result and enters
// remote mode with a fresh socket client (so nothing of an earlier
// connection is read as a reply); DisconnectFromServer, a failed
// ConnectToServer and a failure of the connection during a request return
// to local mode, where the session keeps its settings but has no result
// from before the connection.
//
// Every method returns S_OK or DISP_E_EXCEPTION with an error record
// (source "Norvex.db.5.0"): a CException's user messages, a server's
// message, or "Fatal error. This error is unrecoverable" for anything else.
// Owns its session and its client. Used by the thread that created it.
class db : public ComObject, public Idb {
 public:
  db();
  ~db() override;
  db(const db&) = delete;
  db& operator=(const db&) = delete;

  HRESULT Execute(const std::u16string& SqlStatement,
                  VARIANT_BOOL AddNewResultSet = VARIANT_TRUE) override;
  HRESULT GetSql(int32_t Start, int32_t Count, std::u16string* retval) override;
  HRESULT GetVersion(std::u16string* retval) override;
  HRESULT GetTotal(int32_t* retval) override;
  HRESULT GetNum(int32_t* retval) override;
  HRESULT Close() override;
  HRESULT GetTruncInfo(int32_t* retval) override;
  HRESULT MoveNext() override;
  HRESULT MovePrev() override;
  HRESULT GetCount(const std::u16string& ColumnName, int32_t* retval) override;
  HRESULT GetValue(const std::u16string& ColumnName, int32_t* retval) override;
  HRESULT SetGroup(const std::u16string& user) override;
  HRESULT SetDataPath(const std::u16string& sPath) override;
  HRESULT GetGroupString(const std::u16string& ColumnName, std::u16string* retval) override;
  HRESULT OrderBy(const std::u16string& ColumnNames,
                  VARIANT_BOOL AddOrderClause = VARIANT_TRUE) override;
  HRESULT CollectGroups() override;
  HRESULT get_EOF(VARIANT_BOOL* pVal) override;
  HRESULT GetRawKeyString(int32_t Start, int32_t Count, int32_t CmdNumber,
                          std::u16string* retval) override;
  HRESULT ConnectToServer(const std::u16string& ServerName) override;
  HRESULT DisconnectFromServer() override;
  HRESULT SetLimits(int32_t Start, int32_t Count) override;
  HRESULT GetTotalGroups(int32_t* retval) override;
  HRESULT GetNumGroups(int32_t* retval) override;
  HRESULT GetGroupSql(int32_t Start, int32_t Count, const std::u16string& ColumnName,
                      std::u16string* retval) override;
  HRESULT GetFindexWords(const std::u16string& FindexName, int32_t Start, int32_t Count,
                         const std::u16string& Filter, const std::u16string& Separator,
                         std::u16string* retval) override;
  HRESULT GetTotalWords(int32_t* retval) override;
  HRESULT GetNumWords(int32_t* retval) override;
  HRESULT ValidateStatement(const std::u16string& SqlStatement,
                            std::u16string* retval) override;
  HRESULT GetMaxScore(int32_t* retval) override;

  // COM error information: the exception's user messages, DISP_E_EXCEPTION.
  HRESULT ReportException(CException& caught);
  bool IsRemote() const { return m_bRemote != 0; }

 private:
  // Runs body and turns what it raises into the method's HRESULT.
  HRESULT Call(const std::function<void()>& body);
  // One remote request: put writes the items after the request number,
  // read takes the reply items after status 0. A non-zero status reports
  // the server's message; a client failure ends remote mode and raises.
  HRESULT Remote(int request, const std::function<void()>& put,
                 const std::function<void()>& read);
  HRESULT Refused(const char* method);
  void Disconnect();

  std::string m_sServer;
  int32_t m_bRemote = 0;
  std::unique_ptr<CGiStartPoint> m_oStartPoint;
  std::unique_ptr<CECComClient> m_oClient;
};

// Registers db under "Norvex.db" and "Norvex.db.5.0" (also done when the
// library is loaded).
void RegisterDbClass();

}  // namespace norvex
