// The "nvxServer" unit: one server entry, the machine whose engine objects
// a connection uses.
#pragma once

#include <memory>
#include <string>

#include "platform/ComStatus.h"

// nvxServer: a host name or dotted address, a display alias (the entry's
// key in a server list) and whether it is the local machine, whose engine
// objects are never connected to a remote server. Plain values; a new entry
// is a remote one with empty texts. Not shared between threads; shared by
// std::shared_ptr. Registered as "Halmora.nvxServer".
class nvxServer : public ComObject {
 public:
  // The alias of the local machine's entry.
  static constexpr char16_t kLocalHostAlias[] = u"Local Host";

  const std::u16string& Host() const { return host_; }
  void SetHost(const std::u16string& host) { host_ = host; }
  const std::u16string& Alias() const { return alias_; }
  void SetAlias(const std::u16string& alias) { alias_ = alias; }
  bool IsLocalMachine() const { return is_local_machine_; }
  void SetIsLocalMachine(bool local) { is_local_machine_ = local; }

 private:
  std::u16string host_;
  std::u16string alias_;
  bool is_local_machine_ = false;
};

// A new entry for the local machine: alias "Local Host", IsLocalMachine
// true, the host the machine's own name.
std::shared_ptr<nvxServer> NewLocalMachineServer();
