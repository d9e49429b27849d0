// nvxserver: the engine server process of the remote mode. Every
// connection is one session with a command-server object (`db`, local
// mode) of its own; the session reads one request after another (start
// mark, request number, items, end mark; core/wire/doc/stream_format.md), calls
// the object's method and answers with exactly one reply: status 0 and the
// method's results, or status 1 and the error text. Non-blocking builds run
// on the session object's workers, so that the client can poll them. A
// request number the server does not know is skipped to its end mark and
// refused; a damaged or oversized message is refused and ends its session;
// neither ends the server. A request whose text (a statement, a search
// statement, a name, any text item) holds a NUL is refused whole on every
// listener, nothing of it run (ReadStr, tools/EngineSession.h), and the
// session goes on. SIGTERM or SIGINT stops it.
//
// Paths: a data folder that a request names must lie inside the server's
// data folder (--data, else the "path" setting).
//
// Clients: every connection proves the installation's server key first
// (tools/RequestServer.h); requests carry no file items (one that does is
// refused before a byte of it is stored) and texts of at most the
// "server_max_statement" setting's bytes. Connections to databases, from
// any request or statement, are restricted to the ODBC configuration's
// data sources and registered drivers, to file databases inside the data
// folder and to the keys that data access needs (no driver log or trace,
// no option pass-through), and SQL on SQLite connections is data access
// only: no load_extension, ATTACH or VACUUM INTO (core/connection/ConnectionRules.h).
// The installation's trace level is not set remotely, nor any setting.
//
// Saved connections: request 131 lends a session the connection saved with
// a findex or an order (tools/ItemLoan.h); the session then has the server
// run that item's update from its stored definition on it, and nothing a
// client sends. Each use is one line on standard error.
//
// Search sessions: when the "client_giport" setting is present, a second
// listener on that port (0: any free port) serves the search object's
// requests, one search session (`Norvex.db`, local mode) per connection,
// in the same request and reply form. Its port is printed as "search
// listening on A:PORT".
//
// System sessions: when the "client_keport" setting is present, a third
// listener on that port (0: any free port) serves the system-services
// object's requests, one session (`Kestrin.db`, local mode) per
// connection (tools/SystemSession.h). Paths that its requests name or cause
// must lie inside the data folder (or, to be read, the log folder below
// home) as they were when the server started, and are opened beneath the
// folder's descriptor. Its port is printed as "system listening on A:PORT".
//
// Group folders: a group whose folder leads out of the data folder (a
// symbolic link as group folder) is refused by every session.
//
// Flex-data sessions: when the "client_drport" setting is present, another
// listener on that port (0: any free port) serves the flex-data object's
// requests, one flex-data object (`Dravel.db`, local mode) per connection.
// Its port is printed as "flex listening on A:PORT". Like every session
// on an address other than loopback, its messages (passwords included)
// are sealed (tools/RequestServer.h).
//
// Replication by retry: on a builder with synchronization switched on, a
// thread sends what the installation's replication notes still owe a
// replica (core/sharing/ReplicaLag.h) every "replica_retry_interval" seconds
// (default 60; 0: no retry by this server), so that a replica that was down
// catches up after its return without waiting for the next statement. With
// no note a try is a look at the notes folder, no connection. The thread
// holds no lock of an item while it waits for a replica, so it holds up no
// session; between tries it waits on a condition variable that the stop
// wakes. A send under way when the server stops ends first, as a
// statement's does (its waits are bounded: "socket_timeout" for the
// replica, the lock waits for the item). A lag is written on standard
// error when it begins or its reason changes, and a line when it ends.
//
// Usage: nvxserver [--address A] [--port N] [--data DIR]
// Defaults: 127.0.0.1, the "client_saport" setting. The chosen port is
// printed as "listening on A:PORT".
// Exit status: 0 after a stop, 1 for a failure, 2 for a usage error
// (ServerExitStatusHelp, tools/RequestServer.h).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "core/CaselessPath.h"
#include "core/connection/ConnectionRules.h"
#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "core/connection/ProgramStart.h"
#include "core/connection/ShownLine.h"
#include "core/wire/ServerAuth.h"
#include "flexdata/DrStartPoint.h"
#include "flexdata/db.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"
#include "search/ZiVuz.h"
#include "tools/EngineSession.h"
#include "tools/ItemLoan.h"
#include "tools/ReplicaRetry.h"
#include "tools/RequestServer.h"
#include "tools/SystemSession.h"

namespace fs = std::filesystem;

namespace {

// What every engine session shares: an engine object of its own in local
// mode on the server's data folder, and the loop that serves one
// connection's requests until it ends. Derived supplies Serve(peer,
// number), which reads the rest of request number and answers it.
template <class Derived, class Object>
class CObjectSession {
 public:
  CObjectSession(const fs::path& data_root, CRequestServer& server)
      : data_root_(data_root),
        data_path_(data_root),
        server_(server),
        object_(std::make_shared<Object>()) {
    if (!data_root_.empty()) object_->SetDataPath(WidenAnsi(data_root_.string()));
  }

  void Run(CECComClient& peer, int socket) {
    client_ = PeerAddress(socket, "an unknown client");
    while (server_.WaitForRequest(peer, socket)) {
      peer.CheckSOM();
      peer.ResetReplySlots();
      const int32_t number = peer.GetInt();
      ServeRequest(peer, [&] { static_cast<Derived*>(this)->Serve(peer, number); });
    }
  }

 protected:
  // Request 131 (order, name, group): lends the item's saved connection to
  // the session (tools/ItemLoan.h).
  void ServeLend(CECComClient& peer, CItemLoan& loan) {
    const int32_t order = peer.GetInt();
    const std::string name = ReadStr(peer), group = ReadStr(peer);
    peer.CheckEOM();
    loan.SetClient(client_);
    Answer(peer, loan.Lend(data_path_, order, group, name), NoResults);
  }

  fs::path data_root_;
  // The data path the object works on, where request 131 reads its item.
  fs::path data_path_;
  // The client's address, for the record of a saved connection's use.
  std::string client_;
  CRequestServer& server_;
  std::shared_ptr<Object> object_;
};

// The command session. An item's saved connection is lent to it
// (tools/ItemLoan.h): while the loan is held, Execute runs the item's
// update that the server writes, a connection test tests the saved
// connection, and every other statement, CreateFindex and CreateOrder are
// refused, ending the loan.
class CEngineSession : public CObjectSession<CEngineSession, db> {
 public:
  using CObjectSession::CObjectSession;

 private:
  friend class CObjectSession;
  void Serve(CECComClient& peer, int32_t number) {
    switch (number) {
      case kRequestExecute: {
        const int32_t blocking = peer.GetInt();
        const std::u16string sql = ReadWStr(peer);
        peer.CheckEOM();
        if (loan_.Held()) {
          const std::optional<bool> rebuild = loan_.ItemUpdate(sql);
          if (!rebuild) return loan_.Refuse(peer, CItemLoan::StatementShown(sql));
          Answer(peer, loan_.RunUpdate(object_->StartPoint(), *rebuild, blocking == 1), NoResults);
          return;
        }
        Answer(peer, object_->Execute(sql, blocking == 1 ? VARIANT_TRUE : VARIANT_FALSE),
               NoResults);
        return;
      }
      case kRequestConnectToDatabase: {
        const std::string pwd = ReadStr(peer), uid = ReadStr(peer), dsn = ReadStr(peer);
        peer.CheckEOM();
        loan_.End();
        Answer(peer, object_->ConnectToDatabase(WidenAnsi(dsn), WidenAnsi(uid), WidenAnsi(pwd)),
               NoResults);
        return;
      }
      case kRequestSetGroup: {
        const std::string group = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, object_->SetGroup(WidenAnsi(group)), NoResults);
        return;
      }
      case kRequestSetDataPath: {
        const std::string path = ReadStr(peer);
        peer.CheckEOM();
        if (const auto refusal = DataPathRefusal(data_root_, path)) {
          CRequestServer::Reply(peer, 1, *refusal);
          return;
        }
        const HRESULT status = object_->SetDataPath(WidenAnsi(path));
        if (status == S_OK) data_path_ = path;
        Answer(peer, status, NoResults);
        return;
      }
      case kRequestGetProgress:
      case kRequestGetErrorNumber: {
        peer.CheckEOM();
        int32_t value = 0;
        const HRESULT status = number == kRequestGetProgress ? object_->GetProgress(&value)
                                                             : object_->GetErrorNumber(&value);
        Answer(peer, status, [&](CECComClient& out) { out.PutInt(value); });
        return;
      }
      case kRequestGetErrorMsg: {
        peer.CheckEOM();
        std::u16string message;
        const HRESULT status = object_->GetErrorMsg(&message);
        Answer(peer, status, [&](CECComClient& out) { out.PutWStr(message.c_str()); });
        return;
      }
      case kRequestGetFindexInfo:
      case kRequestGetOrderInfo: {
        const int32_t kind = peer.GetInt();
        const std::string name = ReadStr(peer), group = ReadStr(peer);
        peer.CheckEOM();
        std::u16string info;
        const HRESULT status =
            number == kRequestGetFindexInfo
                ? object_->GetFindexInfo(WidenAnsi(group), WidenAnsi(name), kind, &info)
                : object_->GetOrderInfo(WidenAnsi(group), WidenAnsi(name), kind, &info);
        const std::string text = WideToAnsi(info);
        Answer(peer, status, [&](CECComClient& out) { out.PutStr(text.c_str()); });
        return;
      }
      case kRequestGetSavedItem: {
        const int32_t order = peer.GetInt();
        const std::string name = ReadStr(peer), group = ReadStr(peer);
        peer.CheckEOM();
        // No saved password leaves for a client: a remote update or a
        // remote use of the item's connection is done here
        // (kRequestUseSavedConnection).
        std::u16string connection, display_name, select;
        const HRESULT status =
            object_->GetSavedItem(Bool(order), WidenAnsi(group), WidenAnsi(name), &connection,
                                  &display_name, &select);
        Answer(peer, status, [&](CECComClient& out) {
          out.PutStr(MaskConnectionString(WideToAnsi(connection)).c_str());
          out.PutStr(MaskConnectionString(WideToAnsi(display_name)).c_str());
          out.PutStr(WideToAnsi(select).c_str());
        });
        return;
      }
      case kRequestUseSavedConnection:
        ServeLend(peer, loan_);
        return;
      case kRequestDropFindex:
      case kRequestDropOrder: {
        const std::u16string name = ReadWStr(peer);
        peer.CheckEOM();
        Answer(peer,
               number == kRequestDropFindex ? object_->DropFindex(name) : object_->DropOrder(name),
               NoResults);
        return;
      }
      case kRequestFindexExist: {
        const std::string group = ReadStr(peer), name = ReadStr(peer);
        peer.CheckEOM();
        VARIANT_BOOL exists = VARIANT_FALSE;
        const HRESULT status = object_->FindexExist(WidenAnsi(name), WidenAnsi(group), &exists);
        Answer(peer, status,
               [&](CECComClient& out) { out.PutInt(exists == VARIANT_TRUE ? 1 : 0); });
        return;
      }
      case kRequestTestDBConnection: {
        peer.CheckEOM();
        VARIANT_BOOL works = VARIANT_FALSE;
        bool opens = false;
        const HRESULT status =
            loan_.Held() ? loan_.TestConnection(&opens) : object_->TestDBConnection(&works);
        if (loan_.Held() && opens) works = VARIANT_TRUE;
        Answer(peer, status,
               [&](CECComClient& out) { out.PutInt(works == VARIANT_TRUE ? 0 : 1); });
        return;
      }
      case kRequestCreateFindex: {
        const int32_t blocking = peer.GetInt(), save = peer.GetInt(), defaults = peer.GetInt();
        const std::u16string separators = ReadWStr(peer);
        const int32_t stemming = peer.GetInt(), phrases = peer.GetInt(), score = peer.GetInt();
        const std::string key = ReadStr(peer), columns = ReadStr(peer), select = ReadStr(peer),
                          name = ReadStr(peer);
        peer.CheckEOM();
        if (loan_.Held()) return loan_.Refuse(peer, "CreateFindex " + name);
        Answer(peer,
               object_->CreateFindex(WidenAnsi(name), WidenAnsi(select), WidenAnsi(columns),
                                     WidenAnsi(key), Bool(score), Bool(phrases), Bool(stemming),
                                     separators, Bool(defaults), Bool(save), Bool(blocking)),
               NoResults);
        return;
      }
      case kRequestCreateOrder: {
        const int32_t blocking = peer.GetInt(), save = peer.GetInt();
        const std::string key = ReadStr(peer), columns = ReadStr(peer), select = ReadStr(peer),
                          name = ReadStr(peer);
        peer.CheckEOM();
        if (loan_.Held()) return loan_.Refuse(peer, "CreateOrder " + name);
        Answer(peer,
               object_->CreateOrder(WidenAnsi(name), WidenAnsi(select), WidenAnsi(columns),
                                    WidenAnsi(key), Bool(save), Bool(blocking)),
               NoResults);
        return;
      }
      case kRequestSetDBConnectionString: {
        // The string whole: a NUL in it is refused, not cut off.
        const std::string display = ReadStr(peer), connection = peer.GetText();
        peer.CheckEOM();
        loan_.End();
        Answer(peer, object_->SetDBConnectionString(WidenAnsi(connection), WidenAnsi(display)),
               NoResults);
        return;
      }
      default:
        SkipToEnd(peer);
        CRequestServer::Reply(peer, 1, "Unknown request " + std::to_string(number));
        return;
    }
  }

  static VARIANT_BOOL Bool(int32_t flag) { return flag != 0 ? VARIANT_TRUE : VARIANT_FALSE; }

  CItemLoan loan_{"command"};
};

// Request numbers of the search object; kept in step with search/ZiVuz.cpp.
enum SearchRequest : int32_t {
  kSearchExecute = 2,
  kSearchMoveNext = 14,
  kSearchClose = 15,
  kSearchEof = 17,
  kSearchSetGroup = 46,
  kSearchSetDataPath = 50,
  kSearchGetSql = 53,
  kSearchGetTotal = 55,
  kSearchGetNum = 56,
  kSearchGetTruncInfo = 57,
  kSearchMovePrev = 58,
  kSearchGetValue = 59,
  kSearchGetCount = 60,
  kSearchGetGroupString = 61,
  kSearchOrderBy = 62,
  kSearchCollectGroups = 63,
  kSearchGetRawKeyString = 64,
  kSearchSetLimits = 69,
  kSearchGetTotalGroups = 70,
  kSearchGetNumGroups = 71,
  kSearchGetGroupSql = 99,
  kSearchGetMaxScore = 110,
};

// One search session per connection: the requests of the search object,
// each run on a search object of its own in local mode.
class CSearchSession : public CObjectSession<CSearchSession, norvex::db> {
 public:
  using CObjectSession::CObjectSession;

 private:
  friend class CObjectSession;
  static auto IntResult(const int32_t& value) {
    return [&value](CECComClient& out) { out.PutInt(value); };
  }
  static auto WideResult(const std::u16string& text) {
    return [&text](CECComClient& out) { out.PutWStr(text.c_str()); };
  }
  // Like the others, reads the text only when the reply is written: the
  // call that fills it is a sibling argument of Answer and may run after
  // this result is made.
  static auto AnsiResult(const std::u16string& text) {
    return [&text](CECComClient& out) { out.PutStr(WideToAnsi(text).c_str()); };
  }

  void Serve(CECComClient& peer, int32_t number) {
    norvex::db& search = *object_;
    int32_t value = 0;
    std::u16string text;
    switch (number) {
      case kSearchExecute: {
        const int32_t add = peer.GetInt();
        const std::u16string sql = ReadWStr(peer);
        peer.CheckEOM();
        Answer(peer, search.Execute(sql, add == 1 ? VARIANT_TRUE : VARIANT_FALSE), NoResults);
        return;
      }
      case kSearchGetSql: {
        const int32_t count = peer.GetInt(), start = peer.GetInt();
        peer.CheckEOM();
        Answer(peer, search.GetSql(start, count, &text), WideResult(text));
        return;
      }
      case kSearchGetGroupSql: {
        const std::string column = ReadStr(peer);
        const int32_t count = peer.GetInt(), start = peer.GetInt();
        peer.CheckEOM();
        Answer(peer, search.GetGroupSql(start, count, WidenAnsi(column), &text), WideResult(text));
        return;
      }
      case kSearchGetRawKeyString: {
        const int32_t command = peer.GetInt(), count = peer.GetInt(), start = peer.GetInt();
        peer.CheckEOM();
        Answer(peer, search.GetRawKeyString(start, count, command, &text), AnsiResult(text));
        return;
      }
      case kSearchSetLimits: {
        const int32_t count = peer.GetInt(), start = peer.GetInt();
        peer.CheckEOM();
        Answer(peer, search.SetLimits(start, count), NoResults);
        return;
      }
      case kSearchOrderBy: {
        const int32_t add = peer.GetInt();
        const std::string columns = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, search.OrderBy(WidenAnsi(columns), add != 0 ? VARIANT_TRUE : VARIANT_FALSE),
               NoResults);
        return;
      }
      case kSearchGetValue:
      case kSearchGetCount: {
        const std::string column = ReadStr(peer);
        peer.CheckEOM();
        const HRESULT status = number == kSearchGetValue
                                   ? search.GetValue(WidenAnsi(column), &value)
                                   : search.GetCount(WidenAnsi(column), &value);
        Answer(peer, status, IntResult(value));
        return;
      }
      case kSearchGetGroupString: {
        const std::string column = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, search.GetGroupString(WidenAnsi(column), &text), AnsiResult(text));
        return;
      }
      case kSearchSetGroup: {
        const std::string group = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, search.SetGroup(WidenAnsi(group)), NoResults);
        return;
      }
      case kSearchSetDataPath: {
        const std::string path = ReadStr(peer);
        peer.CheckEOM();
        if (const auto refusal = DataPathRefusal(data_root_, path)) {
          CRequestServer::Reply(peer, 1, *refusal);
          return;
        }
        Answer(peer, search.SetDataPath(WidenAnsi(path)), NoResults);
        return;
      }
      case kSearchEof: {
        peer.CheckEOM();
        VARIANT_BOOL eof = 0;
        const HRESULT status = search.get_EOF(&eof);
        value = eof;
        Answer(peer, status, IntResult(value));
        return;
      }
      case kSearchGetTotal:
      case kSearchGetNum:
      case kSearchGetTruncInfo:
      case kSearchGetTotalGroups:
      case kSearchGetNumGroups:
      case kSearchGetMaxScore: {
        peer.CheckEOM();
        HRESULT status = S_OK;
        switch (number) {
          case kSearchGetTotal: status = search.GetTotal(&value); break;
          case kSearchGetNum: status = search.GetNum(&value); break;
          case kSearchGetTruncInfo: status = search.GetTruncInfo(&value); break;
          case kSearchGetTotalGroups: status = search.GetTotalGroups(&value); break;
          case kSearchGetNumGroups: status = search.GetNumGroups(&value); break;
          default: status = search.GetMaxScore(&value); break;
        }
        Answer(peer, status, IntResult(value));
        return;
      }
      case kSearchClose:
      case kSearchMoveNext:
      case kSearchMovePrev:
      case kSearchCollectGroups: {
        peer.CheckEOM();
        HRESULT status = S_OK;
        switch (number) {
          case kSearchClose: status = search.Close(); break;
          case kSearchMoveNext: status = search.MoveNext(); break;
          case kSearchMovePrev: status = search.MovePrev(); break;
          default: status = search.CollectGroups(); break;
        }
        Answer(peer, status, NoResults);
        return;
      }
      default:
        SkipToEnd(peer);
        CRequestServer::Reply(peer, 1, "Unknown request " + std::to_string(number));
        return;
    }
  }

};

// One flex-data session per connection: the requests of the flex-data
// object, each run on a flex-data object of its own in local mode. A part
// left open when the connection ends (client gone or idle past its time)
// is abandoned, never published: a half-written part must not replace a
// complete one.
class CFlexSession : public CObjectSession<CFlexSession, dravel::db> {
 public:
  using CObjectSession::CObjectSession;
  CFlexSession(const CFlexSession&) = delete;
  CFlexSession& operator=(const CFlexSession&) = delete;
  ~CFlexSession() { object_->StartPoint().AbandonFindex(); }

 private:
  friend class CObjectSession;
  void Serve(CECComClient& peer, int32_t number) {
    dravel::db& flex = *object_;
    if (loan_.Held()) {
      // A builder item's definition holds no flex-data work: none runs
      // while its connection is lent.
      const char* refused = nullptr;
      switch (number) {
        case dravel::kRequestCreateIndex: refused = "CreateIndex"; break;
        case dravel::kRequestInsertIntoIndex: refused = "InsertIntoIndex"; break;
        case dravel::kRequestDeleteFromIndex: refused = "DeleteFromIndex"; break;
        case dravel::kRequestOpenIndexForRebuild: refused = "OpenIndexForRebuild"; break;
        case dravel::kRequestOpenIndexForUpdate: refused = "OpenIndexForUpdate"; break;
        case dravel::kRequestConnectToDatabase:
        case dravel::kRequestSetDBConnectionString: loan_.End(); break;
        default: break;
      }
      if (refused != nullptr) {
        SkipToEnd(peer);
        return loan_.Refuse(peer, refused);
      }
    }
    switch (number) {
      case dravel::kRequestCreateIndex: {
        const int32_t add_id = peer.GetInt(), initial = peer.GetInt(), chunks = peer.GetInt(),
                      save = peer.GetInt(), defaults = peer.GetInt();
        const std::u16string separators = ReadWStr(peer);
        const int32_t unicode = peer.GetInt(), stemming = peer.GetInt(), phrases = peer.GetInt(),
                      score = peer.GetInt(), collector = peer.GetInt();
        const std::string name = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer,
               flex.CreateIndex(WidenAnsi(name), collector, Bool(score), Bool(phrases),
                                Bool(stemming), Bool(unicode), separators, Bool(defaults),
                                Bool(save), chunks, initial, add_id),
               NoResults);
        return;
      }
      case dravel::kRequestInsertIntoIndex: {
        const std::u16string text = ReadWStr(peer), sql = ReadWStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.InsertIntoIndex(sql, text), NoResults);
        return;
      }
      case dravel::kRequestInsertIntoBuffer: {
        const std::u16string text = ReadWStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.InsertIntoBuffer(text), NoResults);
        return;
      }
      case dravel::kRequestCloseIndex:
        peer.CheckEOM();
        Answer(peer, flex.CloseIndex(), NoResults);
        return;
      case dravel::kRequestConnectToDatabase: {
        const std::string pwd = ReadStr(peer), uid = ReadStr(peer), dsn = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.ConnectToDatabase(WidenAnsi(dsn), WidenAnsi(uid), WidenAnsi(pwd)),
               NoResults);
        return;
      }
      case dravel::kRequestSetDBConnectionString: {
        // The string whole: a NUL in it is refused, not cut off.
        const std::string display = ReadStr(peer), connection = peer.GetText();
        peer.CheckEOM();
        Answer(peer, flex.SetDBConnectionString(WidenAnsi(connection), WidenAnsi(display)),
               NoResults);
        return;
      }
      case kRequestUseSavedConnection:
        ServeLend(peer, loan_);
        return;
      case dravel::kRequestSetGroup: {
        const std::string group = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.SetGroup(WidenAnsi(group)), NoResults);
        return;
      }
      case dravel::kRequestSetDataPath: {
        const std::string path = ReadStr(peer);
        peer.CheckEOM();
        if (const auto refusal = DataPathRefusal(data_root_, path)) {
          CRequestServer::Reply(peer, 1, *refusal);
          return;
        }
        const HRESULT status = flex.SetDataPath(WidenAnsi(path));
        if (status == S_OK) data_path_ = path;
        Answer(peer, status, NoResults);
        return;
      }
      case dravel::kRequestDeleteFromIndex: {
        const int32_t key = peer.GetInt();
        const std::string name = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.DeleteFromIndex(WidenAnsi(name), key), NoResults);
        return;
      }
      case dravel::kRequestOpenIndexForRebuild: {
        const int32_t add_id = peer.GetInt(), collector = peer.GetInt();
        const std::string name = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.OpenIndexForRebuild(WidenAnsi(name), collector, add_id), NoResults);
        return;
      }
      case dravel::kRequestOpenIndexForUpdate: {
        const int32_t collector = peer.GetInt();
        const std::string name = ReadStr(peer);
        peer.CheckEOM();
        Answer(peer, flex.OpenIndexForUpdate(WidenAnsi(name), collector), NoResults);
        return;
      }
      default:
        SkipToEnd(peer);
        CRequestServer::Reply(peer, 1, "Unknown request " + std::to_string(number));
        return;
    }
  }

  static dravel::VARIANT_BOOL Bool(int32_t flag) {
    return flag != 0 ? dravel::VARIANT_TRUE : dravel::VARIANT_FALSE;
  }

  CItemLoan loan_{"flex-data"};
};

// A listener beside the command server's, on the port of a client-port
// setting (absent when the setting is empty), serving one session of its
// kind per connection on a thread of its own until the stop signal. The
// context that Start hands to each session must outlive Join.
class CSideListener {
 public:
  CSideListener(const std::string& address, const std::string& setting, const char* kind) {
    if (setting.empty()) return;
    server_ = std::make_unique<CRequestServer>(address, CheckedPort(setting));
    std::printf("%s listening on %s:%d\n", kind, address.c_str(), server_->Port());
  }

  template <class Session, class Context>
  void Start(const Context& context) {
    if (!server_) return;
    thread_ = std::thread([this, &context] {
      server_->Run([&](CECComClient& peer, int socket) {
        Session session(context, *server_);
        session.Run(peer, socket);
      });
    });
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<CRequestServer> server_;
  std::thread thread_;
};

// CReplicaRetry owns the thread of the replication retry (see the header
// comment): it starts at construction, unless interval is nullopt, and
// Stop (or the destructor) wakes and joins it.
class CReplicaRetry {
 public:
  explicit CReplicaRetry(std::optional<std::chrono::seconds> interval) {
    if (!interval) return;
    thread_ = std::thread([this, every = *interval] { Run(every); });
  }
  CReplicaRetry(const CReplicaRetry&) = delete;
  CReplicaRetry& operator=(const CReplicaRetry&) = delete;
  ~CReplicaRetry() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(std::chrono::seconds every) {
    std::string lag;  // the last try's, empty when nothing lagged
    std::unique_lock<std::mutex> hold(mutex_);
    while (!wake_.wait_for(hold, every, [this] { return stopping_; })) {
      hold.unlock();
      std::string now = RetryReplication();
      if (now != lag) {
        if (!now.empty()) {
          std::fprintf(stderr, "nvxserver: %s\n", ShownLine(now).c_str());
        } else {
          std::fprintf(stderr, "nvxserver: the replicas hold what this installation published\n");
        }
        lag = std::move(now);
      }
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

constexpr char kUsage[] =
    "usage: nvxserver [--address A] [--port N] [--data DIR] | --help\n"
    "  --address A  listen on A (default 127.0.0.1)\n"
    "  --port N     listen on port N, 1 to 65535 (0: any free port); default: the\n"
    "               \"client_saport\" setting\n"
    "  --data DIR   the existing data folder that requests may name; default:\n"
    "               the \"path\" setting\n"
    "When the \"client_giport\", \"client_keport\" or \"client_drport\" setting is\n"
    "present, search, system-services or flex-data sessions are served on that\n"
    "port too. What a replica still lacks is sent again every\n"
    "\"replica_retry_interval\" seconds (default 60; 0: never). The settings file\n"
    "is named by NORVEX_REGISTRY (else /etc/norvex/registry.conf).\n";

int main(int argc, char** argv) {
  StartProgram();
  CServerOptions options;
  if (auto exit = ParseServerOptions(argc, argv, options, "nvxserver", kUsage)) return *exit;
  if (options.port < 0) {
    options.port = SettingPort("nvxserver", kSettingClientSaPort);
    if (options.port < 0) return kServerExitUsage;
  }
  if (options.data_folder.empty()) {
    const std::string setting = CSTDFUN::GetRegistryValue("path");
    if (setting.empty()) {
      std::fprintf(stderr, "nvxserver: no data folder: pass --data or set path\n");
      return kServerExitUsage;
    }
    if (!CheckDataFolder("nvxserver", setting)) return kServerExitUsage;
  }
  const std::string search_setting = CSTDFUN::GetRegistryValue("client_giport");
  const std::string system_setting = CSTDFUN::GetRegistryValue(kestrin::kSettingClientKePort);
  const std::string flex_setting = CSTDFUN::GetRegistryValue(dravel::kSettingClientDrPort);
  for (const auto& [name, value] : {std::pair{"client_giport", search_setting},
                                    std::pair{kestrin::kSettingClientKePort, system_setting},
                                    std::pair{dravel::kSettingClientDrPort, flex_setting}}) {
    if (!value.empty() && CheckedPort(value) < 0) {
      std::fprintf(stderr, "nvxserver: invalid port in %s: \"%s\"\n", name, value.c_str());
      return kServerExitUsage;
    }
  }
  const std::string data_folder =
      options.data_folder.empty() ? CSTDFUN::GetRegistryValue("path") : options.data_folder;
  return RunServer("nvxserver", [&] {
    // Before anything of the installation is used or made.
    CheckInstallationWays(data_folder);
    const fs::path data_root = CanonicalRoot(data_folder);
    RestrictConnections(data_root.string());
    CSTDFUN::ConfineGroupFolders(data_root.string());
    // Fixed now: later changes of the settings do not widen what remote
    // requests may reach.
    const std::string home = CSTDFUN::GetRegistryValue("home");
    const std::string log =
        home.empty() ? std::string() : caseless_path::CaselessPath(home, "Log");
    // The installation's own places, wherever they lie, by the one gate
    // that every server uses; the servers' own folders are refused by name
    // too, and by identity no link to one leads there either.
    const std::vector<std::string> hidden = ReserveInstallationPlaces(data_root.string());
    CServerFolders folders;
    folders.data = data_root;
    folders.log = CanonicalRoot(log);
    folders.reach = PathReach::Confined(data_folder, log.empty() ? std::vector<std::string>()
                                                                 : std::vector<std::string>{log},
                                        hidden);
    CRequestServer server(options.address, options.port);
    CSideListener search(options.address, search_setting, "search");
    CSideListener system(options.address, system_setting, "system");
    CSideListener flex(options.address, flex_setting, "flex");
    std::printf("listening on %s:%d\n", options.address.c_str(), server.Port());
    std::fflush(stdout);
    CReplicaRetry retry(replica_lag::RetryInterval());
    // Every listener stops on the same SIGTERM or SIGINT.
    search.Start<CSearchSession>(data_root);
    system.Start<CSystemSession>(folders);
    flex.Start<CFlexSession>(data_root);
    const int result = server.Run([&](CECComClient& peer, int socket) {
      CEngineSession session(data_root, server);
      session.Run(peer, socket);
    });
    retry.Stop();
    search.Join();
    system.Join();
    flex.Join();
    return result;
  });
}
