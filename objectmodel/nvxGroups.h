// The "nvxGroups" unit: the groups of the connection's current server as
// objects, each with its findexes and orders and the script that
// re-creates them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objectmodel/nvxCollection.h"
#include "objectmodel/nvxIndexes.h"
#include "objectmodel/nvxOrders.h"
#include "platform/ComStatus.h"

class nvxConnection;

// nvxGroup: a group's name and its findex and order collections, each made
// and refreshed at its first read and then kept. The connection is held
// weakly (it owns the collections): 7000 once it has ended. Engine
// failures pass on unchanged. Registered as "Halmora.nvxGroup".
class nvxGroup : public ComObject {
 public:
  std::shared_ptr<nvxIndexes> Indexes();
  std::shared_ptr<nvxOrders> Orders();
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& GroupName() const { return group_; }
  void SetGroupName(const std::u16string& value) { group_ = value; }
  // A VB script that re-creates every findex and order of the group
  // through the command object; lines end in CR LF.
  std::u16string ScriptItemsCreate(bool Blocking = true);
  // True when every findex and then every order keeps its connection.
  bool HasAllConnectionStrings();

 private:
  std::weak_ptr<nvxConnection> connection_;
  std::u16string group_;
  std::shared_ptr<nvxIndexes> indexes_;
  std::shared_ptr<nvxOrders> orders_;
};

// nvxGroups: the group folders of the current server in the order the
// system object lists them. Item and RemoveGroup raise 5 for a name or
// position not in the list; names compare without regard to letter case,
// Exists exactly. CreateGroup refuses a name that is no plain name (a path
// separator, "..", a control character; error 5) or that is listed already
// (457), both before the server is asked; the group appears once the
// server made it. RemoveGroup refuses the public group in any case (7002),
// and afterwards the connection's group is "Public". Registered as
// "Halmora.nvxGroups".
class nvxGroups : public ComObject {
 public:
  static constexpr char16_t kPublicGroupName[] = u"Public";

  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  bool Exists(const std::u16string& GroupName) const { return items_.Exists(GroupName); }
  std::shared_ptr<nvxGroup> Item(const nvxIndexKey& IndexKey) const {
    return items_.Item(IndexKey);
  }
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxGroup>> NewEnum() const { return items_.NewEnum(); }
  std::u16string PublicGroupName() const { return kPublicGroupName; }
  void RemoveGroup(const nvxIndexKey& IndexKey);
  void Refresh();
  void CreateGroup(const std::u16string& GroupName);

 private:
  std::weak_ptr<nvxConnection> connection_;
  KeyedCollection<nvxGroup> items_;
};
