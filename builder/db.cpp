/*
 * Implements the command server's creatable class. Each method packs its arguments into closures
 * for Call, which either runs the local operation on the start point or, once ConnectToServer has
 * made the object remote, writes a request to the socket client and reads the reply. Call turns
 * every exception into an error record and an HRESULT, and a failed exchange disconnects the
 * object, so later calls run locally. Names, definitions and login texts are checked before Call,
 * so a refused text reaches neither the start point nor the wire. A static registrar registers the
 * class factory when the library loads.
 */
#include "builder/db.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <thread>

#include "builder/SaCmd.h"
#include "core/connection/ConnectionRules.h"
#include "core/connection/ProgramStart.h"
#include "core/wire/EngineClient.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"

namespace {

// The description given for failures that are not a CException.
constexpr char16_t kFatalError[] = u"Fatal error. This error is unrecoverable";

std::string Ansi(const std::u16string& text) { return WideToAnsi(text); }

// The refusal of a findex's or order's SQL, columns or key (whose: "a
// findex's" or "an order's") that hold a character its stored definition,
// Windows-1252 text, cannot hold; nullopt when none does.
std::optional<std::u16string> OutsideDefinition(std::initializer_list<std::u16string_view> texts,
                                                std::string_view whose) {
  // The first refused text wins; the texts after it are not checked.
  for (const std::u16string_view text : texts) {
    if (auto refused = OutsideCodePageText("The definition given", text,
                                           std::string(whose) + " stored definition")) {
      return refused;
    }
  }
  return std::nullopt;
}

// A flag of CreateFindex and CreateOrder: the absolute value of the
// sign-extended 16 bits, so that -1 and 1 both count as set.
int32_t Flag(VARIANT_BOOL value) { return std::abs(static_cast<int32_t>(value)); }

// gethostname gets one byte less than the zeroed buffer, so the last byte always ends the name
// even when it is truncated; if the call fails, the name is "localhost".
std::string LocalMachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// Every failure of this class names the versioned program id as its source.
HRESULT Fail(const std::u16string& description) {
  return FailWithErrorRecord(kSarnicVersionedProgId, description);
}

// Loading the library registers its class, as self-registration would.
struct CRegistrar {
  CRegistrar() { DllRegisterServer(); }
} g_registrar;

}  // namespace

HRESULT DllRegisterServer() {
  // Both program ids share one factory; each call makes a new db held by a shared pointer.
  const ClassFactory factory = [] {
    return std::static_pointer_cast<ComObject>(std::make_shared<db>());
  };
  RegisterClassFactory(kSarnicVersionedProgId, factory);
  RegisterClassFactory(kSarnicProgId, factory);
  return S_OK;
}

HRESULT DllUnregisterServer() {
  // Removes the registrations in the reverse order of DllRegisterServer.
  UnregisterClassFactory(kSarnicProgId);
  UnregisterClassFactory(kSarnicVersionedProgId);
  return S_OK;
}

db::db()
    : start_point_(std::make_unique<CSaStartPoint>()), client_(std::make_unique<CECComClient>()) {
  // The first engine object of a user's own program starts the process as
  // our programs start (core/connection/ProgramStart.h).
  StartInUserProgram();
}

db::~db() {
  // Only an open server connection is closed; a local object has nothing to disconnect.
  if (remote_ != 0) Disconnect();
}

HRESULT db::ReportError(CException& failure) {
  return Fail(failure.GetErrorString(100));
}

CValue db::VariantToValue(const CVariant& variant) {
  CValue value;
  // A text becomes a wide-string value, and a 16- or 32-bit integer becomes an integer value; any
  // other alternative leaves the default CValue.
  if (const auto* text = std::get_if<std::u16string>(&variant)) {
    value.SetStrW(text->c_str());
  } else if (const auto* small = std::get_if<int16_t>(&variant)) {
    value.ival = *small;
    value.type = kValueInt;
  } else if (const auto* whole = std::get_if<int32_t>(&variant)) {
    value.ival = *whole;
    value.type = kValueInt;
  } else if (std::holds_alternative<float>(variant) || std::holds_alternative<double>(variant)) {
    const double real = std::holds_alternative<float>(variant) ? std::get<float>(variant)
                                                                : std::get<double>(variant);
    // Values outside int32 saturate rather than overflow.
    constexpr double kLow = std::numeric_limits<int32_t>::min();
    constexpr double kHigh = std::numeric_limits<int32_t>::max();
    const double bounded = real < kLow ? kLow : real > kHigh ? kHigh : real;
    // real != real holds only for NaN, which becomes 0; otherwise the value truncates toward zero,
    // e.g. 3.9 gives 3, -3.9 gives -3, and 1e10 is first bounded to 2147483647.
    value.ival = real != real ? 0 : static_cast<int32_t>(bounded);
    value.type = kValueInt;
  }
  return value;
}

void db::Disconnect() {
  // The name goes back to this machine's, so ServerName reports the local host after a disconnect.
  server_name_ = LocalMachineName();
  // remote_ is cleared before the client disconnects, so the object is local again even if the
  // client's Disconnect throws.
  remote_ = 0;
  client_->Disconnect();
}

HRESULT db::Call(const std::function<void()>& local, const std::function<void(CStream&)>& send,
                 const std::function<void(CStream&)>& receive) {
  try {
    // Locally only `local` runs; send and receive are never called.
    if (remote_ == 0) {
      local();
      return S_OK;
    }
    int32_t status = 0;
    std::u16string error_text;
    try {
      // A request is framed by start and end markers and then flushed; a Flush result of 1 is
      // reported as a send that did not finish in time.
      CECComClient& stream = *client_;
      stream.PutSOM();
      send(stream);
      stream.PutEOM();
      if (stream.Flush() == 1) {
        throw CSarnicException("The request could not be sent in time", "Call", nullptr);
      }
      stream.ResetReplySlots();
      stream.CheckSOM();
      // The reply opens with a status: 0 means receive reads the payload, and any other value is
      // followed by the server's error text.
      status = stream.GetInt();
      if (status != 0) {
        error_text = stream.GetErrorText();
      } else {
        receive(stream);
      }
      // The end marker is checked on both paths, so the whole reply is consumed before the next
      // request.
      stream.CheckEOM();
    } catch (CException& caught) {
      // A broken exchange drops the connection and is rethrown as a server-unavailable error, with
      // the original exception as its cause.
      Disconnect();
      throw CSarnicException(
          "Error communicating with Norvex server. The server is no longer available.",
          "Unknown", &caught);
    } catch (...) {
      // The stream may hold half a message: the connection is given up.
      Disconnect();
      throw;
    }
    // A nonzero status is the server refusing the request, not a broken connection, so the object
    // stays connected and only the server's text is reported.
    if (status != 0) return Fail(error_text);
    return S_OK;
  } catch (CException& failure) {
    // This outer handler catches failures of the local operation as well as the wrapped exchange
    // errors.
    return ReportError(failure);
  } catch (...) {
    return Fail(kFatalError);
  }
}

namespace {
// The receive step of requests whose reply has no payload, and the send and receive steps of
// local-only methods.
void Nothing(CStream&) {}
}  // namespace

HRESULT db::Execute(const std::u16string& Sql, VARIANT_BOOL Blocking) {
  // Only VARIANT_TRUE (-1) counts as blocking here; a value of 1 gives 0, unlike Flag.
  const int32_t blocking = Blocking == VARIANT_TRUE ? 1 : 0;
  return Call([&] { start_point_->ExecuteW(Sql.c_str(), blocking); },
              [&](CStream& out) {
                out.PutInt(kRequestExecute);
                out.PutInt(blocking);
                out.PutWStr(Sql.c_str());
              },
              Nothing);
}

HRESULT db::ConnectToDatabase(const std::u16string& Dsn, const std::u16string& Uid,
                              const std::u16string& Pwd) {
  // A login is never tried with a name or password other than the one given.
  if (const auto refused = LoginRefusal(Dsn, Uid, Pwd, "ConnectToDatabase")) return Fail(*refused);
  const std::string dsn = Ansi(Dsn), uid = Ansi(Uid), pwd = Ansi(Pwd);
  return Call([&] { start_point_->ConnectToDatabase(dsn.c_str(), uid.c_str(), pwd.c_str()); },
              [&](CStream& out) {
                out.PutInt(kRequestConnectToDatabase);
                // The fields go in the reverse order of the parameters (password, user, data
                // source), which the server's reading must follow.
                out.PutStr(pwd.c_str());
                out.PutStr(uid.c_str());
                out.PutStr(dsn.c_str());
              },
              Nothing);
}

HRESULT db::SetGroup(const std::u16string& Group) {
  const std::string group = Ansi(Group);
  return Call([&] { start_point_->SetGroup(group.c_str()); },
              [&](CStream& out) {
                out.PutInt(kRequestSetGroup);
                out.PutStr(group.c_str());
              },
              Nothing);
}

HRESULT db::SetDataPath(const std::u16string& Path) {
  const std::string path = Ansi(Path);
  return Call([&] { start_point_->SetDataPath(path.c_str()); },
              [&](CStream& out) {
                out.PutInt(kRequestSetDataPath);
                out.PutStr(path.c_str());
              },
              Nothing);
}

HRESULT db::ConnectToServer(const std::u16string& ServerName) {
  try {
    // The requested name is kept in server_name_ and used for the connection to the engine server
    // on the port named by the settings value.
    server_name_ = Ansi(ServerName);
    ReconnectEngineServer<CSarnicException>(client_, remote_, server_name_,
                                            kSettingClientSaPort);
    return S_OK;
  } catch (CException& failure) {
    return ReportError(failure);
  } catch (...) {
    return Fail(kFatalError);
  }
}

HRESULT db::DisconnectFromServer() {
  try {
    try {
      // A local object may call this too; Disconnect then only resets the name and the client.
      Disconnect();
    } catch (CException& caught) {
      // The caught exception is kept as the cause of the reported error.
      throw CException(u"Error disconnecting from Norvex server", u"Quorel",
                       u"DisconnectToServer", &caught, true);
    }
    return S_OK;
  } catch (CException& failure) {
    return ReportError(failure);
  } catch (...) {
    return Fail(kFatalError);
  }
}

HRESULT db::SetProcessRights() {
  // A process here never acts under another identity, so there is nothing
  // to revert to.
  return S_OK;
}

HRESULT db::GetErrorNumber(int32_t* ret) {
  int32_t number = 0;
  const HRESULT status = Call([&] { start_point_->GetErrorNumber(number); },
                              [&](CStream& out) { out.PutInt(kRequestGetErrorNumber); },
                              [&](CStream& in) { number = in.GetInt(); });
  // The output is written only on S_OK and when ret is non-null; a failure leaves *ret as it was.
  if (status == S_OK && ret != nullptr) *ret = number;
  return status;
}

HRESULT db::GetErrorMsg(std::u16string* ret) {
  std::u16string message;
  const HRESULT status = Call([&] { start_point_->GetErrorMsg(message); },
                              [&](CStream& out) { out.PutInt(kRequestGetErrorMsg); },
                              [&](CStream& in) {
                                const char16_t* text = in.GetWStr();
                                // A null text from the stream becomes an empty message.
                                message = text ? text : u"";
                              });
  if (status == S_OK && ret != nullptr) *ret = message;
  return status;
}

HRESULT db::GetProgress(int32_t* ret) {
  int32_t progress = 0;
  const HRESULT status = Call([&] { start_point_->GetProgress(progress); },
                              [&](CStream& out) { out.PutInt(kRequestGetProgress); },
                              [&](CStream& in) { progress = in.GetInt(); });
  if (status == S_OK && ret != nullptr) *ret = progress;
  return status;
}

HRESULT db::WaitForExecution(std::chrono::milliseconds time, bool* ended) {
  if (remote_ == 0) {
    *ended = start_point_->WaitForJobEnd(time);
    return S_OK;
  }
  // Example with time 10 ms: polls come at about 0, 1, 3 and 7 ms, then the sleep is cut to the 3
  // ms left, and one last poll at 10 ms returns.
  const auto until = std::chrono::steady_clock::now() + time;
  std::chrono::milliseconds interval(1);
  for (;;) {
    int32_t progress = 0;
    const HRESULT status = GetProgress(&progress);
    *ended = status == S_OK && progress == 100;
    const auto now = std::chrono::steady_clock::now();
    if (status != S_OK || *ended || now >= until) return status;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(interval, until - now));
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

HRESULT WaitForExecution(Idb& object, std::chrono::milliseconds time, bool* ended) {
  // A db waits with its own loop; any other implementation gets a single progress check.
  if (auto* engine = dynamic_cast<db*>(&object)) return engine->WaitForExecution(time, ended);
  int32_t progress = 0;
  const HRESULT status = object.GetProgress(&progress);
  *ended = status == S_OK && progress == 100;
  if (status == S_OK && !*ended) {
    // There is at most one sleep of up to 50 ms, and ended is not checked again after it, so a
    // caller that wants the full wait must loop.
    std::this_thread::sleep_for(std::min(time, std::chrono::milliseconds(50)));
  }
  return status;
}

HRESULT db::InfoCall(int32_t request,
                     int (CSaStartPoint::*local)(const char*, const char*, int32_t, std::string&),
                     const std::u16string& Group, const std::u16string& Name, int32_t InfoType,
                     std::u16string* retval) {
  const std::string group = Ansi(Group), name = Ansi(Name);
  std::string info;
  // The member pointer picks GetFindexInfo or GetOrderInfo on the start point; remotely the fields
  // go as info type, name, group.
  const HRESULT status = Call(
      [&] { (start_point_.get()->*local)(group.c_str(), name.c_str(), InfoType, info); },
      [&](CStream& out) {
        out.PutInt(request);
        out.PutInt(InfoType);
        out.PutStr(name.c_str());
        out.PutStr(group.c_str());
      },
      [&](CStream& in) {
        const char* text = in.GetStr();
        info = text ? text : "";
      });
  // The 8-bit info text is widened to UTF-16 only on success.
  if (status == S_OK && retval != nullptr) *retval = WidenAnsi(info);
  return status;
}

HRESULT db::GetFindexInfo(const std::u16string& Group, const std::u16string& FindexName,
                          int32_t InfoType, std::u16string* retval) {
  return InfoCall(kRequestGetFindexInfo, &CSaStartPoint::GetFindexInfo, Group, FindexName,
                  InfoType, retval);
}

HRESULT db::GetOrderInfo(const std::u16string& Group, const std::u16string& OrderName,
                         int32_t InfoType, std::u16string* retval) {
  return InfoCall(kRequestGetOrderInfo, &CSaStartPoint::GetOrderInfo, Group, OrderName,
                  InfoType, retval);
}

HRESULT db::DropFindex(const std::u16string& FindexName) {
  return Call([&] { start_point_->DropFindexW(FindexName.c_str()); },
              [&](CStream& out) {
                out.PutInt(kRequestDropFindex);
                out.PutWStr(FindexName.c_str());
              },
              Nothing);
}

HRESULT db::FindexExist(const std::u16string& FindexName, const std::u16string& Group,
                        VARIANT_BOOL* retval) {
  const std::string group = Ansi(Group), name = Ansi(FindexName);
  int32_t exists = 0;
  const HRESULT status = Call(
      [&] { start_point_->FindexExist(name.c_str(), group.c_str(), exists); },
      [&](CStream& out) {
        out.PutInt(kRequestFindexExist);
        out.PutStr(group.c_str());
        out.PutStr(name.c_str());
      },
      [&](CStream& in) { exists = in.GetInt(); });
  // Only an answer of exactly 1 reads as existing; any other value gives VARIANT_FALSE.
  if (status == S_OK && retval != nullptr) *retval = exists == 1 ? VARIANT_TRUE : VARIANT_FALSE;
  return status;
}

HRESULT db::TestDBConnection(VARIANT_BOOL* retval) {
  // failed starts at 1, so only an explicit 0 from the start point or the server gives
  // VARIANT_TRUE.
  int32_t failed = 1;
  const HRESULT status = Call([&] { start_point_->TestDatabaseConnection(failed); },
                              [&](CStream& out) { out.PutInt(kRequestTestDBConnection); },
                              [&](CStream& in) { failed = in.GetInt(); });
  if (status == S_OK && retval != nullptr) *retval = failed == 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return status;
}

HRESULT db::DropOrder(const std::u16string& OrderName) {
  return Call([&] { start_point_->DropOrderW(OrderName.c_str()); },
              [&](CStream& out) {
                out.PutInt(kRequestDropOrder);
                out.PutWStr(OrderName.c_str());
              },
              Nothing);
}

HRESULT db::AddFunction(const std::u16string& Scope, int32_t FunctionType, const CVariant& Par1,
                        const CVariant& Par2, const CVariant& Par3) {
  // The text-function methods refuse before Call when remote, since they have no request; locally
  // their send and receive steps are Nothing.
  if (remote_ != 0) return Fail(u"AddFunction not supported in Norvex Server.");
  return Call(
      [&] {
        CTextFunctions::Parameters parameters;
        // All three variants are converted, whatever the function type uses.
        parameters[0] = VariantToValue(Par1);
        parameters[1] = VariantToValue(Par2);
        parameters[2] = VariantToValue(Par3);
        start_point_->AddFunction(Ansi(Scope).c_str(), FunctionType, parameters);
      },
      Nothing, Nothing);
}

HRESULT db::RemoveFunction(const std::u16string& Scope) {
  if (remote_ != 0) return Fail(u"RemoveFunction not supported in Norvex Server.");
  return Call([&] { start_point_->RemoveFunction(Ansi(Scope).c_str()); }, Nothing, Nothing);
}

HRESULT db::RemoveAllFunctions() {
  if (remote_ != 0) return Fail(u"RemoveAllFunctions not supported in Norvex Server.");
  return Call([&] { start_point_->RemoveAllFunctions(); }, Nothing, Nothing);
}

HRESULT db::CreateFindex(const std::u16string& IndexName, const std::u16string& SQLSelect,
                         const std::u16string& IndexColumns, const std::u16string& KeyColumn,
                         VARIANT_BOOL SupportScore, VARIANT_BOOL SupportPhrases,
                         VARIANT_BOOL UseStemming, const std::u16string& Separators,
                         VARIANT_BOOL UseDefaultSeparators, VARIANT_BOOL SaveConnection,
                         VARIANT_BOOL Blocking) {
  const std::string name = Ansi(IndexName), select = Ansi(SQLSelect),
                    columns = Ansi(IndexColumns), key = Ansi(KeyColumn);
  // If the round trip through the 8-bit code page does not give back the same name, some character
  // was lost, and the name is refused before any call.
  if (AnsiToWide(name) != IndexName) return Fail(NameOutsideCodePageText("Findex", IndexName));
  if (const auto refused = OutsideDefinition({SQLSelect, IndexColumns, KeyColumn}, "a findex's")) {
    return Fail(*refused);
  }
  return Call(
      [&] {
        // Separators go as UTF-16 text, while the name, SQL, columns and key go as 8-bit text.
        start_point_->CreateFindex(name.c_str(), select.c_str(), columns.c_str(), key.c_str(),
                                   Flag(SupportScore), Flag(SupportPhrases), Flag(UseStemming),
                                   Separators.c_str(), Flag(UseDefaultSeparators),
                                   Flag(SaveConnection), Flag(Blocking));
      },
      [&](CStream& out) {
        // After the request number, the fields go in the reverse order of the parameters; the
        // server's reading must follow that order.
        out.PutInt(kRequestCreateFindex);
        out.PutInt(Flag(Blocking));
        out.PutInt(Flag(SaveConnection));
        out.PutInt(Flag(UseDefaultSeparators));
        out.PutWStr(Separators.c_str());
        out.PutInt(Flag(UseStemming));
        out.PutInt(Flag(SupportPhrases));
        out.PutInt(Flag(SupportScore));
        out.PutStr(key.c_str());
        out.PutStr(columns.c_str());
        out.PutStr(select.c_str());
        out.PutStr(name.c_str());
      },
      Nothing);
}

HRESULT db::CreateOrder(const std::u16string& OrderName, const std::u16string& SQLSelect,
                        const std::u16string& OrderColumns, const std::u16string& KeyColumn,
                        VARIANT_BOOL SaveConnection, VARIANT_BOOL Blocking) {
  const std::string name = Ansi(OrderName), select = Ansi(SQLSelect),
                    columns = Ansi(OrderColumns), key = Ansi(KeyColumn);
  if (AnsiToWide(name) != OrderName) return Fail(NameOutsideCodePageText("Order", OrderName));
  if (const auto refused = OutsideDefinition({SQLSelect, OrderColumns, KeyColumn}, "an order's")) {
    return Fail(*refused);
  }
  return Call(
      [&] {
        start_point_->CreateOrder(name.c_str(), select.c_str(), columns.c_str(), key.c_str(),
                                  Flag(SaveConnection), Flag(Blocking));
      },
      [&](CStream& out) {
        out.PutInt(kRequestCreateOrder);
        out.PutInt(Flag(Blocking));
        out.PutInt(Flag(SaveConnection));
        out.PutStr(key.c_str());
        out.PutStr(columns.c_str());
        out.PutStr(select.c_str());
        out.PutStr(name.c_str());
      },
      Nothing);
}

HRESULT db::SetDBConnectionString(const std::u16string& DBConnectionString,
                                  const std::u16string& DBDisplayName) {
  // The login text is refused before any conversion, so no connection is ever tried with an
  // altered string.
  if (const auto refused = LoginTextRefusal(DBConnectionString, LoginValue::kConnectionString,
                                            "SetDBConnectionString")) {
    return Fail(*refused);
  }
  const std::string connection = Ansi(DBConnectionString), display = Ansi(DBDisplayName);
  // Stored as a C text, the string would end at a NUL unseen.
  if (const auto refused = RefusedNul(connection)) return Fail(WidenAnsi(*refused));
  return Call(
      [&] { start_point_->SetDBConnectionString(connection.c_str(), display.c_str()); },
      [&](CStream& out) {
        out.PutInt(kRequestSetDBConnectionString);
        out.PutStr(display.c_str());
        out.PutStr(connection.c_str());
      },
      Nothing);
}

// GetVersion does not use Call, so it reports the local version even when the object is remote.
HRESULT db::GetVersion(std::u16string* retval) {
  try {
    std::string version;
    start_point_->GetVersion(version);
    if (retval != nullptr) *retval = WidenAnsi(version);
    return S_OK;
  } catch (CException& failure) {
    return ReportError(failure);
  } catch (...) {
    return Fail(kFatalError);
  }
}

HRESULT db::GetSavedItem(VARIANT_BOOL Order, const std::u16string& Group,
                         const std::u16string& Name, std::u16string* Connection,
                         std::u16string* DisplayName, std::u16string* Select) {
  const std::string group = Ansi(Group), name = Ansi(Name);
  // Any nonzero VARIANT_BOOL counts as an order here, unlike Execute's Blocking, which only
  // accepts VARIANT_TRUE.
  const int32_t order = Order != VARIANT_FALSE ? 1 : 0;
  std::string connection, display_name, select;
  const HRESULT status = Call(
      [&] {
        start_point_->GetSavedItem(group.c_str(), name.c_str(), order, connection, display_name,
                                   select);
      },
      [&](CStream& out) {
        out.PutInt(kRequestGetSavedItem);
        out.PutInt(order);
        out.PutStr(name.c_str());
        out.PutStr(group.c_str());
      },
      [&](CStream& in) {
        // The three texts arrive in the order connection, display name, select; a null text
        // becomes empty.
        for (std::string* text : {&connection, &display_name, &select}) {
          const char* item = in.GetStr();
          *text = item ? item : "";
        }
      });
  // On failure none of the outputs is written; on success each non-null output is widened from its
  // 8-bit text.
  if (status != S_OK) return status;
  if (Connection != nullptr) *Connection = WidenAnsi(connection);
  if (DisplayName != nullptr) *DisplayName = WidenAnsi(display_name);
  if (Select != nullptr) *Select = WidenAnsi(select);
  return S_OK;
}

HRESULT db::UseSavedConnection(VARIANT_BOOL Order, const std::u16string& Group,
                               const std::u16string& Name) {
  const std::string group = Ansi(Group), name = Ansi(Name);
  const int32_t order = Order != VARIANT_FALSE ? 1 : 0;
  // The fields go as order flag, name, group, the same layout as GetSavedItem's request.
  return Call(
      [&] { start_point_->UseSavedConnection(group.c_str(), name.c_str(), order); },
      [&](CStream& out) {
        out.PutInt(kRequestUseSavedConnection);
        out.PutInt(order);
        out.PutStr(name.c_str());
        out.PutStr(group.c_str());
      },
      Nothing);
}
