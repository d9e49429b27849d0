// The "Dravel" unit: class `db` of the flex-data server, the object behind
// the ProgIDs "Dravel.db" and "Dravel.db.5.0".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/wire/EngineClient.h"
#include "core/data/ItemConnection.h"
#include "errors/Exception.h"
#include "flexdata/Idb.h"
#include "platform/ComStatus.h"

NVX_EXCEPTION_CLASS(Dravel);

class CDrStartPoint;

namespace dravel {

// Remote request numbers of the flex-data object; the engine server
// (tools/nvxserver.cpp) answers the same list.
enum Request : int32_t {
  kRequestConnectToDatabase = 4,
  kRequestSetGroup = 46,
  kRequestCloseIndex = 49,
  kRequestSetDataPath = 50,
  kRequestSetDBConnectionString = 95,
  kRequestInsertIntoBuffer = 101,
  kRequestInsertIntoIndex = 102,
  kRequestCreateIndex = 121,
  kRequestOpenIndexForRebuild = 122,
  kRequestOpenIndexForUpdate = 123,
  kRequestDeleteFromIndex = 124,
};

// The settings-file value that holds the engine server's flex-data port.
inline constexpr char kSettingClientDrPort[] = "client_drport";

// Texts (InsertIntoIndex and InsertIntoBuffer requests) on their way to the
// engine server at once, their replies not yet read.
inline constexpr size_t kTextWindow = 64;

// db runs every Idb method either on its own flex-data session (local
// mode) or, after ConnectToServer, as one request to the engine server at
// the host given and the port of the setting "client_drport" (remote
// mode): the request number, the arguments last parameter first (Booleans
// as the int 1 or 0; Separators, SQLPart and Text as UTF-16 text, other
// texts as 8-bit text), then one reply: status 0, or a status and the
// server's message, which fails the call and keeps the connection.
// ConnectToServer, DisconnectFromServer, SetProcessRights and GetVersion
// always run locally. ConnectToDatabase and SetDBConnectionString refuse,
// here and before any request, a data source, user, password or
// connection string holding a character that Windows-1252 lacks
// (LoginTextRefusal, core/connection/ConnectionRules.h): no login is tried
// with it altered.
//
// Texts travel together: InsertIntoIndex and InsertIntoBuffer send their
// request and return without waiting for its reply, up to kTextWindow
// requests on their way at once; the replies are read in order, the
// oldest when the window is full and all of them before any other request
// (CloseIndex among them) is sent. Texts are numbered from 1 after each
// CreateIndex, OpenIndexForRebuild and OpenIndexForUpdate. A text that the
// server refused is reported by the call that reads its reply (the text
// kTextWindow calls later, or the next other call), which still does its
// own work. Its error record names the method and the text, "InsertIntoIndex
// of text 7 failed on the Norvex server: " and the server's message (a run
// of texts refused alike is one line, "texts 8 to 70"), followed by the
// call's own failure if it has one. So every text handed over is sent
// exactly once, and each refusal reaches the caller at the latest at
// CloseIndex. The server decides each text as the local session does: a
// refused row leaves the part open, any other failure ends it and the
// texts after it are refused ("Index not open").
//
// Modes: DisconnectFromServer, a failed ConnectToServer and a failure of
// the connection during a request ("Error communicating with Norvex
// server. The server is no longer available.") return to local mode, where
// the session's own state is kept throughout; a part opened remotely stays
// open on the server's side until the connection ends, and the server
// abandons it then. Replies still awaited when the connection ends are
// not read: the part they belong to is abandoned.
//
// Every method returns S_OK or DISP_E_EXCEPTION with an error record
// (source "Dravel.db.5.0"): a CException's user messages, a server's
// message, or "Fatal error. This error is unrecoverable" for anything else.
// Owns its session and its client; the destructor disconnects first and
// then closes a part still open in the session. Used by the thread that
// created it.
class db : public ComObject, public Idb, public IItemConnection {
 public:
  db();
  ~db() override;
  db(const db&) = delete;
  db& operator=(const db&) = delete;

  HRESULT CreateIndex(const std::u16string& IndexName, int32_t CollectorId = -1,
                      VARIANT_BOOL SupportScore = VARIANT_TRUE,
                      VARIANT_BOOL SupportPhrases = VARIANT_TRUE,
                      VARIANT_BOOL UseStemming = VARIANT_TRUE,
                      VARIANT_BOOL UseUnicode = VARIANT_FALSE,
                      const std::u16string& Separators = u"",
                      VARIANT_BOOL UseDefaultSeparators = VARIANT_TRUE,
                      VARIANT_BOOL SaveConnection = VARIANT_FALSE, int32_t ChunkCount = 1,
                      int32_t InitialChunkCount = 1, int32_t IndexAddId = -1) override;
  HRESULT InsertIntoIndex(const std::u16string& SQLPart, const std::u16string& Text) override;
  HRESULT CloseIndex() override;
  HRESULT ConnectToDatabase(const std::u16string& dsn, const std::u16string& uid = u"",
                            const std::u16string& pwd = u"") override;
  HRESULT SetGroup(const std::u16string& Group) override;
  HRESULT SetDataPath(const std::u16string& DataPath) override;
  HRESULT InsertIntoBuffer(const std::u16string& Text) override;
  HRESULT DeleteFromIndex(const std::u16string& FindexName, int32_t Key) override;
  HRESULT ConnectToServer(const std::u16string& sServerName) override;
  HRESULT DisconnectFromServer() override;
  HRESULT SetProcessRights() override;
  HRESULT GetVersion(std::u16string* retval) override;
  HRESULT SetDBConnectionString(const std::u16string& ConnectionString,
                                const std::u16string& DBDisplayName = u"") override;
  HRESULT OpenIndexForRebuild(const std::u16string& IndexName, int32_t CollectorId = -1,
                              int32_t IndexAddId = -1) override;
  HRESULT OpenIndexForUpdate(const std::u16string& IndexName, int32_t CollectorId = -1) override;
  // Remote only (core/data/ItemConnection.h): the server lends the session the
  // item's saved connection (tools/ItemLoan.h: no flex-data work runs on
  // it). On this machine it fails: the caller reads the item through the
  // command object and sets the string.
  HRESULT UseSavedConnection(::VARIANT_BOOL Order, const std::u16string& Group,
                             const std::u16string& Name) override;

  bool IsRemote() const { return m_bRemote != 0; }
  const std::string& ServerName() const { return m_sServer; }
  CDrStartPoint& StartPoint() { return *m_oStartPoint; }

 private:
  // A text request on its way: its number and the text it belongs to.
  struct CSentText {
    int32_t request;
    int32_t text_no;
  };
  using CTextFailures = std::vector<CReplyWindow<CSentText>::Failure>;

  // The local operation, or the request (its items written by `put` after
  // the request number) and its bare status reply, once the replies of
  // the texts on their way are read.
  HRESULT Call(const std::function<void()>& local, int32_t request,
               const std::function<void(CStream&)>& put);
  // The local operation, or the text request sent into the window.
  HRESULT SendText(const std::function<void()>& local, int32_t request, int32_t text_no,
                   const std::function<void(CStream&)>& put);
  // S_OK, or the failure naming the texts refused and then the call's own
  // refusal.
  HRESULT Report(const CTextFailures& failures, const std::optional<std::u16string>& refused);
  HRESULT Guarded(const std::function<void()>& body);
  void Disconnect();

  std::string m_sServer;
  int32_t m_bRemote = 0;
  std::unique_ptr<CDrStartPoint> m_oStartPoint;
  std::unique_ptr<CECComClient> m_oClient;
  CReplyWindow<CSentText> window_{kTextWindow};
  int32_t texts_sent_ = 0;  // InsertIntoIndex requests since the last open request
};

// Registers db under "Dravel.db" and "Dravel.db.5.0" (also done when the
// library is loaded).
void RegisterDbClass();

}  // namespace dravel
