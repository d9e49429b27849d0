/*
 * Implements db by pairing, in each Idb method, a local action on the CDrStartPoint session with a
 * writer that puts the arguments of the remote request. Call and SendText choose between the two
 * by m_bRemote, and Guarded turns every exception into an HRESULT with an error record. A remote
 * Call first drains the reply window, so that the replies of pending text requests are read, then
 * sends its request and reads one bare reply. SendText puts a text request into the window without
 * waiting for it. Report folds the text refusals collected on the way into one description. A
 * connection failure inside EngineStep runs Disconnect, which returns the object to local mode.
 * texts_sent_ is reset by the open methods and numbers each InsertIntoIndex.
 */
#include "flexdata/db.h"

#include <cstdlib>
#include <optional>

#include "core/connection/ConnectionRules.h"
#include "core/connection/ProgramStart.h"
#include "core/wire/EngineClient.h"
#include "flexdata/DrStartPoint.h"
#include "platform/CodePage.h"

namespace dravel {
namespace {

constexpr char16_t kFatal[] = u"Fatal error. This error is unrecoverable";
constexpr char kLocalHost[] = "localhost";

std::string Narrow(const std::u16string& text) { return WideToAnsi(text); }
// An automation Boolean as the session and the wire take it: 1 or 0.
int32_t Flag(VARIANT_BOOL value) { return std::abs(static_cast<int32_t>(value)); }

HRESULT Fail(const std::u16string& description) {
  return FailWithErrorRecord(kDravelVersionedProgId, description);
}

// Constructing g_registrar at load time registers both ProgIDs before any client asks for them.
struct CRegistrar {
  CRegistrar() { RegisterDbClass(); }
} g_registrar;

}  // namespace

void RegisterDbClass() {
  // A single factory serves both ProgIDs, and each call creates a new db.
  const ClassFactory factory = [] {
    return std::static_pointer_cast<ComObject>(std::make_shared<db>());
  };
  RegisterClassFactory(kDravelVersionedProgId, factory);
  RegisterClassFactory(kDravelProgId, factory);
}

db::db()
    : m_oStartPoint(std::make_unique<CDrStartPoint>()),
      m_oClient(std::make_unique<CECComClient>()) {
  // The first engine object of a user's own program starts the process as
  // our programs start (core/connection/ProgramStart.h).
  StartInUserProgram();
}

// Disconnects only in remote mode. Exceptions are swallowed because a destructor must not throw.
db::~db() {
  if (m_bRemote != 0) {
    try {
      Disconnect();
    } catch (...) {
    }
  }
}

// A CUnknownException is caught first, so it is reported with the fatal text rather than its own
// message.
HRESULT db::Guarded(const std::function<void()>& body) {
  try {
    body();
    return S_OK;
  } catch (CUnknownException&) {
    return Fail(kFatal);
  } catch (CException& caught) {
    return Fail(caught.GetErrorString(100));
  } catch (...) {
    return Fail(kFatal);
  }
}

// Mode and server name are reset before the client disconnects, so the object is local again even
// if the client's Disconnect throws.
void db::Disconnect() {
  m_sServer = kLocalHost;
  m_bRemote = 0;
  window_.Forget();
  m_oClient->Disconnect();
}

HRESULT db::Call(const std::function<void()>& local, int32_t request,
                 const std::function<void(CStream&)>& put) {
  // In local mode the window is never touched.
  if (m_bRemote == 0) return Guarded(local);
  CTextFailures failures;
  std::optional<std::u16string> refused;
  // If the step fails, for example because the connection dropped, that failure is returned and
  // the text refusals gathered so far are not reported.
  const HRESULT called = Guarded([&] {
    EngineStep<CDravelException>([this] { Disconnect(); }, [&] {
      window_.Drain<CDravelException>(*m_oClient, failures);
      PutRequest(*m_oClient, request, put);
      SendWritten<CDravelException>(*m_oClient);
      // The reply has no payload; a refusal's message ends up in refused.
      refused = ReadReply(*m_oClient, [](CStream&) {});
    });
  });
  if (Failed(called)) return called;
  return Report(failures, refused);
}

// Putting into a full window reads the oldest reply first, so a refusal of an earlier text can
// surface here. This call's own reply is not awaited.
HRESULT db::SendText(const std::function<void()>& local, int32_t request, int32_t text_no,
                     const std::function<void(CStream&)>& put) {
  if (m_bRemote == 0) return Guarded(local);
  CTextFailures failures;
  const HRESULT called = Guarded([&] {
    EngineStep<CDravelException>([this] { Disconnect(); }, [&] {
      window_.Put<CDravelException>(*m_oClient, request, put, CSentText{request, text_no},
                                    failures);
      window_.Send<CDravelException>(*m_oClient);
    });
  });
  if (Failed(called)) return called;
  return Report(failures, std::nullopt);
}

HRESULT db::Report(const CTextFailures& failures, const std::optional<std::u16string>& refused) {
  // With no text failures, the result is only this call's own refusal or S_OK.
  if (failures.empty()) return refused ? Fail(*refused) : S_OK;
  // A run of texts refused alike (after a failure that ended the part,
  // every later text is refused with "Index not open") is one line.
  std::u16string description;
  // Groups neighbouring failures that share a request and a message and whose text numbers follow
  // one another. Failures for texts 8 to 70 with one message plus text 72 give two lines: "texts 8
  // to 70" and "text 72".
  for (size_t first = 0; first < failures.size();) {
    size_t last = first;
    while (last + 1 < failures.size() &&
           failures[last + 1].tag.request == failures[first].tag.request &&
           failures[last + 1].tag.text_no == failures[last].tag.text_no + 1 &&
           failures[last + 1].message == failures[first].message) {
      ++last;
    }
    const CSentText& sent = failures[first].tag;
    // Only the two text requests go through the window, so every other request number is named
    // InsertIntoIndex.
    description +=
        sent.request == kRequestInsertIntoBuffer ? u"InsertIntoBuffer" : u"InsertIntoIndex";
    description += AnsiToWide(last == first ? " of text " + std::to_string(sent.text_no)
                                            : " of texts " + std::to_string(sent.text_no) +
                                                  " to " +
                                                  std::to_string(failures[last].tag.text_no));
    description += u" failed on the Norvex server: " + failures[first].message;
    // Each line ends in CRLF, so the call's own refusal appended after them starts on a new line.
    if (!description.ends_with(u"\r\n")) description += u"\r\n";
    first = last + 1;
  }
  if (refused) description += *refused;
  return Fail(description);
}

HRESULT db::CreateIndex(const std::u16string& IndexName, int32_t CollectorId,
                        VARIANT_BOOL SupportScore, VARIANT_BOOL SupportPhrases,
                        VARIANT_BOOL UseStemming, VARIANT_BOOL UseUnicode,
                        const std::u16string& Separators, VARIANT_BOOL UseDefaultSeparators,
                        VARIANT_BOOL SaveConnection, int32_t ChunkCount,
                        int32_t InitialChunkCount, int32_t IndexAddId) {
  // Narrowed once, outside the lambdas, so the local and remote paths use the same bytes.
  const std::string name = Narrow(IndexName);
  // Reset before the call, so numbering restarts even when the open fails.
  texts_sent_ = 0;
  return Call(
      [&] {
        m_oStartPoint->OpenFindex(name.c_str(), CollectorId, Flag(SupportScore),
                                  Flag(SupportPhrases), Flag(UseStemming), Flag(UseUnicode),
                                  Separators.c_str(), Flag(UseDefaultSeparators),
                                  Flag(SaveConnection), ChunkCount, InitialChunkCount,
                                  IndexAddId);
      },
      kRequestCreateIndex,
      [&](CStream& out) {
        out.PutInt(IndexAddId);
        out.PutInt(InitialChunkCount);
        out.PutInt(ChunkCount);
        out.PutInt(Flag(SaveConnection));
        out.PutInt(Flag(UseDefaultSeparators));
        out.PutWStr(Separators.c_str());
        out.PutInt(Flag(UseUnicode));
        out.PutInt(Flag(UseStemming));
        out.PutInt(Flag(SupportPhrases));
        out.PutInt(Flag(SupportScore));
        out.PutInt(CollectorId);
        out.PutStr(name.c_str());
      });
}

HRESULT db::InsertIntoIndex(const std::u16string& SQLPart, const std::u16string& Text) {
  return SendText([&] { m_oStartPoint->InsertIntoFindexW(SQLPart.c_str(), Text.c_str()); },
                  kRequestInsertIntoIndex, ++texts_sent_, [&](CStream& out) {
                    out.PutWStr(Text.c_str());
                    out.PutWStr(SQLPart.c_str());
                  });
}

HRESULT db::CloseIndex() {
  // Because Call drains the window first, every pending text refusal is reported at the latest
  // here.
  return Call([&] { m_oStartPoint->CloseFindex(1); }, kRequestCloseIndex, [](CStream&) {});
}

HRESULT db::ConnectToDatabase(const std::u16string& dsn, const std::u16string& uid,
                              const std::u16string& pwd) {
  // A login is never tried with a name or password other than the one given.
  if (const auto refused = LoginRefusal(dsn, uid, pwd, "ConnectToDatabase")) return Fail(*refused);
  // Narrowed only after the refusal check has passed on the UTF-16 values.
  const std::string source = Narrow(dsn), user = Narrow(uid), password = Narrow(pwd);
  return Call(
      [&] { m_oStartPoint->ConnectToDatabase(source.c_str(), user.c_str(), password.c_str()); },
      kRequestConnectToDatabase,
      [&](CStream& out) {
        out.PutStr(password.c_str());
        out.PutStr(user.c_str());
        out.PutStr(source.c_str());
      });
}

HRESULT db::SetGroup(const std::u16string& Group) {
  const std::string group = Narrow(Group);
  return Call([&] { m_oStartPoint->SetGroup(group.c_str()); }, kRequestSetGroup,
              [&](CStream& out) { out.PutStr(group.c_str()); });
}

HRESULT db::SetDataPath(const std::u16string& DataPath) {
  const std::string path = Narrow(DataPath);
  return Call([&] { m_oStartPoint->SetDataPath(path.c_str()); }, kRequestSetDataPath,
              [&](CStream& out) { out.PutStr(path.c_str()); });
}

HRESULT db::InsertIntoBuffer(const std::u16string& Text) {
  // The buffer text belongs to the next text.
  return SendText([&] { m_oStartPoint->InsertIntoBufferW(Text.c_str()); },
                  kRequestInsertIntoBuffer, texts_sent_ + 1,
                  [&](CStream& out) { out.PutWStr(Text.c_str()); });
}

HRESULT db::DeleteFromIndex(const std::u16string& FindexName, int32_t Key) {
  const std::string name = Narrow(FindexName);
  return Call([&] { m_oStartPoint->DeleteFromFindex(name.c_str(), Key); }, kRequestDeleteFromIndex,
              [&](CStream& out) {
                out.PutInt(Key);
                out.PutStr(name.c_str());
              });
}

HRESULT db::SetDBConnectionString(const std::u16string& ConnectionString,
                                  const std::u16string& DBDisplayName) {
  if (const auto refused = LoginTextRefusal(ConnectionString, LoginValue::kConnectionString,
                                            "SetDBConnectionString")) {
    return Fail(*refused);
  }
  const std::string connection = Narrow(ConnectionString), display = Narrow(DBDisplayName);
  // Stored as a C text, the string would end at a NUL unseen.
  if (const auto refused = RefusedNul(connection)) return Fail(WidenAnsi(*refused));
  // Uses the session's two-argument ConnectToDatabase with the connection string and display name.
  return Call([&] { m_oStartPoint->ConnectToDatabase(connection.c_str(), display.c_str()); },
              kRequestSetDBConnectionString,
              [&](CStream& out) {
                out.PutStr(display.c_str());
                out.PutStr(connection.c_str());
              });
}

HRESULT db::UseSavedConnection(::VARIANT_BOOL Order, const std::u16string& Group,
                               const std::u16string& Name) {
  // Refused outright in local mode. Remote, the empty local action is never run, because Call
  // takes the remote path.
  if (m_bRemote == 0) {
    return Fail(u"An item's saved connection is used by a server session only; on this "
                u"machine read it through the command object");
  }
  const std::string group = Narrow(Group), name = Narrow(Name);
  return Call([] {}, kRequestUseSavedConnection, [&](CStream& out) {
    out.PutInt(Order != 0 ? 1 : 0);
    out.PutStr(name.c_str());
    out.PutStr(group.c_str());
  });
}

HRESULT db::OpenIndexForRebuild(const std::u16string& IndexName, int32_t CollectorId,
                                int32_t IndexAddId) {
  const std::string name = Narrow(IndexName);
  texts_sent_ = 0;
  return Call(
      [&] { m_oStartPoint->OpenFindexForRebuild(name.c_str(), CollectorId, IndexAddId); },
      kRequestOpenIndexForRebuild,
      [&](CStream& out) {
        out.PutInt(IndexAddId);
        out.PutInt(CollectorId);
        out.PutStr(name.c_str());
      });
}

HRESULT db::OpenIndexForUpdate(const std::u16string& IndexName, int32_t CollectorId) {
  const std::string name = Narrow(IndexName);
  texts_sent_ = 0;
  return Call([&] { m_oStartPoint->OpenFindexForUpdate(name.c_str(), CollectorId); },
              kRequestOpenIndexForUpdate,
              [&](CStream& out) {
                out.PutInt(CollectorId);
                out.PutStr(name.c_str());
              });
}

// The server name is stored before the reconnect, which receives the client, the mode flag and
// that name.
HRESULT db::ConnectToServer(const std::u16string& sServerName) {
  return Guarded([&] {
    m_sServer = Narrow(sServerName);
    ReconnectEngineServer<CDravelException>(m_oClient, m_bRemote, m_sServer,
                                            kSettingClientDrPort);
  });
}

// Disconnect resets the mode first, so even when this wrapped failure is returned the object is
// local.
HRESULT db::DisconnectFromServer() {
  return Guarded([&] {
    try {
      Disconnect();
    } catch (const CException& caught) {
      throw CDravelException("Error disconnecting from Norvex server", "DisconnectToServer",
                             &caught);
    }
  });
}

HRESULT db::SetProcessRights() {
  // A process here never acts under another identity: nothing to revert.
  return S_OK;
}

// The version always comes from the local session, even in remote mode. A null retval is accepted,
// and the version is then discarded.
HRESULT db::GetVersion(std::u16string* retval) {
  return Guarded([&] {
    std::string version;
    m_oStartPoint->GetVersion(version);
    if (retval != nullptr) *retval = AnsiToWide(version);
  });
}

}  // namespace dravel
