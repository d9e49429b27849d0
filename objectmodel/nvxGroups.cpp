/*
 * Lists the group folders under the engine's full data path and lets callers create and delete
 * groups there. Each group builds its findex and order collections lazily over the same weakly
 * held connection, and can turn them into one VB script. After a create the whole list is read
 * again, while a delete removes only that one entry and moves the connection to the public group.
 */
#include "objectmodel/nvxGroups.h"

#include "core/STDFUN.h"
#include "core/StringFuncU.h"
#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxConnection.h"
#include "platform/CodePage.h"

using namespace objectmodel_internal;

// ---- nvxGroup ---------------------------------------------------------------

std::shared_ptr<nvxIndexes> nvxGroup::Indexes() {
  // Built and refreshed only on the first read, then returned as is, so a findex created later
  // shows only after this collection's own Refresh.
  if (!indexes_) {
    auto indexes = std::make_shared<nvxIndexes>();
    indexes->SetConnection(Need(connection_));
    indexes->SetGroupName(group_);
    indexes->Refresh();
    indexes_ = std::move(indexes);
  }
  return indexes_;
}

std::shared_ptr<nvxOrders> nvxGroup::Orders() {
  if (!orders_) {
    auto orders = std::make_shared<nvxOrders>();
    orders->SetConnection(Need(connection_));
    orders->SetGroupName(group_);
    orders->Refresh();
    orders_ = std::move(orders);
  }
  return orders_;
}

std::u16string nvxGroup::ScriptItemsCreate(bool Blocking) {
  const std::u16string frame = FrameLine() + u"\r\n";
  std::u16string text = frame + u"'# VB Script for creating all indexes and orders \r\n" +
                        u"'# in the group " + group_ + u"\r\n'#\r\n'# Generated: " +
                        ShortDateToday() + u"\r\n" + frame +
                        u"\r\nSub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n" +
                        u"  objCmd.SetGroup " + ScriptText(group_) + u"\r\n\r\n  'Indexes\r\n";
  // Indexes() and Orders() may run their first Refresh here; all findex lines come before all
  // order lines, each section in list order.
  for (const auto& index : Indexes()->NewEnum()) text += index->ScriptBasicCreate(Blocking);
  text += u"\r\n  'Orders\r\n";
  for (const auto& order : Orders()->NewEnum()) text += order->ScriptBasicCreate(Blocking);
  text +=
      u"\r\n  Set objCmd = Nothing\r\nEnd Sub\r\n\r\n" + frame + u"'# End of script\r\n" + frame;
  return text;
}

bool nvxGroup::HasAllConnectionStrings() {
  for (const auto& index : Indexes()->NewEnum()) {
    // Stops at the first item without a connection string; a group with no findexes and no orders
    // gives true.
    if (!index->HasConnectionString()) return false;
  }
  for (const auto& order : Orders()->NewEnum()) {
    if (!order->HasConnectionString()) return false;
  }
  return true;
}

// ---- nvxGroups --------------------------------------------------------------

void nvxGroups::Refresh() {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  const std::shared_ptr<kestrin::Idb> system = connection->APISystem();
  std::u16string data;
  CheckEngine(system->GetPath(patFullDataPath, &data));
  std::u16string list;
  // Both engine calls come before Clear, so a failing call leaves the old list in place; the
  // pattern is the data path followed by "*".
  CheckEngine(system->GetAllGroups(data + u"*", &list));
  items_.Clear();
  for (const std::u16string& name : ListItems(list)) {
    // New objects on each Refresh: group objects handed out earlier, and the collections they
    // cached, are not reused.
    auto group = std::make_shared<nvxGroup>();
    group->SetConnection(connection);
    group->SetGroupName(name);
    items_.Add(group, name);
  }
}

void nvxGroups::CreateGroup(const std::u16string& GroupName) {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  if (!CSTDFUN::IsPlainName(WideToAnsi(GroupName))) {
    RaiseRuntimeError(kErrInvalidArgument,
                      u"Invalid group name \"" + GroupName +
                          u"\": a name may not be empty or contain \"/\", \"\\\", \"..\" or "
                          u"control characters");
  }
  if (items_.Contains(GroupName)) RaiseRuntimeError(kErrDuplicateKey, GroupName);
  const std::shared_ptr<kestrin::Idb> system = connection->APISystem();
  std::u16string data;
  CheckEngine(system->GetPath(patFullDataPath, &data));
  // The path is the data path with the name appended; Refresh then reads the whole list again, so
  // the group appears only if the engine made it.
  CheckEngine(system->CreateGroup(data + GroupName));
  Refresh();
}

void nvxGroups::RemoveGroup(const nvxIndexKey& IndexKey) {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  const std::shared_ptr<nvxGroup> group = items_.Item(IndexKey);
  // Compared in upper case, so "PUBLIC" and "public" are refused too; an unknown key has already
  // raised in Item.
  if (WideUpper(group->GroupName()) == WideUpper(PublicGroupName())) {
    nvxError::ThreadError().RaiseError(errCANNOT_DELETE_PUBLIC_GROUP);
  }
  CheckEngine(connection->APISystem()->DeleteGroup(group->GroupName()));
  // Whichever group the connection was on, it moves to the public group; the entry leaves the list
  // only after the engine deleted the group.
  connection->SetGroupName(PublicGroupName());
  items_.Remove(IndexKey);
}
