// The keys that a search statement selects on a test database: the
// search's rewritten SQL, run there. A failing search fails the calling
// test. Header-only; one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/CodePage.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "search/tests/support/DatabaseRows.h"

namespace nvx_test {

inline std::set<int32_t> SearchKeys(const TestDatabase& database, const std::u16string& statement) {
  norvex::db search;
  HRESULT status = search.Execute(statement);
  EXPECT_EQ(status, S_OK) << ErrorDescription(status);
  std::u16string sql;
  status = search.GetSql(1, 100, &sql);
  EXPECT_EQ(status, S_OK) << ErrorDescription(status);
  std::set<int32_t> keys;
  for (const auto& [key, score] : RunOnDatabase(database, sql, false)) {
    keys.insert(key);
  }
  return keys;
}

}  // namespace nvx_test
