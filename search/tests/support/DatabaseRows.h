// The rows that an SQL text selects on a test database, for tests that run
// a search's rewritten SQL, and texts written into SQL for them.
// Header-only; one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"

namespace nvx_test {

// A text as an SQL expression that needs no 8-bit encoding on the way:
// character by character, a surrogate pair as the one it stands for.
inline std::string SqlText(DatabaseKind kind, const std::u16string& text) {
  std::vector<char32_t> characters;
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t c = text[at];
    if (c >= 0xD800 && c <= 0xDBFF && at + 1 < text.size()) {
      characters.push_back(0x10000 + ((char32_t{c} - 0xD800) << 10) + (text[++at] - 0xDC00));
    } else {
      characters.push_back(c);
    }
  }
  std::string sql;
  char unit[16];
  if (kind == DatabaseKind::kSqlite) {
    for (char32_t c : characters) {
      std::snprintf(unit, sizeof unit, "%s%u", sql.empty() ? "" : ",", static_cast<unsigned>(c));
      sql += unit;
    }
    return "char(" + sql + ")";
  }
  for (char32_t c : characters) {
    std::snprintf(unit, sizeof unit, c > 0xFFFF ? "\\+%06X" : "\\%04X",
                  static_cast<unsigned>(c));
    sql += unit;
  }
  return "U&'" + sql + "'";
}

}  // namespace nvx_test

// The rows of an SQL text on the database: column 1 the key, or, with a
// score, column 1 the score and column 2 the key. The text reaches the
// database with every character it holds.
inline std::vector<std::pair<int32_t, int32_t>> RunOnDatabase(
    const nvx_test::TestDatabase& database, const std::u16string& sql, bool scored) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  if (sql.empty()) return rows;
  CGlobalDefs settings;
  settings.SetDBConnectionString(database.connection_string.c_str(), "test");
  CVadudDatabase connection(&settings);
  connection.Connect();
  int16_t columns = 0;
  connection.ExecuteSqlW(sql.c_str(), columns);
  const auto number = [&](int column) {
    CValue value;
    connection.GetColumnValue(column, value, 1, 0);
    if (value.type == kValueInt) return value.ival;
    return static_cast<int32_t>(std::stol(value.sval ? value.sval : "-1"));
  };
  // The first row is fetched already; none is an empty result.
  for (bool row = columns != 0 && connection.EndFlag() == 0; row;
       row = connection.FetchNext() == 0) {
    if (scored) {
      const int32_t score = number(1);
      rows.emplace_back(number(2), score);
    } else {
      rows.emplace_back(number(1), 0);
    }
  }
  connection.Disconnect();
  return rows;
}

// The same of an 8-bit (Windows-1252) SQL text.
inline std::vector<std::pair<int32_t, int32_t>> RunOnDatabase(
    const nvx_test::TestDatabase& database, const std::string& sql, bool scored) {
  return RunOnDatabase(database, AnsiToWide(sql), scored);
}
