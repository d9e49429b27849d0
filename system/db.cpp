/*
 * Each interface method narrows its text arguments once and hands them to Call. While the object
 * is local, Call runs the matching CKeStartPoint operation in this process; while it is remote,
 * Call writes one framed request to the socket client (start mark, request number, arguments, end
 * mark) and reads the status and any result from the reply. TextCall and IntCall wrap Call for
 * methods whose result is one text or one integer, and write retval only when the call succeeds.
 * Every failure becomes an HRESULT with an error record, and a broken exchange drops the object
 * back to local mode. The class factory is registered while this unit is statically initialised.
 */
#include "system/db.h"

#include <unistd.h>

#include <cstdlib>

#include "core/connection/ConnectionRules.h"
#include "core/connection/ProgramStart.h"
#include "core/wire/EngineClient.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"

namespace kestrin {

namespace {

// The error description returned when something that is not a CException escapes a call; nothing
// more is known about such a failure.
constexpr char16_t kFatal[] = u"Fatal error. This error is unrecoverable";

std::string Ansi(const std::u16string& text) { return WideToAnsi(text); }

// Names the server after a disconnect. The buffer starts zeroed and only size-1 bytes are offered,
// so the last byte stays NUL even if the name is cut short; a failing gethostname gives
// "localhost".
std::string LocalMachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// Every error record made here carries the versioned class name as its source, whatever the
// failing method.
HRESULT Fail(const std::u16string& description) {
  return FailWithErrorRecord(kKestrinVersionedProgId, description);
}

// A null text from the stream becomes "", so callers never build a std::string from a null
// pointer.
std::string ReadStr(CStream& in) {
  const char* text = in.GetStr();
  return text != nullptr ? text : "";
}

// The receive step for requests whose successful reply holds nothing after the status.
void Nothing(CStream&) {}

// Sends only the request number.
void NoItems(CStream&) {}

// Runs RegisterDbClass during static initialisation of this unit; the constructor names the
// variable so it is used.
const bool kRegistered = (RegisterDbClass(), true);

}  // namespace

Idb::~Idb() = default;

// Each creation yields a new db; the versioned and the plain class name share the one factory.
void RegisterDbClass() {
  const ClassFactory factory = [] { return std::static_pointer_cast<ComObject>(std::make_shared<db>()); };
  RegisterClassFactory(kKestrinVersionedProgId, factory);
  RegisterClassFactory(kKestrinProgId, factory);
}

// Both owned parts exist before StartInUserProgram runs, and a new object is always local
// (m_bRemote starts at 0).
db::db()
    : m_oStartPoint(std::make_unique<CKeStartPoint>()),
      m_oClient(std::make_unique<CECComClient>()) {
  (void)kRegistered;
  // The first engine object of a user's own program starts the process as
  // our programs start (core/connection/ProgramStart.h).
  StartInUserProgram();
}

db::~db() {
  if (m_bRemote != 0) Disconnect();
}

HRESULT db::ReportException(CException& caught) {
  return Fail(caught.GetErrorString(100));
}

// The server name and remote flag are reset before the client is told to disconnect, so even if
// the client throws, the object already counts as local and later calls run on the start point.
void db::Disconnect() {
  m_sServer = LocalMachineName();
  m_bRemote = 0;
  m_oClient->Disconnect();
}

// Failures are handled in two layers: the inner try turns any CException from the exchange into
// one wrapped "server no longer available" error and drops the connection, and the outer try turns
// every exception into an HRESULT.
HRESULT db::Call(int32_t request, const std::function<void()>& local,
                 const std::function<void(CStream&)>& send,
                 const std::function<void(CStream&)>& receive) {
  try {
    // The start point's int result is ignored; it returns 0 or raises, and its exceptions reach
    // the outer handlers.
    if (m_bRemote == 0) {
      local();
      return S_OK;
    }
    int32_t status = 0;
    std::u16string message;
    try {
      CECComClient& stream = *m_oClient;
      // Frame order matters: the server reads the request number right after the start mark, then
      // the arguments in exactly the order `send` writes them.
      stream.PutSOM();
      stream.PutInt(request);
      send(stream);
      stream.PutEOM();
      // A Flush result of 1 is treated as a send timeout; the exception thrown here is a
      // CException, so the inner catch below also disconnects and wraps it.
      if (stream.Flush() == 1) {
        throw CKestrinException("The request could not be sent in time", "Call", nullptr);
      }
      stream.ResetReplySlots();
      stream.CheckSOM();
      status = stream.GetInt();
      // On a non-zero status the error text takes the place of the result and `receive` is
      // skipped.
      if (status != 0) {
        message = stream.GetErrorText();
      } else {
        receive(stream);
      }
      // The end mark is read whatever the status, so after a server-side failure the stream is
      // positioned for the next request and the connection can be kept.
      stream.CheckEOM();
    } catch (CException& caught) {
      Disconnect();
      throw CKestrinException(
          "Error communicating with Norvex server. The server is no longer available.",
          "Unknown", &caught);
    } catch (...) {
      // The stream may hold half a message: the connection is given up.
      Disconnect();
      throw;
    }
    // A server-side failure reports the server's own text and leaves m_bRemote set.
    if (status != 0) return Fail(message);
    return S_OK;
  } catch (CException& caught) {
    return ReportException(caught);
  } catch (...) {
    // Unknown exceptions are no CException.
    return Fail(kFatal);
  }
}

// The local operation fills `text` directly, while the remote reply is read through ReadStr; when
// the call fails, retval is left untouched.
HRESULT db::TextCall(int32_t request, const std::function<void(std::string&)>& local,
                     const std::function<void(CStream&)>& send, std::u16string* retval) {
  std::string text;
  const HRESULT status = Call(
      request, [&] { local(text); }, send, [&](CStream& in) { text = ReadStr(in); });
  if (status == S_OK && retval != nullptr) *retval = WidenAnsi(text);
  return status;
}

// `value` starts at 0, but it is copied out only on S_OK, so a failure leaves *retval as the
// caller had it.
HRESULT db::IntCall(int32_t request, const std::function<void(int32_t&)>& local,
                    const std::function<void(CStream&)>& send, int32_t* retval) {
  int32_t value = 0;
  const HRESULT status = Call(
      request, [&] { local(value); }, send, [&](CStream& in) { value = in.GetInt(); });
  if (status == S_OK && retval != nullptr) *retval = value;
  return status;
}

// Null text pointers give empty strings. A timestamp is formatted into a fixed buffer of
// kTimestampTextSize characters before widening.
void db::ValueToVariant(const CValue& value, CVariant& variant) {
  switch (value.type) {
    case kValueStr:
      variant = value.sval != nullptr ? AnsiToWide(value.sval) : std::u16string();
      break;
    case kValueWStr:
      variant = value.wval != nullptr ? std::u16string(value.wval) : std::u16string();
      break;
    case kValueInt:
      variant = int32_t{value.ival};
      break;
    case kValueTimestamp: {
      char text[CSTDFUN::kTimestampTextSize];
      CSTDFUN::TimestampToText(&value.tval, text);
      variant = AnsiToWide(text);
      break;
    }
    default:
      break;
  }
}

// ---- Methods in interface order ----

HRESULT db::setuser(const std::u16string& str) {
  // The narrowed copy outlives Call, and because Call runs synchronously the by-reference captures
  // stay valid in both modes.
  const std::string group = Ansi(str);
  return Call(
      kKeSetUser, [&] { m_oStartPoint->SetUser(group.c_str()); },
      [&](CStream& out) { out.PutStr(group.c_str()); }, Nothing);
}

HRESULT db::ConnectToDatabase(const std::u16string& dsn, const std::u16string& uid,
                              const std::u16string& pwd) {
  // A login is never tried with a name or password other than the one given.
  if (const auto refused = LoginRefusal(dsn, uid, pwd, "ConnectToDatabase")) return Fail(*refused);
  const std::string source = Ansi(dsn), user = Ansi(uid), password = Ansi(pwd);
  return Call(
      kKeConnectToDatabase,
      [&] { m_oStartPoint->Connect(source.c_str(), user.c_str(), password.c_str()); },
      [&](CStream& out) {
        // Written in reverse parameter order (password, user, data source); the server must read
        // the arguments in this same order.
        out.PutStr(password.c_str());
        out.PutStr(user.c_str());
        out.PutStr(source.c_str());
      },
      Nothing);
}

HRESULT db::getskmkey(const std::u16string& name, std::u16string* retval) {
  const std::string key = Ansi(name);
  return TextCall(
      kKeGetSkmKey, [&](std::string& text) { m_oStartPoint->GetSkmKey(key.c_str(), text); },
      [&](CStream& out) { out.PutStr(key.c_str()); }, retval);
}

HRESULT db::setskmkey(const std::u16string& name, const std::u16string& str) {
  const std::string key = Ansi(name), value = Ansi(str);
  return Call(
      kKeSetSkmKey, [&] { m_oStartPoint->SetSkmKey(key.c_str(), value.c_str()); },
      [&](CStream& out) {
        out.PutStr(key.c_str());
        out.PutStr(value.c_str());
      },
      Nothing);
}

HRESULT db::ExecuteSQL(const std::u16string& str, int32_t* retval) {
  // The statement is not narrowed: it goes to ExecuteSQLW and over the wire as UTF-16, and the
  // result is the column count.
  return IntCall(
      kKeExecuteSQL, [&](int32_t& columns) { m_oStartPoint->ExecuteSQLW(str.c_str(), columns); },
      [&](CStream& out) { out.PutWStr(str.c_str()); }, retval);
}

HRESULT db::GetColVal(int32_t num, CVariant* retval) {
  CValue value;
  const HRESULT status = Call(
      kKeGetColVal, [&] { m_oStartPoint->GetColVal(num, value); },
      [&](CStream& out) { out.PutInt(num); }, [&](CStream& in) { in.Get(value, true); });
  // The variant is filled only on success; a column type that ValueToVariant does not map leaves
  // *retval unchanged.
  if (status == S_OK && retval != nullptr) ValueToVariant(value, *retval);
  return status;
}

HRESULT db::GetColName(int32_t num, std::u16string* retval) {
  return TextCall(
      kKeGetColName, [&](std::string& text) { m_oStartPoint->GetColName(num, text); },
      [&](CStream& out) { out.PutInt(num); }, retval);
}

HRESULT db::GetColType(int32_t num, int32_t* retval) {
  return IntCall(
      kKeGetColType, [&](int32_t& type) { m_oStartPoint->GetColType(num, type); },
      [&](CStream& out) { out.PutInt(num); }, retval);
}

HRESULT db::GetColSize(int32_t num, int32_t* retval) {
  return IntCall(
      kKeGetColSize, [&](int32_t& size) { m_oStartPoint->GetColSize(num, size); },
      [&](CStream& out) { out.PutInt(num); }, retval);
}

HRESULT db::MoveNext() {
  return Call(kKeMoveNext, [&] { m_oStartPoint->MoveNext(); }, NoItems, Nothing);
}

HRESULT db::Close() {
  return Call(kKeClose, [&] { m_oStartPoint->Close(); }, NoItems, Nothing);
}

// The start point reports 0 for a working connection. Example: tested 0 gives VARIANT_TRUE, while
// tested 1, or any other value, gives VARIANT_FALSE.
HRESULT db::TestDBConnection(VARIANT_BOOL* retval) {
  int32_t result = 1;
  const HRESULT status =
      IntCall(kKeTestDBConnection, [&](int32_t& tested) { m_oStartPoint->TestConnection(tested); },
              NoItems, &result);
  if (status == S_OK && retval != nullptr) *retval = result == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return status;
}

HRESULT db::get_EOF(VARIANT_BOOL* retval) {
  int32_t end = 1;
  const HRESULT status =
      IntCall(kKeEOF, [&](int32_t& flag) { m_oStartPoint->get_EOF(flag); }, NoItems, &end);
  // Only the low 16 bits are kept. Example: end 1 gives 1, and end -1 (0xFFFFFFFF) gives 0xFFFF,
  // which is VARIANT_TRUE.
  if (status == S_OK && retval != nullptr) *retval = static_cast<VARIANT_BOOL>(end & 0xFFFF);
  return status;
}

HRESULT db::GetAllTables() {
  return Call(kKeGetAllTables, [&] { m_oStartPoint->GetAllTables(); }, NoItems, Nothing);
}

HRESULT db::GetTableInfo(int32_t num, std::u16string* retval) {
  return TextCall(
      kKeGetTableInfo, [&](std::string& text) { m_oStartPoint->GetTableInfo(num, text); },
      [&](CStream& out) { out.PutInt(num); }, retval);
}

HRESULT db::GetAllColumns(const std::u16string& sTableName) {
  const std::string table = Ansi(sTableName);
  return Call(
      kKeGetAllColumns, [&] { m_oStartPoint->GetAllColumns(table.c_str()); },
      [&](CStream& out) { out.PutStr(table.c_str()); }, Nothing);
}

HRESULT db::GetColumnInfo(int32_t num, std::u16string* retval) {
  return TextCall(
      kKeGetColumnInfo, [&](std::string& text) { m_oStartPoint->GetColumnInfo(num, text); },
      [&](CStream& out) { out.PutInt(num); }, retval);
}

HRESULT db::BuildPackage() {
  return Call(kKeBuildPackage, [&] { m_oStartPoint->BuildPackage(); }, NoItems, Nothing);
}

HRESULT db::CheckRules(const std::u16string& bFileName) {
  const std::string file = Ansi(bFileName);
  return Call(
      kKeCheckRules, [&] { m_oStartPoint->CheckRules(file.c_str()); },
      [&](CStream& out) { out.PutStr(file.c_str()); }, Nothing);
}

HRESULT db::OpenForSql() {
  return Call(kKeOpenForSql, [&] { m_oStartPoint->OpenForSql(); }, NoItems, Nothing);
}

HRESULT db::CloseForSql() {
  return Call(kKeCloseForSql, [&] { m_oStartPoint->CloseForSql(); }, NoItems, Nothing);
}

HRESULT db::CloseSqlCursor() {
  return Call(kKeCloseSqlCursor, [&] { m_oStartPoint->CloseSqlCursor(); }, NoItems, Nothing);
}

HRESULT db::GetTraceLevel(int32_t* retval) {
  return IntCall(
      kKeGetTraceLevel, [&](int32_t& level) { m_oStartPoint->GetTraceLevel(level); }, NoItems,
      retval);
}

HRESULT db::SetTraceLevel(int32_t nTraceLevel) {
  return Call(
      kKeSetTraceLevel, [&] { m_oStartPoint->SetTraceLevel(nTraceLevel); },
      [&](CStream& out) { out.PutInt(nTraceLevel); }, Nothing);
}

HRESULT db::getexplorepath(const std::u16string& name, std::u16string* retval) {
  const std::string key = Ansi(name);
  return TextCall(
      kKeGetExplorePath,
      [&](std::string& text) { m_oStartPoint->GetExplorePath(key.c_str(), text); },
      [&](CStream& out) { out.PutStr(key.c_str()); }, retval);
}

// The new server name is stored before reconnecting, and the remote flag is passed by reference so
// ReconnectEngineServer can change it; the port comes from the "client_keport" setting.
HRESULT db::ConnectToServer(const std::u16string& sServerName) {
  try {
    m_sServer = Ansi(sServerName);
    ReconnectEngineServer<CKestrinException>(m_oClient, m_bRemote, m_sServer,
                                             kSettingClientKePort);
    return S_OK;
  } catch (CException& caught) {
    return ReportException(caught);
  } catch (...) {
    return Fail(kFatal);
  }
}

// Disconnect is called even when the object is already local; a CException from it is rewrapped
// under the method word "DisconnectToServer".
HRESULT db::DisconnectFromServer() {
  try {
    try {
      Disconnect();
    } catch (CException& caught) {
      throw CKestrinException("Error disconnecting from Norvex server", "DisconnectToServer",
                              &caught);
    }
    return S_OK;
  } catch (CException& caught) {
    return ReportException(caught);
  } catch (...) {
    return Fail(kFatal);
  }
}

HRESULT db::GetAllGroups(const std::u16string& Path, std::u16string* retval) {
  const std::string pattern = Ansi(Path);
  return TextCall(
      kKeGetAllGroups,
      [&](std::string& text) { m_oStartPoint->GetAllGroups(pattern.c_str(), text); },
      [&](CStream& out) { out.PutStr(pattern.c_str()); }, retval);
}

HRESULT db::GetAllFindexes(const std::u16string& Path, std::u16string* retval) {
  const std::string pattern = Ansi(Path);
  return TextCall(
      kKeGetAllFindexes,
      [&](std::string& text) { m_oStartPoint->GetAllFindexes(pattern.c_str(), text); },
      [&](CStream& out) { out.PutStr(pattern.c_str()); }, retval);
}

HRESULT db::DeleteGroup(const std::u16string& GroupName) {
  const std::string group = Ansi(GroupName);
  return Call(
      kKeDeleteGroup, [&] { m_oStartPoint->DeleteGroup(group.c_str()); },
      [&](CStream& out) { out.PutStr(group.c_str()); }, Nothing);
}

HRESULT db::CreateGroup(const std::u16string& Path) {
  const std::string path = Ansi(Path);
  return Call(
      kKeCreateGroup, [&] { m_oStartPoint->CreateGroup(path.c_str()); },
      [&](CStream& out) { out.PutStr(path.c_str()); }, Nothing);
}

HRESULT db::SaveText(const std::u16string& Path, const std::u16string& Text) {
  const std::string path = Ansi(Path);
  return Call(
      kKeSaveText, [&] { m_oStartPoint->SaveText(path.c_str(), Text.c_str()); },
      [&](CStream& out) {
        // The text is written before the path; the server reads them in this order.
        out.PutWStr(Text.c_str());
        out.PutStr(path.c_str());
      },
      Nothing);
}

HRESULT db::LoadText(const std::u16string& Path, std::u16string* retval) {
  const std::string path = Ansi(Path);
  std::u16string text;
  const HRESULT status = Call(
      kKeLoadText, [&] { m_oStartPoint->LoadText(path.c_str(), text); },
      [&](CStream& out) { out.PutStr(path.c_str()); },
      [&](CStream& in) {
        // A null wide text from the reply becomes an empty string, as ReadStr does for 8-bit
        // texts.
        const char16_t* wide = in.GetWStr();
        text = wide != nullptr ? wide : u"";
      });
  if (status == S_OK && retval != nullptr) *retval = text;
  return status;
}

HRESULT db::DeleteFile(const std::u16string& Path) {
  const std::string path = Ansi(Path);
  return Call(
      kKeDeleteFile, [&] { m_oStartPoint->KeDeleteFile(path.c_str()); },
      [&](CStream& out) { out.PutStr(path.c_str()); }, Nothing);
}

HRESULT db::GetAllFiles(const std::u16string& Path, const std::u16string& Type,
                        VARIANT_BOOL IncludeFileExtention, std::u16string* retval) {
  const std::string pattern = Ansi(Path), type = Ansi(Type);
  // The automation true (-1) travels as 1.
  const int32_t flag = std::abs(static_cast<int32_t>(IncludeFileExtention));
  return TextCall(
      kKeGetAllFiles,
      [&](std::string& text) {
        m_oStartPoint->GetAllFiles(pattern.c_str(), type.c_str(), flag, text);
      },
      [&](CStream& out) {
        // Wire order is flag, type, pattern, the reverse of the parameter order; locally the flag
        // is 0 or 1 after std::abs.
        out.PutInt(flag);
        out.PutStr(type.c_str());
        out.PutStr(pattern.c_str());
      },
      retval);
}

HRESULT db::GetAllDSNAndDrivers(nvxDSNTypeEnum DSNType, std::u16string* retval) {
  return TextCall(
      kKeGetAllDSNAndDrivers,
      [&](std::string& text) { m_oStartPoint->GetAllDSNAndDrivers(text, DSNType); },
      [&](CStream& out) { out.PutInt(DSNType); }, retval);
}

HRESULT db::DoAccessOperation(const std::u16string& Path, int32_t Operation) {
  const std::string path = Ansi(Path);
  return Call(
      kKeDoAccessOperation, [&] { m_oStartPoint->DoAccessOperation(path.c_str(), Operation); },
      [&](CStream& out) {
        // The operation code goes before the path on the wire.
        out.PutInt(Operation);
        out.PutStr(path.c_str());
      },
      Nothing);
}

HRESULT db::SetDBConnectionString(const std::u16string& DBConnectionString,
                                  const std::u16string& DBDisplayName) {
  if (const auto refused = LoginTextRefusal(DBConnectionString, LoginValue::kConnectionString,
                                            "SetDBConnectionString")) {
    return Fail(*refused);
  }
  const std::string connection = Ansi(DBConnectionString), display = Ansi(DBDisplayName);
  // Stored as a C text, the string would end at a NUL unseen.
  if (const auto refused = RefusedNul(connection)) return Fail(WidenAnsi(*refused));
  return Call(
      kKeSetDBConnectionString,
      [&] { m_oStartPoint->SetConnectString(connection.c_str(), display.c_str()); },
      [&](CStream& out) {
        // The display name is written before the connection string.
        out.PutStr(display.c_str());
        out.PutStr(connection.c_str());
      },
      Nothing);
}

HRESULT db::UseSavedConnection(VARIANT_BOOL Order, const std::u16string& Group,
                               const std::u16string& Name) {
  // Refused before anything is sent. Because m_bRemote was just checked, Call never runs the empty
  // local step.
  if (m_bRemote == 0) {
    return Fail(u"An item's saved connection is used by a server session only; on this "
                u"machine read it through the command object");
  }
  const std::string group = Ansi(Group), name = Ansi(Name);
  return Call(
      kRequestUseSavedConnection, [] {},
      [&](CStream& out) {
        // Any true value, including -1, travels as 1, and VARIANT_FALSE travels as 0; the name is
        // written before the group.
        out.PutInt(Order != VARIANT_FALSE ? 1 : 0);
        out.PutStr(name.c_str());
        out.PutStr(group.c_str());
      },
      Nothing);
}

// Bypasses Call and always reads the local start point, even when remote. It returns S_OK whenever
// it returns, and its exceptions are not turned into an error record here.
HRESULT db::GetVersion(std::u16string* retval) {
  std::string version;
  m_oStartPoint->GetVersion(version);
  if (retval != nullptr) *retval = WidenAnsi(version);
  return S_OK;
}

HRESULT db::GetPath(patPathEnum Path, std::u16string* retval) {
  // The enum value is sent unchecked. The start point answers "" for a kind outside patPathEnum
  // and otherwise gives a folder ending in "/".
  return TextCall(
      kKeGetPath, [&](std::string& text) { m_oStartPoint->GetDataPath(Path, text); },
      [&](CStream& out) { out.PutInt(Path); }, retval);
}

HRESULT db::SetDataPath(const std::u16string& DataPath) {
  const std::string path = Ansi(DataPath);
  // In remote mode only the server's data folder changes; the local start point keeps its own.
  return Call(
      kKeSetDataPath, [&] { m_oStartPoint->SetDataPath(path.c_str()); },
      [&](CStream& out) { out.PutStr(path.c_str()); }, Nothing);
}

}  // namespace kestrin
