// A search statement as nvxExecute and the console's command window run it
// for a person: over every key that its condition finds. The table holds
// 60,000 rows that all hold the searched word, in SQLite and in
// PostgreSQL; the statement is SELECT COUNT(*) over them. Each run takes
// the steps of nvxExecute: the search (Execute), the statement rewritten
// over all its keys (GetSql), and the rewritten statement run on the
// database, whose one row must count 60,000; a wrong count fails the run
// instead of looking fast. BM_RewrittenCount runs the rewritten statement
// alone, made once, so that the database's part shows on its own.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "builder/SaFIndex.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/Value.h"
#include "core/data/VadudDatabase.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "search/GiStartPoint.h"

namespace {

using nvx_test::DatabaseKind;

constexpr int32_t kRows = 60000;

// The installation of the process, which holds the findexes of both
// databases.
nvx_test::FindexFolder& Folder() {
  static nvx_test::FindexFolder folder;
  return folder;
}

// One database of each kind with the table DOCS (ID, BODY) of kRows rows
// and a findex over BODY (named after the database kind), made on first
// use and kept for the process.
struct CStatementSource {
  explicit CStatementSource(DatabaseKind kind)
      : db(nvx_test::FreshDatabase(kind)),
        findex(kind == DatabaseKind::kSqlite ? "SQLITE" : "POSTGRES") {
    nvx_test::RunSql(db, "create table docs (id integer primary key, body varchar(60))");
    nvx_test::RunSql(db, kind == DatabaseKind::kSqlite
                             ? "insert into docs with recursive n(i) as (select 1 union all "
                               "select i + 1 from n where i < " + std::to_string(kRows) +
                                   ") select i, 'common word ' || i from n"
                             : "insert into docs select i, 'common word ' || i from "
                               "generate_series(1, " + std::to_string(kRows) + ") as i");
    CIndexHeader header;
    header.IndexName = findex;
    header.TableName = "docs";
    header.KeyName = "id";
    header.Columns.Add(CNameEntry("body", 0, 1, 0));
    header.Separators.assign(1, u' ');
    CSaFIndex builder(Settings());
    builder.BuildRowFindex(header, 1);
    if (header.KeyCount != kRows) throw std::runtime_error("the findex misses rows");
  }

  // The settings of the installation, connected to this database.
  CGlobalDefs& Settings() {
    Folder().Settings().SetDBConnectionString(db.connection_string.c_str(), "");
    return Folder().Settings();
  }

  // The statement rewritten over all its keys.
  std::string RewrittenSql() {
    CGiStartPoint session;
    const std::u16string statement =
        u"SELECT COUNT(*) FROM DOCS WHERE [" + AnsiToWide(findex) + u" = COMMON]";
    session.ExecuteW(statement.c_str(), 1);
    int32_t total = 0;
    session.GetTotal(total);
    std::u16string sql;
    session.GetSql(1, total, sql);
    return WideToAnsi(sql);
  }

  // Runs sql, whose one row holds a number, and returns it.
  int64_t Count(const std::string& sql) {
    CVadudDatabase database(&Settings());
    database.OpenConnection();
    int16_t columns = 0;
    database.ExecuteSql(sql.c_str(), columns);
    CValue value;
    database.GetColumnValue(1, value, kValueInt, 0);
    database.CloseConnection();
    if (value.type == kValueInt) return value.ival;
    return value.type == kValueStr && value.sval ? std::stoll(value.sval) : -1;
  }

  nvx_test::TestDatabase db;
  const std::string findex;
};

CStatementSource& Source(DatabaseKind kind) {
  static std::unique_ptr<CStatementSource> sources[2];
  auto& source = sources[kind == DatabaseKind::kSqlite ? 0 : 1];
  if (!source) source = std::make_unique<CStatementSource>(kind);
  return *source;
}

// Search, rewrite over every key, and the count on the database.
void BM_CountOverAllKeys(benchmark::State& state, DatabaseKind kind) {
  if (kind == DatabaseKind::kPostgres && nvx_test::PostgresDisabled()) {
    state.SkipWithError("NVX_NO_POSTGRES=1");
    return;
  }
  CStatementSource& source = Source(kind);
  int64_t count = 0;
  size_t sql_bytes = 0;
  for (auto _ : state) {
    const std::string sql = source.RewrittenSql();
    sql_bytes = sql.size();
    count = source.Count(sql);
  }
  if (count != kRows) {
    state.SkipWithError(("counted " + std::to_string(count) + " rows, not " +
                         std::to_string(kRows)).c_str());
  }
  state.counters["rows"] = static_cast<double>(count);
  state.counters["sql_KB"] = static_cast<double>(sql_bytes) / 1024.0;
}

// The rewritten statement alone, on the database.
void BM_RewrittenCount(benchmark::State& state, DatabaseKind kind) {
  if (kind == DatabaseKind::kPostgres && nvx_test::PostgresDisabled()) {
    state.SkipWithError("NVX_NO_POSTGRES=1");
    return;
  }
  CStatementSource& source = Source(kind);
  const std::string sql = source.RewrittenSql();
  int64_t count = 0;
  for (auto _ : state) count = source.Count(sql);
  if (count != kRows) state.SkipWithError("the count differs");
  state.counters["rows"] = static_cast<double>(count);
}

void Configure(benchmark::internal::Benchmark* bench) {
  bench->Iterations(1)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(
      benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_CountOverAllKeys, SQLite, DatabaseKind::kSqlite)->Apply(Configure);
BENCHMARK_CAPTURE(BM_CountOverAllKeys, PostgreSQL, DatabaseKind::kPostgres)->Apply(Configure);
BENCHMARK_CAPTURE(BM_RewrittenCount, SQLite, DatabaseKind::kSqlite)->Apply(Configure);
BENCHMARK_CAPTURE(BM_RewrittenCount, PostgreSQL, DatabaseKind::kPostgres)->Apply(Configure);
