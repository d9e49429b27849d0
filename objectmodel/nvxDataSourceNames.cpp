/*
 * Builds the data source name collection from the current server's system object and derives each
 * entry's database kinds from its driver text. Refresh rebuilds the list with "(None)" first, then
 * adds the name and driver pairs the engine returns. Names that are already present are gathered
 * into warning 8000, which is thrown only after every pair has been added. An entry's
 * DatabaseBaseType and DatabaseType are not stored: each read scans kDriverKinds against the
 * upper-cased driver.
 */
#include "objectmodel/nvxDataSourceNames.h"

#include "objectmodel/ObjectModelInternal.h"
#include "platform/CodePage.h"

using objectmodel_internal::Need;

namespace {

struct DriverKind {
  const char16_t* text;
  nvxDBTypes base_type;
  nvxDBTypes type;
};

// Searched in this order; the first text found in the driver name decides.
constexpr DriverKind kDriverKinds[] = {
    {u"MICROSOFT ACCESS", dbtMSAccess, dbtMSAccess},
    {u"SQLITE", dbtMSAccess, dbtMSAccess},
    {u"FOX PRO", dbtFoxPro, dbtFoxPro},
    {u"SQL SERVER", dbtDefault, dbtSQLServer},
    {u"ORACLE", dbtDefault, dbtOracle},
};

// A match anywhere in the text counts, so "Microsoft Access Driver (*.mdb)" matches the first row.
// Null when no text occurs, which the two callers map to 5 and 6.
const DriverKind* KindOf(const std::u16string& driver) {
  const std::u16string upper = WideUpper(driver);
  for (const DriverKind& kind : kDriverKinds) {
    if (upper.find(kind.text) != std::u16string::npos) return &kind;
  }
  return nullptr;
}

}  // namespace

nvxDBTypes nvxDataSourceName::DatabaseBaseType() const {
  const DriverKind* kind = KindOf(driver_);
  return kind ? kind->base_type : dbtDefault;
}

nvxDBTypes nvxDataSourceName::DatabaseType() const {
  const DriverKind* kind = KindOf(driver_);
  return kind ? kind->type : dbtNotSupported;
}

void nvxDataSourceNames::Refresh(nvxDSNTypes DSNType) {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  items_.Clear();
  // The kind is stored before the engine call, so after a failure DSNType already reports the
  // requested kind while only "(None)" is kept.
  type_ = DSNType;
  auto none = std::make_shared<nvxDataSourceName>();
  none->SetDataSourceName(kNoneName);
  items_.Add(none, kNoneName);
  std::u16string list;
  CheckEngine(connection->APISystem()->GetAllDSNAndDrivers(
      static_cast<kestrin::nvxDSNTypeEnum>(DSNType), &list));
  // Pairs of name and driver, each item followed by ";"; a name without
  // its driver at the end is left out.
  std::vector<std::u16string> pieces = objectmodel_internal::ListItems(list + u";");
  std::u16string rejected;
  // With pieces A, a, B, b, C the loop takes i = 0 and 2 and stops at 4, so C is dropped.
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::u16string& name = pieces[i];
    if (items_.Contains(name)) {
      rejected += u"\r\n" + name;
      continue;
    }
    auto entry = std::make_shared<nvxDataSourceName>();
    entry->SetDataSourceName(name);
    entry->SetDriver(pieces[i + 1]);
    items_.Add(entry, name);
  }
  if (!rejected.empty()) {
    nvxError::ThreadError().RaiseWarning(warDSN_NOT_ADDED, u"\r\n" + rejected);
  }
}
