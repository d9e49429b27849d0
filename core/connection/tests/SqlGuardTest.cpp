// Which SQLite connections the library takes as its own under connection
// pooling, where the driver manager hands back an open connection and no
// SQLite connection opens: one that the library opened under its guard
// and that is still open, and no other.
#include "core/connection/SqlGuard.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

namespace {

// A SQLite connection, open for the object's life.
class COpenDatabase {
 public:
  COpenDatabase() { EXPECT_EQ(sqlite3_open(":memory:", &connection_), SQLITE_OK); }
  ~COpenDatabase() { sqlite3_close(connection_); }
  COpenDatabase(const COpenDatabase&) = delete;
  COpenDatabase& operator=(const COpenDatabase&) = delete;

 private:
  sqlite3* connection_ = nullptr;
};

// The driver handles are stand-ins: the guard only tells them apart.
TEST(SqlGuardTest, APooledConnectionIsGuardedOnlyWhileTheLibrarysOwnOneIsOpen) {
  GuardSqlConnections();
  int library_driver = 0;
  int program_driver = 0;
  std::optional<COpenDatabase> library;
  {
    CGuardedSqlConnect guarded;
    library.emplace();
    EXPECT_TRUE(guarded.Guarded(&library_driver));
  }
  {
    // The pool hands the library its own connection back: nothing opens.
    CGuardedSqlConnect guarded;
    EXPECT_TRUE(guarded.Guarded(&library_driver));
  }
  {
    // The pool hands the library a connection that the program opened.
    const COpenDatabase program;
    CGuardedSqlConnect guarded;
    EXPECT_FALSE(guarded.Guarded(&program_driver));
  }
  // Closed, the library's connection is forgotten: a driver handle at the
  // same place belongs to another connection from then on.
  library.reset();
  CGuardedSqlConnect guarded;
  EXPECT_FALSE(guarded.Guarded(&library_driver));
}

}  // namespace
