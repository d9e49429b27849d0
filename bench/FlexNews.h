// The flex-data index NEWS of the benchmarks: its table in a fresh SQLite
// database of an installation's data folder, and the part NEWS opened on
// it for inserts. Header-only; the benchmarks that include it link the
// flex-data library.
#pragma once

#include <string>

#include "core/data/tests/support/TestDatabases.h"
#include "flexdata/db.h"
#include "platform/ComStatus.h"

namespace nvx_bench {

// A fresh database in data_folder (where the engine server may open it)
// holding the flex table NEWS, whose texts hold at most body_size
// characters in the row (the rest lies in the index).
inline nvx_test::TestDatabase FlexNewsTable(const std::string& data_folder, int body_size) {
  nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabaseIn(data_folder);
  nvx_test::RunSql(database, "create table NEWS (body varchar(" + std::to_string(body_size) +
                                 "), Repository_ID integer, repository_chunk_id integer, "
                                 "added varchar(40))");
  return database;
}

// Opens the part NEWS of flex's connection for inserts: phrases without
// score or stemming, 8-bit text, default separators; a piece rolls over
// into the next companion after initial_chunks x 10,000 texts.
inline HRESULT CreateFlexNews(dravel::db& flex, int initial_chunks) {
  return flex.CreateIndex(u"NEWS", -1, dravel::VARIANT_FALSE, dravel::VARIANT_TRUE,
                          dravel::VARIANT_FALSE, dravel::VARIANT_FALSE, u"", dravel::VARIANT_TRUE,
                          dravel::VARIANT_FALSE, 1, initial_chunks);
}

}  // namespace nvx_bench
