// The "nvxServers" unit: the client's list of engine servers, headed by the
// local machine and kept in "server.dat" in the local configuration folder
// (format: doc/server_dat_format.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objectmodel/nvxCollection.h"
#include "objectmodel/nvxServer.h"
#include "platform/ComStatus.h"

class nvxConnection;

// nvxServers: entries keyed by Alias (any letter case), the local machine
// first. The file is found through the connection's local system object,
// so it is always this machine's. LoadServers reads tolerantly and stops
// silently at the first bad record; AddServer and RemoveServer rewrite the
// file at once, through a temporary file moved over the old one, and
// report a failure to write it (75). AddServer refuses a host or alias
// holding a double quote, CR or LF (5: the file cannot store it) and an
// alias already listed (457). Item and RemoveServer raise 7006 for a
// missing entry; removing the local machine raises 7003. The connection is
// held weakly. Registered as "Halmora.nvxServers".
class nvxServers : public ComObject {
 public:
  static constexpr char16_t kFileName[] = u"server.dat";

  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  void AddServer(const std::shared_ptr<nvxServer>& Server);
  bool Exists(const std::u16string& ServerAlias) const { return items_.Exists(ServerAlias); }
  std::shared_ptr<nvxServer> Item(const nvxIndexKey& IndexKey) const;
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxServer>> NewEnum() const { return items_.NewEnum(); }
  // A new entry on every read.
  std::shared_ptr<nvxServer> LocalMachine() const { return NewLocalMachineServer(); }
  void RemoveServer(const nvxIndexKey& IndexKey);
  void LoadServers();
  void SaveServers();

 private:
  std::string FilePath() const;

  std::weak_ptr<nvxConnection> connection_;
  KeyedCollection<nvxServer> items_;
};
