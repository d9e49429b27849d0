// The "nvxDataSourceNames" unit: the ODBC data source names of the current
// server with their drivers and the kind of database behind each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objectmodel/nvxCollection.h"
#include "objectmodel/nvxConnection.h"
#include "platform/ComStatus.h"

enum nvxDSNTypes : int32_t {
  dbtDSNAll = 0,
  dbtDSNSystem = 1,
  dbtDSNLocal = 2,
};

// nvxDataSourceName: a name and its driver. The kinds come from the driver
// name upper-cased: "MICROSOFT ACCESS" and "SQLITE" (the desktop file
// database here) give 1 and 1, "FOX PRO" 2 and 2, "SQL SERVER" 5 and 4,
// "ORACLE" 5 and 3, any other 5 and 6. Registered as
// "Halmora.nvxDataSourceName".
class nvxDataSourceName : public ComObject {
 public:
  const std::u16string& DataSourceName() const { return name_; }
  void SetDataSourceName(const std::u16string& value) { name_ = value; }
  const std::u16string& Driver() const { return driver_; }
  void SetDriver(const std::u16string& value) { driver_ = value; }
  nvxDBTypes DatabaseBaseType() const;
  nvxDBTypes DatabaseType() const;

 private:
  std::u16string name_;
  std::u16string driver_;
};

// nvxDataSourceNames: "(None)" first, then the names of the last Refresh's
// kind in the order the system object lists them. A name listed before (in
// any letter case) is left out, and once the whole list is read, warning
// 8000 names every one left out (the entries added stay). A failure of the
// system object passes on unchanged, leaving only "(None)". Item raises 5
// for a missing entry. Registered as "Halmora.nvxDataSourceNames".
class nvxDataSourceNames : public ComObject {
 public:
  static constexpr char16_t kNoneName[] = u"(None)";

  nvxDSNTypes DSNType() const { return type_; }
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  std::shared_ptr<nvxDataSourceName> Item(const nvxIndexKey& IndexKey) const {
    return items_.Item(IndexKey);
  }
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxDataSourceName>> NewEnum() const { return items_.NewEnum(); }
  bool Exists(const std::u16string& DataSourceName) const { return items_.Exists(DataSourceName); }
  void Refresh(nvxDSNTypes DSNType = dbtDSNAll);

 private:
  nvxDSNTypes type_ = dbtDSNAll;
  std::weak_ptr<nvxConnection> connection_;
  KeyedCollection<nvxDataSourceName> items_;
};
