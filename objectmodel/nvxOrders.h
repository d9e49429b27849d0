// The "nvxOrders" unit: the orders of one group as objects. An order
// object is a name, a group and its connection; each property is asked of
// the command object at the moment it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objectmodel/nvxCollection.h"
#include "platform/ComStatus.h"

class nvxConnection;

enum nvxOrderTypes : int32_t {
  odrNone = 0,
  odrNumeric = 1,
  odrTextAnsi = 2,
  odrDateTime = 3,
  odrTextUnicode = 4,
};

// nvxOrder: reads go to the connection's command object (GetOrderInfo with
// the order's own group and name); when that group is not the
// connection's, the command object is set back to the connection's group
// afterwards, so that later statements run where the connection says.
// UpdateOrder runs "UPDATE ORDER name" on the order's saved connection
// when it saves one (a command object of its own), else with the
// connection switched to the order's group, restored on every path.
// ConnectionString masks passwords (it is shown to people); on this
// machine scripts and updates read the saved connection whole through the
// command object's ISavedItem (through a server, which never gives a saved
// password, updates run on a command session the server connects, and
// scripts name the item: ObjectModelInternal.h), and scripts carry the SELECT as stored. Engine failures pass on
// unchanged. The connection is held
// weakly (it owns the collections): 7000 once it has ended.
// Registered as "Halmora.nvxOrder".
class nvxOrder : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& GroupName() const { return group_; }
  void SetGroupName(const std::u16string& value) { group_ = value; }
  const std::u16string& OrderName() const { return name_; }
  void SetOrderName(const std::u16string& value) { name_ = value; }

  // "SELECT * FROM " and TableName unless UsesSQLAsTable.
  std::u16string SelectSQL();
  std::u16string TableName();
  bool UsesSQLAsTable();
  std::u16string OrderColumns();
  std::u16string KeyColumn();
  int32_t OrderType();
  std::u16string OrderTypeName();
  std::u16string BuildTime();
  std::u16string LastUpdateTime();
  std::u16string Version();
  bool HasConnectionString();
  std::u16string ConnectionString();
  std::u16string ConnectionDisplayName();

  // The connection line and the CreateOrder line, each ending in CR LF: the
  // saved connection whole (else the connection's own string) and the
  // SELECT in its own case, line breaks joined as VBScript constants.
  std::u16string ScriptBasicCreate(bool Blocking = true);
  std::u16string ScriptOrderCreate(bool Blocking = true);
  std::u16string ScriptOrderUpdate(bool Rebuild = false, bool Blocking = true);
  void UpdateOrder();
  // The connection takes the order's saved connection and its display name;
  // false, and nothing changes, when it saves none. On this machine the
  // string is read whole (through ISavedItem, never shown); through a
  // server the server's sessions are lent it and this machine holds it
  // with its password masked.
  bool UseSavedConnection();

 private:
  std::u16string Info(int32_t kind);

  std::weak_ptr<nvxConnection> connection_;
  std::u16string group_;
  std::u16string name_;
};

// nvxOrders: the orders of GroupName, listed from that group's orders
// folder by Refresh (the connection's own group is not touched). Item and
// DeleteOrder raise 7005 for a name or position not in the list.
// CreateOrder and DeleteOrder run with the connection switched to the
// collection's group, restored on every path. CreateOrder leaves the list
// as it is (Refresh shows the new order). Registered as
// "Halmora.nvxOrders".
class nvxOrders : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& GroupName() const { return group_; }
  void SetGroupName(const std::u16string& value) { group_ = value; }
  bool Exists(const std::u16string& OrderName) const { return items_.Exists(OrderName); }
  std::shared_ptr<nvxOrder> Item(const nvxIndexKey& IndexKey) const;
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxOrder>> NewEnum() const { return items_.NewEnum(); }
  void DeleteOrder(const nvxIndexKey& IndexKey);
  // No argument decides whether the order keeps its database connection:
  // it does not (the command object's default).
  void CreateOrder(const std::u16string& OrderName, const std::u16string& SelectSQL,
                   const std::u16string& OrderColumns, const std::u16string& KeyColumn,
                   bool Blocking = true);
  void Refresh();

 private:
  std::weak_ptr<nvxConnection> connection_;
  std::u16string group_;
  KeyedCollection<nvxOrder> items_;
};
