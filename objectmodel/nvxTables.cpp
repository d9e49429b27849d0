/*
 * Fills the table and column collections from the engine's catalogue. Each Refresh starts a
 * catalogue listing on the connection's system object, walks it row by row while EOF is not 1,
 * reads the wanted catalogue columns of the current row and adds one entry keyed by its name. A
 * table's columns are listed on the first read of Columns and kept from then on. IsNumeric decides
 * from the blank-separated words of a column's type name.
 */
#include "objectmodel/nvxTables.h"

#include <algorithm>

#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxConnection.h"
#include "platform/CodePage.h"

using objectmodel_internal::Need;

namespace {

// The catalogue columns read.
constexpr int32_t kTableSchema = 2;
constexpr int32_t kTableName = 3;
constexpr int32_t kColumnName = 4;
constexpr int32_t kColumnTypeName = 6;

// Only whole words are compared, so INTERVAL or INT8 does not count as numeric.
constexpr const char16_t* kNumericWords[] = {
    u"INT",      u"NUMERIC",  u"DECIMAL",    u"INTEGER", u"NUMBER",   u"FLOAT",
    u"LONG",     u"COUNTER",  u"AUTONUMBER", u"SMALL",   u"SMALLINT", u"SHORT",
    u"SHORTINT", u"IDENTITY", u"INT2",       u"INT4",    u"SERIAL",
};

// True while the catalogue stands on a row: the list ends only when EOF
// answers exactly 1.
bool OnRow(kestrin::Idb& system) {
  VARIANT_BOOL end = 0;
  CheckEngine(system.get_EOF(&end));
  return end != 1;
}

std::u16string Column(kestrin::Idb& system, int32_t number) {
  std::u16string text;
  CheckEngine(system.GetTableInfo(number, &text));
  return text;
}

}  // namespace

bool nvxColumn::IsNumeric() const {
  const std::u16string upper = WideUpper(type_);
  size_t start = 0;
  while (true) {
    const size_t blank = upper.find(u' ', start);
    // With no blank left, substr takes the rest: UNSIGNED INT matches at its second word INT,
    // while DOUBLE PRECISION matches neither word.
    const std::u16string word =
        upper.substr(start, blank == std::u16string::npos ? blank : blank - start);
    if (std::any_of(std::begin(kNumericWords), std::end(kNumericWords),
                    [&](const char16_t* numeric) { return word == numeric; })) {
      return true;
    }
    if (blank == std::u16string::npos) return false;
    start = blank + 1;
  }
}

void nvxColumns::Refresh() {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  const std::shared_ptr<kestrin::Idb> system = connection->APISystem();
  // The list is cleared before the listing starts, so a failing GetAllColumns leaves it empty.
  items_.Clear();
  CheckEngine(system->GetAllColumns(table_));
  while (OnRow(*system)) {
    auto column = std::make_shared<nvxColumn>();
    std::u16string text;
    CheckEngine(system->GetColumnInfo(kColumnName, &text));
    column->SetColumnName(text);
    CheckEngine(system->GetColumnInfo(kColumnTypeName, &text));
    column->SetTypeName(text);
    items_.Add(column, column->ColumnName());
    CheckEngine(system->MoveNext());
  }
  CheckEngine(system->Close());
}

std::shared_ptr<nvxColumns> nvxTable::Columns() {
  // Built only once; calling Refresh on the returned object renews it.
  if (!columns_) {
    auto columns = std::make_shared<nvxColumns>();
    columns->SetConnection(Need(connection_));
    columns->SetTableName(name_);
    columns->Refresh();
    // Stored only after Refresh succeeds, so a failure is tried again at the next read.
    columns_ = std::move(columns);
  }
  return columns_;
}

void nvxTables::Refresh() {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  const std::shared_ptr<kestrin::Idb> system = connection->APISystem();
  // Here the listing starts before the clear, so a failing GetAllTables keeps the earlier entries.
  CheckEngine(system->GetAllTables());
  items_.Clear();
  while (OnRow(*system)) {
    auto table = std::make_shared<nvxTable>();
    table->SetConnection(connection);
    const std::u16string schema = Column(*system, kTableSchema);
    const std::u16string name = Column(*system, kTableName);
    // Example: schema dbo and name Orders give dbo.Orders; an empty schema gives Orders.
    table->SetTableName(schema.empty() ? name : schema + u"." + name);
    items_.Add(table, table->TableName());
    CheckEngine(system->MoveNext());
  }
}
