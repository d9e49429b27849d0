// The floor of every build from ODBC: the builder's SELECT read through the
// column cache, each row's "body" value fetched and nothing done with it.
// Shared by the benchmarks that measure a build against that floor.
#pragma once

#include <cstdint>
#include <string>

#include "core/GlobalDefs.h"
#include "core/Value.h"
#include "core/data/VadudDatabase.h"

namespace nvx_bench {

// Reads every row of sql over the settings' connection; returns the rows.
// Raises what CVadudDatabase raises.
inline int64_t ReadEveryRow(CGlobalDefs& settings, const std::string& sql) {
  CVadudDatabase database(&settings);
  database.OpenConnection();
  int16_t column_count = 0;
  database.ExecuteSql(sql.c_str(), column_count);
  database.AddCacheColumn();
  int64_t rows = 0;
  do {
    database.CacheColumns();
    CValue* body = nullptr;
    database.GetColumnValueFromCache("body", &body, kValueStr);
    ++rows;
  } while (database.FetchNext() == 0);
  database.ReleaseColumnCache();
  database.CloseConnection();
  return rows;
}

}  // namespace nvx_bench
