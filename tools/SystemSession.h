// The system-services session of the engine server: one connection of a
// remote system-services object (`Kestrin.db`) served by an object of its
// own in local mode.
#pragma once

#include <filesystem>
#include <memory>

#include "core/wire/ECComClient.h"
#include "platform/Beneath.h"
#include "system/db.h"
#include "tools/ItemLoan.h"
#include "tools/RequestServer.h"

// The folders the server keeps remote requests in, fixed when it starts.
struct CServerFolders {
  std::filesystem::path data;  // canonical, ending in "/"; empty: none
  std::filesystem::path log;   // "<home>/Log", read only; empty: none
  // Where the sessions' file requests go: the data folder (and the log
  // folder for reading), each path opened beneath the folder's descriptor;
  // the settings file and the key and task folders hidden.
  std::shared_ptr<const PathReach> reach;
};

// CSystemSession reads one request after another from its connection, runs
// each on its object and answers with exactly one reply (status 0 and the
// results, or status 1 and the error text); an unknown request number is
// skipped to its end mark and refused. Remote requests are confined:
//  - a path that a request names or causes (a listing's folder, a file, a
//    group folder to create, DeleteGroup's folder, a desktop database) must
//    lie inside the data folder (for reading: or the log folder below
//    home), by its spelling and once symbolic links and ".." are resolved;
//    the session's thread runs with the folders' reach, so that every file
//    operation opens its path beneath the folder's descriptor and acts on
//    what it opened (no link leads out, no rename in between redirects it);
//    the settings file, "<home>/Config" and "<home>/Tasks" are never
//    reached;
//  - SetDataPath takes only the data folder or a folder inside it (the
//    session's own data path, no setting);
//  - setskmkey writes no setting: "path", the client ports and every other
//    setting that programs follow to find their servers, files and data
//    are refused with a text saying to set them on the server's machine;
//  - UseSavedConnection (core/data/ItemConnection.h) lends the session an
//    item's saved connection read here from the session's data path
//    (tools/ItemLoan.h): while the loan is held a connection test tests it,
//    and OpenForSql, ExecuteSQL and the catalogue listings are refused,
//    ending the loan; no client SQL reaches the saved connection, and no
//    answer holds a saved password: LoadText masks each line of the text
//    by the reader of its form (MaskScriptText, tools/VbScript.h), and a
//    file that cannot be read as text is refused (CSTDFUN::LoadTextFile);
//    a group's rule file (IsRuleFile), which holds words and never a
//    connection, is handed out as it is.
//  - SetTraceLevel, which switches tracing for the whole installation, is
//    refused;
//  - a request whose text (SQL, a name, a path, a value) holds a NUL is
//    refused whole (ReadStr, tools/EngineSession.h).
// Refusals are status-1 replies that name the path or setting. Statements
// (ExecuteSQL) run as the server's account would run them.
//
// Owns its object; borrows the server, which outlives it. One thread.
class CSystemSession {
 public:
  CSystemSession(const CServerFolders& folders, CRequestServer& server);
  void Run(CECComClient& peer, int socket);

 private:
  void Serve(CECComClient& peer);
  // Whether a remote request may name path for use: inside data, or for
  // reading inside the log folder (the folder itself too when root_itself).
  bool Allowed(const std::string& path, PathUse use, bool root_itself) const;
  // The listing folder of a file search pattern.
  bool PatternAllowed(const std::string& pattern) const;
  // The refusal reply for a path or setting.
  static void Refuse(CECComClient& peer, const std::string& text);

  CServerFolders folders_;
  CRequestServer& server_;
  std::shared_ptr<kestrin::db> object_;
  // The data path the object works on: the data folder, or the folder
  // inside it that SetDataPath took.
  std::filesystem::path data_path_;
  CItemLoan loan_{"system"};
};
