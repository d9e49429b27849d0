/*
 * Serves one system-services connection: Run waits for each request and passes Serve to
 * ServeRequest, so a request refused for a NUL in its texts is skipped and answered while the
 * session goes on. Serve reads the request number, applies the loan's restrictions, then picks a
 * case that reads its items in wire order, checks the end mark, confines any path it names and
 * answers once through Answer or Refuse. Refused and unknown requests are skipped to their end
 * mark instead. data_path_ follows the object's data path and is where lent connections are read
 * from.
 */
#include "tools/SystemSession.h"

#include <string>

#include "core/data/ItemConnection.h"
#include "platform/CodePage.h"
#include "tools/EngineSession.h"
#include "tools/VbScript.h"

namespace {

using namespace kestrin;

// The writer reads text when it runs, not when it is made, so it sends what the object stored
// through &text during the call; text must outlive the writer.
auto TextResult(const std::u16string& text) {
  return [&text](CECComClient& out) { out.PutStr(WideToAnsi(text).c_str()); };
}

// Same by-reference capture as TextResult: value is read when the reply is written.
auto IntResult(const int32_t& value) {
  return [&value](CECComClient& out) { out.PutInt(value); };
}

// A column value as it travels: texts as UTF-16 text, integers as integers.
CValue VariantToValue(const CVariant& variant) {
  // A variant holding neither a UTF-16 text nor an int32_t gives a default CValue.
  CValue value;
  if (const auto* text = std::get_if<std::u16string>(&variant)) {
    value.SetStrW(text->c_str());
  } else if (const auto* number = std::get_if<int32_t>(&variant)) {
    value.type = kValueInt;
    value.ival = *number;
  }
  return value;
}

}  // namespace

CSystemSession::CSystemSession(const CServerFolders& folders, CRequestServer& server)
    : folders_(folders), server_(server), object_(std::make_shared<db>()), data_path_(folders.data) {
  // With no data folder configured the object keeps its own data path, and data_path_ stays empty.
  if (!folders_.data.empty()) object_->SetDataPath(WidenAnsi(folders_.data.string()));
}

void CSystemSession::Run(CECComClient& peer, int socket) {
  // The loan takes the peer's address, or the fallback text, before any request is served.
  loan_.SetClient(PeerAddress(socket, "an unknown client"));
  // The scope lives until Run returns, so every request served in the loop below opens its paths
  // under the folders' reach.
  const PathReach::Scope reach(*folders_.reach);
  while (server_.WaitForRequest(peer, socket)) ServeRequest(peer, [&] { Serve(peer); });
}

bool CSystemSession::Allowed(const std::string& path, PathUse use, bool root_itself) const {
  // Two tests must both pass: the spelling test against the data folder (or the log folder, for
  // reads only) and the reach's Holds. A write inside the log folder fails the first, since the
  // log branch needs kRead.
  const bool inside = IsInside(folders_.data, path, root_itself) ||
                      (use == PathUse::kRead && IsInside(folders_.log, path, root_itself));
  return inside && folders_.reach->Holds(path, use);
}

bool CSystemSession::PatternAllowed(const std::string& pattern) const {
  const size_t slash = pattern.rfind('/');
  return slash != std::string::npos &&
         Allowed(pattern.substr(0, slash + 1), PathUse::kRead, true);
}

void CSystemSession::Refuse(CECComClient& peer, const std::string& text) {
  CRequestServer::Reply(peer, 1, text);
}

void CSystemSession::Serve(CECComClient& peer) {
  peer.CheckSOM();
  peer.ResetReplySlots();
  // Every item after the number is read by the chosen case, in the order the client wrote them.
  const int32_t number = peer.GetInt();
  db& system = *object_;
  std::u16string text;
  int32_t value = 0;
  // Sends the refusal naming the path; each caller returns straight after, so the object never
  // sees the path.
  const auto outside = [&](const std::string& path) {
    Refuse(peer, "The path is outside the server's data folder: " + path);
  };
  if (loan_.Held()) {
    // The saved connection is the item's: no client SQL and no catalogue
    // listing of its database.
    const char* refused = nullptr;
    // The four SQL and catalogue requests are refused; a new connection or connection string ends
    // the loan and then runs as usual below.
    switch (number) {
      case kKeOpenForSql: refused = "OpenForSql"; break;
      case kKeExecuteSQL: refused = "ExecuteSQL"; break;
      case kKeGetAllTables: refused = "GetAllTables"; break;
      case kKeGetAllColumns: refused = "GetAllColumns"; break;
      case kKeConnectToDatabase:
      case kKeSetDBConnectionString: loan_.End(); break;
      default: break;
    }
    if (refused != nullptr) {
      // The items of a refused request are skipped so the next request starts at its own start
      // mark.
      SkipToEnd(peer);
      return loan_.Refuse(peer, refused);
    }
  }
  switch (number) {
    // ---- Settings of the session ----
    case kKeSetUser: {
      const std::string group = ReadStr(peer);
      peer.CheckEOM();
      Answer(peer, system.setuser(WidenAnsi(group)), NoResults);
      return;
    }
    case kKeConnectToDatabase: {
      // Declarators initialize left to right, so the wire order is password, user, DSN, the
      // reverse of the call's argument order.
      const std::string pwd = ReadStr(peer), uid = ReadStr(peer), dsn = ReadStr(peer);
      peer.CheckEOM();
      Answer(peer, system.ConnectToDatabase(WidenAnsi(dsn), WidenAnsi(uid), WidenAnsi(pwd)),
             NoResults);
      return;
    }
    case kKeSetDBConnectionString: {
      // The string whole: a NUL in it is refused, not cut off.
      const std::string display = ReadStr(peer), connection = peer.GetText();
      peer.CheckEOM();
      Answer(peer, system.SetDBConnectionString(WidenAnsi(connection), WidenAnsi(display)),
             NoResults);
      return;
    }
    case kRequestUseSavedConnection: {
      // Lend reads the item from data_path_, so an earlier accepted SetDataPath decides which
      // folder the saved connection comes from.
      const int32_t order = peer.GetInt();
      const std::string name = ReadStr(peer), group = ReadStr(peer);
      peer.CheckEOM();
      Answer(peer, loan_.Lend(data_path_, order, group, name), NoResults);
      return;
    }
    case kKeSetDataPath: {
      const std::string path = ReadStr(peer);
      peer.CheckEOM();
      // A path that DataPathRefusal rejects is answered with its text and never reaches the
      // object.
      if (const auto refusal = DataPathRefusal(folders_.data, path)) {
        Refuse(peer, *refusal);
        return;
      }
      const HRESULT status = system.SetDataPath(WidenAnsi(path));
      // data_path_ moves only when the object accepted the path, keeping it equal to what the
      // object works on.
      if (status == S_OK) data_path_ = path;
      Answer(peer, status, NoResults);
      return;
    }
    case kKeGetPath: {
      const int32_t kind = peer.GetInt();
      peer.CheckEOM();
      Answer(peer, system.GetPath(static_cast<patPathEnum>(kind), &text), TextResult(text));
      return;
    }

    // ---- Named settings and the trace level ----
    case kKeGetSkmKey:
    case kKeGetExplorePath: {
      const std::u16string name = WidenAnsi(ReadStr(peer));
      peer.CheckEOM();
      // One case serves both named-setting reads; the request number picks the getter, and the
      // same text carries the answer.
      Answer(peer,
             number == kKeGetSkmKey ? system.getskmkey(name, &text)
                                    : system.getexplorepath(name, &text),
             TextResult(text));
      return;
    }
    case kKeSetSkmKey: {
      const std::string name = ReadStr(peer);
      // The value is read only to reach the end mark; any name is refused whatever its value.
      ReadStr(peer);
      peer.CheckEOM();
      // Every program of the installation follows the settings to find its
      // servers, files and data: "path" would point the owner's scheduled
      // updates and searches at a folder a client filled, the ports at a
      // listener of its own. A session's own data path is SetDataPath.
      Refuse(peer, "The setting \"" + name +
                       "\" cannot be written remotely: no setting is; set it on the server's "
                       "machine");
      return;
    }
    case kKeGetTraceLevel: {
      peer.CheckEOM();
      Answer(peer, system.GetTraceLevel(&value), IntResult(value));
      return;
    }
    case kKeSetTraceLevel: {
      // The level is read and dropped so the end mark check lines up.
      peer.GetInt();
      peer.CheckEOM();
      // The level is the installation's: it switches tracing for every
      // program of it, which no remote client may do.
      Refuse(peer,
             "The trace level cannot be set remotely: it applies to every program of the "
             "installation; set it on the server's machine");
      return;
    }

    // ---- Statement and catalogue cursors ----
    case kKeExecuteSQL: {
      // The SQL arrives as UTF-16 and, through ReadWStr, is refused whole if it holds a NUL.
      const std::u16string sql = ReadWStr(peer);
      peer.CheckEOM();
      Answer(peer, system.ExecuteSQL(sql, &value), IntResult(value));
      return;
    }
    case kKeGetColVal: {
      const int32_t column = peer.GetInt();
      peer.CheckEOM();
      CVariant variant;
      const HRESULT status = system.GetColVal(column, &variant);
      // Converted whatever GetColVal returned; Answer receives both the status and the value.
      const CValue result = VariantToValue(variant);
      Answer(peer, status, [&](CECComClient& out) { out.PutValue(result); });
      return;
    }
    case kKeGetColName:
    case kKeGetTableInfo:
    case kKeGetColumnInfo: {
      const int32_t column = peer.GetInt();
      peer.CheckEOM();
      const HRESULT status = number == kKeGetColName    ? system.GetColName(column, &text)
                             : number == kKeGetTableInfo ? system.GetTableInfo(column, &text)
                                                         : system.GetColumnInfo(column, &text);
      Answer(peer, status, TextResult(text));
      return;
    }
    case kKeGetColType:
    case kKeGetColSize: {
      const int32_t column = peer.GetInt();
      peer.CheckEOM();
      const HRESULT status = number == kKeGetColType ? system.GetColType(column, &value)
                                                     : system.GetColSize(column, &value);
      Answer(peer, status, IntResult(value));
      return;
    }
    case kKeTestDBConnection:
    case kKeEOF: {
      peer.CheckEOM();
      // Both connection tests answer 0 when the connection opens and 1 when it does not; EOF sends
      // its flag unchanged, so VARIANT_TRUE goes out as its own value.
      VARIANT_BOOL flag = 0;
      HRESULT status = S_OK;
      // While a loan is held the test checks the lent connection, not the object's.
      if (number == kKeTestDBConnection && loan_.Held()) {
        bool opens = false;
        status = loan_.TestConnection(&opens);
        value = opens ? 0 : 1;
      } else if (number == kKeTestDBConnection) {
        status = system.TestDBConnection(&flag);
        value = flag == VARIANT_TRUE ? 0 : 1;
      } else {
        status = system.get_EOF(&flag);
        value = flag;
      }
      Answer(peer, status, IntResult(value));
      return;
    }
    case kKeGetAllColumns: {
      const std::string table = ReadStr(peer);
      peer.CheckEOM();
      Answer(peer, system.GetAllColumns(WidenAnsi(table)), NoResults);
      return;
    }
    case kKeMoveNext:
    case kKeClose:
    case kKeGetAllTables:
    case kKeBuildPackage:
    case kKeOpenForSql:
    case kKeCloseForSql:
    case kKeCloseSqlCursor: {
      peer.CheckEOM();
      HRESULT status = S_OK;
      switch (number) {
        case kKeMoveNext: status = system.MoveNext(); break;
        case kKeClose: status = system.Close(); break;
        case kKeGetAllTables: status = system.GetAllTables(); break;
        case kKeBuildPackage: status = system.BuildPackage(); break;
        case kKeOpenForSql: status = system.OpenForSql(); break;
        case kKeCloseForSql: status = system.CloseForSql(); break;
        default: status = system.CloseSqlCursor(); break;
      }
      Answer(peer, status, NoResults);
      return;
    }
    case kKeGetAllDSNAndDrivers: {
      const int32_t kind = peer.GetInt();
      peer.CheckEOM();
      Answer(peer, system.GetAllDSNAndDrivers(static_cast<nvxDSNTypeEnum>(kind), &text),
             TextResult(text));
      return;
    }

    // ---- Folders and files, confined ----
    case kKeGetAllGroups:
    case kKeGetAllFindexes: {
      const std::string pattern = ReadStr(peer);
      peer.CheckEOM();
      if (!PatternAllowed(pattern)) return outside(pattern);
      const HRESULT status = number == kKeGetAllGroups
                                 ? system.GetAllGroups(WidenAnsi(pattern), &text)
                                 : system.GetAllFindexes(WidenAnsi(pattern), &text);
      Answer(peer, status, TextResult(text));
      return;
    }
    case kKeGetAllFiles: {
      const int32_t flag = peer.GetInt();
      // Wire order is flag, type, pattern; the call takes pattern, type, then the flag as a
      // VARIANT_BOOL.
      const std::string type = ReadStr(peer), pattern = ReadStr(peer);
      peer.CheckEOM();
      if (!PatternAllowed(pattern)) return outside(pattern);
      Answer(peer,
             system.GetAllFiles(WidenAnsi(pattern), WidenAnsi(type),
                                flag != 0 ? VARIANT_TRUE : VARIANT_FALSE, &text),
             TextResult(text));
      return;
    }
    case kKeDeleteGroup: {
      const std::string group = ReadStr(peer);
      peer.CheckEOM();
      std::string folder;
      bool named = true;
      // The group's folder is resolved first so it can be confined as a write before the object
      // deletes it.
      try {
        system.StartPoint().GroupFolder(group.c_str(), folder);
      } catch (const CException&) {
        named = false;  // the object refuses the name itself
      }
      // Only a resolved folder is checked; a name GroupFolder rejects goes to DeleteGroup, whose
      // status answers it.
      if (named && !Allowed(folder, PathUse::kWrite, false)) return outside(folder);
      Answer(peer, system.DeleteGroup(WidenAnsi(group)), NoResults);
      return;
    }
    case kKeCreateGroup:
    case kKeCheckRules:
    case kKeDeleteFile:
    case kKeLoadText: {
      const std::string path = ReadStr(peer);
      peer.CheckEOM();
      // LoadText only reads, so it may reach the log folder; CreateGroup, CheckRules and
      // DeleteFile are checked as writes.
      if (!Allowed(path, number == kKeLoadText ? PathUse::kRead : PathUse::kWrite, false)) {
        return outside(path);
      }
      const std::u16string wide = WidenAnsi(path);
      switch (number) {
        case kKeCreateGroup: Answer(peer, system.CreateGroup(wide), NoResults); return;
        case kKeCheckRules: Answer(peer, system.CheckRules(wide), NoResults); return;
        case kKeDeleteFile: Answer(peer, system.DeleteFile(wide), NoResults); return;
        default: {
          const HRESULT status = system.LoadText(wide, &text);
          // No password leaves for a client: the readers of scripts,
          // statements and connection strings mask what they know to be
          // one (a file that cannot be read as text was refused). A rule
          // file holds words, never a connection: it goes as it is, so
          // that what the console saves back is what the file held.
          const std::u16string shown = IsRuleFile(wide) ? text : MaskScriptText(text);
          Answer(peer, status, [&](CECComClient& out) { out.PutWStr(shown.c_str()); });
          return;
        }
      }
    }
    case kKeSaveText: {
      // The content comes before the path; both pass the NUL check before the path is confined.
      const std::u16string content = ReadWStr(peer);
      const std::string path = ReadStr(peer);
      peer.CheckEOM();
      if (!Allowed(path, PathUse::kWrite, false)) return outside(path);
      Answer(peer, system.SaveText(WidenAnsi(path), content), NoResults);
      return;
    }
    case kKeDoAccessOperation: {
      const int32_t operation = peer.GetInt();
      const std::string path = ReadStr(peer);
      peer.CheckEOM();
      if (!Allowed(path, PathUse::kWrite, false)) return outside(path);
      Answer(peer, system.DoAccessOperation(WidenAnsi(path), operation), NoResults);
      return;
    }
    default:
      // An unknown number's items have no known layout, so all of them are skipped to the end mark
      // before the refusal.
      SkipToEnd(peer);
      Refuse(peer, "Unknown request " + std::to_string(number));
      return;
  }
}
