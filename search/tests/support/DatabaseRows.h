// The rows that an SQL text selects on a test database, for tests that run
// a search's rewritten SQL. Header-only; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/VadudDatabase.h"
#include "core/tests/support/TestDatabases.h"

// The rows of an SQL text on the database: column 1 the key, or, with a
// score, column 1 the score and column 2 the key.
inline std::vector<std::pair<int32_t, int32_t>> RunOnDatabase(
    const nvx_test::TestDatabase& database, const std::string& sql, bool scored) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  if (sql.empty()) return rows;
  CGlobalDefs settings;
  settings.SetDBConnectionString(database.connection_string.c_str(), "test");
  CVadudDatabase connection(&settings);
  connection.Connect();
  int16_t columns = 0;
  connection.ExecuteSql(sql.c_str(), columns);
  const auto number = [&](int column) {
    CValue value;
    connection.GetColumnValue(column, value, 1, 0);
    if (value.type == kValueInt) return value.ival;
    return static_cast<int32_t>(std::stol(value.sval ? value.sval : "-1"));
  };
  try {
    do {
      if (scored) {
        const int32_t score = number(1);
        rows.emplace_back(number(2), score);
      } else {
        rows.emplace_back(number(1), 0);
      }
    } while (connection.FetchNext() == 0);
  } catch (const CVadudDatabaseWarning&) {
    // The rows ended before the first value: an empty result.
  }
  connection.Disconnect();
  return rows;
}
