/*
 * Mirrors the findex code for orders. Each property is one ItemInfo query, using the true flag and
 * a kind from the order table. Scripts and updates use the same helpers with CreateOrder and
 * UPDATE ORDER, and the collection lists names from the group's orders folder. Orders carry no
 * score, phrase, stemming or separator settings.
 */
#include "objectmodel/nvxOrders.h"

#include "core/StringFuncU.h"
#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxUtilities.h"

namespace {

using namespace objectmodel_internal;

// The kinds of GetOrderInfo.
enum OrderInfo : int32_t {
  // Order kinds; type name and type use other kinds than the findex table does.
  kTableName = 1,
  kColumnNames = 2,
  kKeyName = 3,
  kVersion = 10,
  kConnectionString = 35,
  kSqlSelect = 36,
  kDisplayName = 47,
  kSqlUsedAsTable = 49,
  kBuildTime = 69,
  kLastUpdateTime = 70,
  kHasConnectionString = 71,
  kTypeName = 73,
  kType = 74,
};

}  // namespace

// ---- nvxOrder ---------------------------------------------------------------

std::u16string nvxOrder::Info(int32_t kind) {
  return ItemInfo(*Need(connection_), true, group_, name_, kind);
}

std::u16string nvxOrder::SelectSQL() {
  if (UsesSQLAsTable()) return Info(kSqlSelect);
  return u"SELECT * FROM " + TableName();
}
std::u16string nvxOrder::TableName() { return Info(kTableName); }
bool nvxOrder::UsesSQLAsTable() { return TextToBoolean(Info(kSqlUsedAsTable)); }
std::u16string nvxOrder::OrderColumns() { return Info(kColumnNames); }
std::u16string nvxOrder::KeyColumn() { return Info(kKeyName); }
int32_t nvxOrder::OrderType() { return LeadingNumberConversion(Info(kType)); }
std::u16string nvxOrder::OrderTypeName() { return Info(kTypeName); }
std::u16string nvxOrder::BuildTime() { return Info(kBuildTime); }
std::u16string nvxOrder::LastUpdateTime() { return Info(kLastUpdateTime); }
std::u16string nvxOrder::Version() { return Info(kVersion); }
bool nvxOrder::HasConnectionString() { return TextToBoolean(Info(kHasConnectionString)); }
std::u16string nvxOrder::ConnectionString() { return Info(kConnectionString); }
std::u16string nvxOrder::ConnectionDisplayName() { return Info(kDisplayName); }

std::u16string nvxOrder::ScriptBasicCreate(bool Blocking) {
  // The saved item for this machine is read once; its stored select goes into the script.
  const SavedItem saved =
      ReadSavedItem(*Need(connection_), true, group_, name_, SavedUse::kThisMachine);
  // Arguments follow CreateOrder: name, select, columns, key, then whether the order has a
  // connection string, then Blocking. Each property is a separate query.
  return ConnectionLine(*Need(connection_), saved, true, group_, name_) + u"  objCmd.CreateOrder " +
         ScriptText(OrderName()) + u"," + ScriptText(saved.select) + u"," +
         ScriptText(OrderColumns()) + u"," + ScriptText(KeyColumn()) + u"," +
         BooleanText(HasConnectionString()) + u"," + BooleanText(Blocking) + u"\r\n";
}

std::u16string nvxOrder::ScriptOrderCreate(bool Blocking) {
  return ItemScript(u"VB Script for creating a Norvex order", group_, ScriptBasicCreate(Blocking));
}

std::u16string nvxOrder::ScriptOrderUpdate(bool Rebuild, bool Blocking) {
  // With name Dates and Rebuild false the statement is "UPDATE ORDER Dates".
  return UpdateScript(u"VB Script for updating a Norvex order", group_, ScriptBasicCreate(Blocking),
                      u"UPDATE ORDER " + name_ + (Rebuild ? u" REBUILD" : u""), Blocking);
}

void nvxOrder::UpdateOrder() { RunItemUpdate(*Need(connection_), true, group_, name_); }

bool nvxOrder::UseSavedConnection() {
  return UseItemConnection(*Need(connection_), true, group_, name_);
}

// ---- nvxOrders --------------------------------------------------------------

std::shared_ptr<nvxOrder> nvxOrders::Item(const nvxIndexKey& IndexKey) const {
  return MapLookupFailure(errORDER_DOES_NOT_EXIST, [&] { return items_.Item(IndexKey); });
}

void nvxOrders::DeleteOrder(const nvxIndexKey& IndexKey) {
  // An unknown key raises 7005 from Item inside the group switch, before DropOrder runs. The entry
  // is removed only after the drop succeeded.
  RunInGroup(*Need(connection_), group_,
             [&](::Idb& builder) { CheckEngine(builder.DropOrder(Item(IndexKey)->OrderName())); });
  items_.Remove(IndexKey);
}

void nvxOrders::CreateOrder(const std::u16string& OrderName, const std::u16string& SelectSQL,
                            const std::u16string& OrderColumns, const std::u16string& KeyColumn,
                            bool Blocking) {
  RunInGroup(*Need(connection_), group_, [&](::Idb& builder) {
    // VARIANT_FALSE fills the save-connection argument, whereas a generated script passes
    // HasConnectionString there.
    CheckEngine(builder.CreateOrder(OrderName, SelectSQL, OrderColumns, KeyColumn, VARIANT_FALSE,
                                    Blocking ? VARIANT_TRUE : VARIANT_FALSE));
  });
}

void nvxOrders::Refresh() {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  // true selects the orders folder; each new order shares this connection and the collection's
  // group.
  FillGroupItems(items_, *connection, group_, true, [&](const std::u16string& name) {
    auto item = std::make_shared<nvxOrder>();
    item->SetConnection(connection);
    item->SetGroupName(group_);
    item->SetOrderName(name);
    return item;
  });
}
