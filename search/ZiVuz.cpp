/*
 * Dispatches each Idb method either to the local CGiStartPoint session or, while m_bRemote is
 * non-zero, to Remote as a single request on the CECComClient. Call turns anything a body throws
 * into an HRESULT with an error record. Remote runs EngineRequest inside Call and turns a server's
 * refusal message into a record as well. m_bRemote and m_sServer are changed only by Disconnect
 * and ConnectToServer, and the destructor reads them to decide whether to disconnect.
 */
#include "search/ZiVuz.h"

#include <cstdlib>

#include "core/connection/ConnectionRules.h"
#include "core/connection/ProgramStart.h"
#include "core/wire/EngineClient.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"
#include "search/GiStartPoint.h"

namespace norvex {

namespace {

// Reported for a CUnknownException and for anything that is not a CException.
constexpr char16_t kFatal[] = u"Fatal error. This error is unrecoverable";
// The server name that Disconnect restores.
constexpr char kLocalHost[] = "localhost";

// Request numbers of the remote mode.
enum Request : int32_t {
  // Each value is sent as the request number, so changing one changes what the server runs for
  // that method.
  kExecute = 2,
  kMoveNext = 14,
  kClose = 15,
  kEof = 17,
  kSetGroup = 46,
  kSetDataPath = 50,
  kGetSql = 53,
  kGetTotal = 55,
  kGetNum = 56,
  kGetTruncInfo = 57,
  kMovePrev = 58,
  kGetValue = 59,
  kGetCount = 60,
  kGetGroupString = 61,
  kOrderBy = 62,
  kCollectGroups = 63,
  kGetRawKeyString = 64,
  kSetLimits = 69,
  kGetTotalGroups = 70,
  kGetNumGroups = 71,
  kGetGroupSql = 99,
  kGetMaxScore = 110,
};

// Column names, groups and paths are narrowed once and then used by both modes, through PutStr or
// the session's narrow methods.
std::string Narrow(const std::u16string& text) { return WideToAnsi(text); }

// A null reply string becomes an empty result.
std::u16string Wide(const char* text) { return text ? AnsiToWide(text) : std::u16string(); }

// Registration runs during static initialisation when the library is loaded; the constructor's
// reference to kRegistered keeps this variable in use.
const bool kRegistered = (RegisterDbClass(), true);

}  // namespace

void RegisterDbClass() {
  // Both ProgIDs share one factory, and each creation makes a new db.
  const ClassFactory factory = [] { return std::make_shared<db>(); };
  RegisterClassFactory(kNorvexProgId, factory);
  RegisterClassFactory(kNorvexVersionedProgId, factory);
}

db::db() : m_oStartPoint(std::make_unique<CGiStartPoint>()), m_oClient(std::make_unique<CECComClient>()) {
  (void)kRegistered;
  // The first engine object of a user's own program starts the process as
  // our programs start (core/connection/ProgramStart.h).
  StartInUserProgram();
}

db::~db() {
  // Only remote mode has a connection to end.
  if (m_bRemote != 0) Disconnect();
}

HRESULT db::ReportException(CException& caught) {
  return FailWithErrorRecord(kNorvexVersionedProgId, caught.GetErrorString(100));
}

// A CUnknownException gets the fatal message and does not pass through ReportException.
HRESULT db::Call(const std::function<void()>& body) {
  try {
    body();
    return S_OK;
  } catch (CUnknownException&) {
    return FailWithErrorRecord(kNorvexVersionedProgId, kFatal);
  } catch (CException& caught) {
    return ReportException(caught);
  } catch (...) {
    return FailWithErrorRecord(kNorvexVersionedProgId, kFatal);
  }
}

void db::Disconnect() {
  // The mode flag is reset before the client is told to disconnect, so the object is already local
  // if that call throws.
  m_sServer = kLocalHost;
  m_bRemote = 0;
  m_oClient->Disconnect();
}

HRESULT db::Remote(int request, const std::function<void()>& put,
                   const std::function<void()>& read) {
  // refused receives the server's message when the reply status is non-zero; Disconnect is the
  // callback that ends remote mode on a client failure.
  std::optional<std::u16string> refused;
  const HRESULT called = Call([&] {
    refused = EngineRequest<CZiVuzException>(
        *m_oClient, request, [&](CStream&) { put(); }, [&](CStream&) { read(); },
        [this] { Disconnect(); });
  });
  // A thrown failure already has its record from Call; only a call that completed can still carry
  // a refusal.
  if (Failed(called)) return called;
  return refused ? FailWithErrorRecord(kNorvexVersionedProgId, *refused) : S_OK;
}

HRESULT db::Refused(const char* method) {
  return FailWithErrorRecord(kNorvexVersionedProgId,
                             AnsiToWide(std::string(method) + " not supported in Norvex Server."));
}

HRESULT db::Execute(const std::u16string& SqlStatement, VARIANT_BOOL AddNewResultSet) {
  // Only VARIANT_TRUE sends 1; every other value sends 0.
  const int add = AddNewResultSet == VARIANT_TRUE ? 1 : 0;
  if (m_bRemote != 0) {
    return Remote(kExecute, [&] {
      m_oClient->PutInt(add);
      m_oClient->PutWStr(SqlStatement.c_str());
    }, [] {});
  }
  return Call([&] { m_oStartPoint->ExecuteW(SqlStatement.c_str(), add); });
}

HRESULT db::GetSql(int32_t Start, int32_t Count, std::u16string* retval) {
  if (m_bRemote != 0) {
    return Remote(kGetSql, [&] {
      m_oClient->PutInt(Count);
      m_oClient->PutInt(Start);
    }, [&] {
      // A null wide reply becomes an empty string.
      const char16_t* sql = m_oClient->GetWStr();
      *retval = sql ? sql : u"";
    });
  }
  return Call([&] { m_oStartPoint->GetSql(Start, Count, *retval); });
}

// Always local, even in remote mode.
HRESULT db::GetVersion(std::u16string* retval) {
  return Call([&] {
    std::string version;
    m_oStartPoint->GetVersion(version);
    *retval = AnsiToWide(version);
  });
}

// The methods without arguments that answer one int.
#define NVX_INT_METHOD(Method, RequestNumber)                                       \
  HRESULT db::Method(int32_t* retval) {                                             \
    if (m_bRemote != 0) {                                                           \
      return Remote(RequestNumber, [] {}, [&] { *retval = m_oClient->GetInt(); }); \
    }                                                                               \
    return Call([&] { m_oStartPoint->Method(*retval); });                          \
  }

// Each expansion defines one method that reads a single int from the reply in remote mode, or from
// the session's out argument locally.
NVX_INT_METHOD(GetTotal, kGetTotal)
NVX_INT_METHOD(GetNum, kGetNum)
NVX_INT_METHOD(GetTruncInfo, kGetTruncInfo)
NVX_INT_METHOD(GetTotalGroups, kGetTotalGroups)
NVX_INT_METHOD(GetNumGroups, kGetNumGroups)
NVX_INT_METHOD(GetMaxScore, kGetMaxScore)
#undef NVX_INT_METHOD

// The methods without arguments or results.
#define NVX_PLAIN_METHOD(Method, RequestNumber)                            \
  HRESULT db::Method() {                                                   \
    if (m_bRemote != 0) return Remote(RequestNumber, [] {}, [] {});        \
    return Call([&] { m_oStartPoint->Method(); });                        \
  }

NVX_PLAIN_METHOD(Close, kClose)
NVX_PLAIN_METHOD(MoveNext, kMoveNext)
NVX_PLAIN_METHOD(MovePrev, kMovePrev)
NVX_PLAIN_METHOD(CollectGroups, kCollectGroups)
#undef NVX_PLAIN_METHOD

HRESULT db::GetCount(const std::u16string& ColumnName, int32_t* retval) {
  const std::string column = Narrow(ColumnName);
  if (m_bRemote != 0) {
    return Remote(kGetCount, [&] { m_oClient->PutStr(column.c_str()); },
                  [&] { *retval = m_oClient->GetInt(); });
  }
  return Call([&] { m_oStartPoint->GetCount(column.c_str(), *retval); });
}

HRESULT db::GetValue(const std::u16string& ColumnName, int32_t* retval) {
  const std::string column = Narrow(ColumnName);
  if (m_bRemote != 0) {
    return Remote(kGetValue, [&] { m_oClient->PutStr(column.c_str()); },
                  [&] { *retval = m_oClient->GetInt(); });
  }
  return Call([&] { m_oStartPoint->GetValue(column.c_str(), *retval); });
}

HRESULT db::SetGroup(const std::u16string& user) {
  const std::string group = Narrow(user);
  if (m_bRemote != 0) {
    return Remote(kSetGroup, [&] { m_oClient->PutStr(group.c_str()); }, [] {});
  }
  return Call([&] { m_oStartPoint->SetGroup(group.c_str()); });
}

HRESULT db::SetDataPath(const std::u16string& sPath) {
  const std::string path = Narrow(sPath);
  if (m_bRemote != 0) {
    return Remote(kSetDataPath, [&] { m_oClient->PutStr(path.c_str()); }, [] {});
  }
  return Call([&] { m_oStartPoint->SetDataPath(path.c_str()); });
}

HRESULT db::GetGroupString(const std::u16string& ColumnName, std::u16string* retval) {
  const std::string column = Narrow(ColumnName);
  if (m_bRemote != 0) {
    return Remote(kGetGroupString, [&] { m_oClient->PutStr(column.c_str()); },
                  [&] { *retval = Wide(m_oClient->GetStr()); });
  }
  return Call([&] {
    std::string text;
    m_oStartPoint->GetGroupString(column.c_str(), text);
    *retval = AnsiToWide(text);
  });
}

HRESULT db::OrderBy(const std::u16string& ColumnNames, VARIANT_BOOL AddOrderClause) {
  const std::string columns = Narrow(ColumnNames);
  // The absolute value maps VARIANT_TRUE (-1) to 1 and VARIANT_FALSE to 0; any other non-zero
  // value is sent as its magnitude.
  const int add = std::abs(static_cast<int>(AddOrderClause));
  if (m_bRemote != 0) {
    return Remote(kOrderBy, [&] {
      m_oClient->PutInt(add);
      m_oClient->PutStr(columns.c_str());
    }, [] {});
  }
  return Call([&] { m_oStartPoint->OrderBy(columns.c_str(), add); });
}

HRESULT db::get_EOF(VARIANT_BOOL* pVal) {
  if (m_bRemote != 0) {
    // The reply integer is cast unchanged, so a 1 or a -1 from the server reaches the caller as
    // sent.
    return Remote(kEof, [] {}, [&] { *pVal = static_cast<VARIANT_BOOL>(m_oClient->GetInt()); });
  }
  return Call([&] {
    int32_t end = 0;
    m_oStartPoint->GetEOF(end);
    *pVal = static_cast<VARIANT_BOOL>(end);
  });
}

HRESULT db::GetRawKeyString(int32_t Start, int32_t Count, int32_t CmdNumber,
                            std::u16string* retval) {
  if (m_bRemote != 0) {
    return Remote(kGetRawKeyString, [&] {
      // Three ints in reverse parameter order: CmdNumber, then Count, then Start.
      m_oClient->PutInt(CmdNumber);
      m_oClient->PutInt(Count);
      m_oClient->PutInt(Start);
    }, [&] { *retval = Wide(m_oClient->GetStr()); });
  }
  return Call([&] {
    std::string keys;
    m_oStartPoint->GetRawKeyString(Start, Count, CmdNumber, keys);
    *retval = AnsiToWide(keys);
  });
}

HRESULT db::ConnectToServer(const std::u16string& ServerName) {
  return Call([&] {
    // The object leaves its local session: the local result is closed, so
    // that after a lost connection nothing from before it is served.
    if (m_oStartPoint->IsResultOpen()) m_oStartPoint->Close();
    // The server name is stored before reconnecting and is handed to ReconnectEngineServer with
    // the client, the mode flag and the setting that names the port.
    m_sServer = Narrow(ServerName);
    ReconnectEngineServer<CZiVuzException>(m_oClient, m_bRemote, m_sServer, "client_giport");
  });
}

HRESULT db::DisconnectFromServer() {
  return Call([&] {
    try {
      Disconnect();
    } catch (const CException& caught) {
      // The disconnect failure is kept as the cause, and the reported method name is
      // "DisconnectToServer". By this point Disconnect has already set local mode.
      throw CZiVuzException("Error disconnecting from Norvex server", "DisconnectToServer",
                            &caught);
    }
  });
}

HRESULT db::SetLimits(int32_t Start, int32_t Count) {
  if (m_bRemote != 0) {
    return Remote(kSetLimits, [&] {
      m_oClient->PutInt(Count);
      m_oClient->PutInt(Start);
    }, [] {});
  }
  return Call([&] { m_oStartPoint->SetLimits(Start, Count); });
}

HRESULT db::GetGroupSql(int32_t Start, int32_t Count, const std::u16string& ColumnName,
                        std::u16string* retval) {
  const std::string column = Narrow(ColumnName);
  if (m_bRemote != 0) {
    return Remote(kGetGroupSql, [&] {
      // ColumnName is the last parameter, so it is written first, ahead of Count and Start.
      m_oClient->PutStr(column.c_str());
      m_oClient->PutInt(Count);
      m_oClient->PutInt(Start);
    }, [&] {
      const char16_t* sql = m_oClient->GetWStr();
      *retval = sql ? sql : u"";
    });
  }
  return Call([&] { m_oStartPoint->GetGroupSql(Start, Count, column.c_str(), *retval); });
}

HRESULT db::GetFindexWords(const std::u16string& FindexName, int32_t Start, int32_t Count,
                           const std::u16string& Filter, const std::u16string& Separator,
                           std::u16string* retval) {
  if (m_bRemote != 0) {
    // The result is cleared in remote mode; GetTotalWords and GetNumWords leave theirs untouched
    // there.
    retval->clear();
    return Refused("GetFindexWords");
  }
  // Only the findex name is narrowed; Filter and Separator reach the session as wide text.
  const std::string name = Narrow(FindexName);
  return Call([&] {
    m_oStartPoint->GetFindexWords(name.c_str(), Filter.c_str(), Start, Count, Separator.c_str(),
                                  *retval);
  });
}

HRESULT db::GetTotalWords(int32_t* retval) {
  if (m_bRemote != 0) return Refused("GetTotalWords");
  return Call([&] { m_oStartPoint->GetTotalWords(*retval); });
}

HRESULT db::GetNumWords(int32_t* retval) {
  if (m_bRemote != 0) return Refused("GetNumWords");
  return Call([&] { m_oStartPoint->GetNumWords(*retval); });
}

HRESULT db::ValidateStatement(const std::u16string& SqlStatement, std::u16string* retval) {
  if (m_bRemote != 0) {
    retval->clear();
    return Refused("ValidateStatement");
  }
  // Validation runs only on the local session.
  return Call([&] { m_oStartPoint->ValidateStatementW(SqlStatement.c_str(), *retval); });
}

}  // namespace norvex
