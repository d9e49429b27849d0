/*
 * Sets up isolated ODBC databases for tests. It writes a private odbcinst.ini and odbc.ini into a
 * temporary folder and points the driver manager at them through environment variables. It can
 * create a new SQLite file per test, or a new database in a private PostgreSQL cluster that starts
 * on first use and is removed by a watchdog process. Configuration() must run before the first
 * ODBC call in the process, which is why every public entry point calls it first. Helpers such as
 * RunSql and CountRows each open a short-lived Connection, run one statement and close it again.
 */
#include "core/data/tests/support/TestDatabases.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nvx_test {
namespace {

namespace fs = std::filesystem;

// Section name in odbcinst.ini and the DRIVER={...} value in connection strings; both come from
// this one constant, so they always agree.
constexpr char kPostgresDriverName[] = "NvxPostgreSQL";
// Role that initdb creates as the cluster's owner; it owns every test database and is the target
// of the peer mapping.
constexpr char kPostgresUser[] = "nvx_test";

// Setup failures are exceptions, so PostgresCluster::Start can remember the message and
// DatabaseTest::SetUp can report it as a test failure.
[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

std::string MakeTempFolder(const char* prefix) {
  // mkdtemp overwrites the six X's inside the buffer, which is why the writable pattern.data() is
  // passed and the modified string is returned.
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a temporary folder under /tmp");
  return pattern;
}

// Each byte becomes two lowercase hex digits, so RandomHex(16) yields 32 characters. For example,
// byte 167 gives 167>>4 = 10 ('a') and 167&15 = 7 ('7').
std::string RandomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t byte_idx = 0; byte_idx < bytes; ++byte_idx) {
    // get() returns a negative EOF on failure and otherwise a value from 0 to 255, so both shifts
    // index within kDigits.
    const int byte = in.get();
    if (byte < 0) Fail("cannot read /dev/urandom");
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The mode applies only when open creates the file; an existing file is truncated but keeps its
  // permissions.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("cannot write " + path);
  // A short write counts as failure; the descriptor is closed before throwing so it does not leak.
  const bool complete = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!complete) Fail("cannot write " + path);
}

void AppendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
  // flush also fails when the stream could not be opened, so a missing folder is reported here.
  if (!out.flush()) Fail("cannot append to " + path);
}

// The first existing file of that name in the ODBC driver folders.
std::string FindDriver(const char* file_name, const char* package) {
  // Folders are tried in order, and the first folder with a match wins. When nothing is found, a
  // message is returned instead of a path; callers detect it because it does not begin with '/'
  // and throw it only when that driver is actually needed.
  for (const char* folder_pattern :
       {"/usr/lib/*/odbc/", "/usr/lib/odbc/", "/usr/local/lib/odbc/", "/usr/lib64/odbc/"}) {
    glob_t found{};
    const std::string pattern = std::string(folder_pattern) + file_name;
    // The path is copied out before globfree releases the glob buffers.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
      std::string path = found.gl_pathv[0];
      globfree(&found);
      return path;
    }
    globfree(&found);
  }
  return std::string("ODBC driver ") + file_name + " not found: install the Debian package " +
         package;
}

// Holds the private configuration folder for the life of the process.
class OdbcConfiguration {
 public:
  // Both drivers are looked up eagerly, but a missing one does not throw here, so SQLite tests
  // still run without the PostgreSQL driver.
  OdbcConfiguration() : folder_(MakeTempFolder("nvx-odbc")) {
    sqlite_driver_ = FindDriver("libsqlite3odbc.so", "libsqliteodbc");
    postgres_driver_ = FindDriver("psqlodbcw.so", "odbc-postgresql");
    WriteFile(folder_ + "/odbcinst.ini",
              std::string("[") + kSqliteDriverName + "]\nDriver=" + sqlite_driver_ +
                  "\nDontDLClose=1\n\n[" + kPostgresDriverName + "]\nDriver=" + postgres_driver_ +
                  "\nDontDLClose=1\n\n",
              0600);
    // odbc.ini starts empty; AddDataSource appends one section per database.
    WriteFile(folder_ + "/odbc.ini", "", 0600);
    // The SQLite driver opens the ODBC installer library itself and closes it
    // again, which leaves its cached settings behind in an unmapped module;
    // holding the library open keeps such reports attributable, so that the
    // driver-library suppressions of scripts/lsan.supp apply to them.
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL);
    // These variables steer the driver manager to the private files; they are set only after both
    // files exist.
    setenv("ODBCSYSINI", folder_.c_str(), 1);
    setenv("ODBCINI", (folder_ + "/odbc.ini").c_str(), 1);
  }
  // Runs at static destruction; removal errors are ignored because the process is ending.
  ~OdbcConfiguration() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  OdbcConfiguration(const OdbcConfiguration&) = delete;
  OdbcConfiguration& operator=(const OdbcConfiguration&) = delete;

  const std::string& folder() const { return folder_; }
  const std::string& sqlite_driver() const { return sqlite_driver_; }
  const std::string& postgres_driver() const { return postgres_driver_; }

  // A single counter serves every prefix, so names such as nvx_sqlite_1 and nvx_pg_2 never repeat
  // within the process.
  std::string NextName(const char* prefix) { return prefix + std::to_string(++counter_); }

  void AddDataSource(const std::string& dsn, const std::string& entries) {
    // Each section is "[dsn]" followed by key=value lines and a blank line.
    AppendFile(folder_ + "/odbc.ini", "[" + dsn + "]\n" + entries + "\n");
  }

 private:
  std::string folder_;
  std::string sqlite_driver_;
  std::string postgres_driver_;
  int counter_ = 0;
};

// Function-local static: built on the first call, destroyed at process exit.
OdbcConfiguration& Configuration() {
  static OdbcConfiguration configuration;
  return configuration;
}

// ODBC handles of one connection, released in reverse order.
class Connection {
 public:
  // Allocates an environment, selects ODBC 3 behaviour, allocates a connection and connects
  // without any prompt.
  explicit Connection(const std::string& connection_string) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
      Fail("cannot allocate an ODBC environment");
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_)))
      Fail("cannot allocate an ODBC connection");
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    const SQLRETURN ret = SQLDriverConnect(
        dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str())),
        SQL_NTS, out, sizeof out, &out_length, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(ret)) Fail("cannot connect: " + Diagnostic(SQL_HANDLE_DBC, dbc_));
    // Lets the destructor call SQLDisconnect only after a successful connect.
    connected_ = true;
  }
  // Each handle is freed before its parent: statement, then connection, then environment.
  ~Connection() {
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the SQL text; returns whether it succeeded and leaves any result open.
  bool Execute(std::string_view sql, std::string* error) {
    // Only the most recent statement is kept, so FetchText always reads the result of the last
    // Execute.
    if (stmt_) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_)))
      Fail("cannot allocate an ODBC statement");
    const std::string text(sql);
    const SQLRETURN ret =
        SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    // SQL_NO_DATA counts as success; in ODBC 3 an update or delete that matches no rows returns
    // it.
    if (SQL_SUCCEEDED(ret) || ret == SQL_NO_DATA) return true;
    // The error text is optional; TableExists passes null because it needs only the boolean.
    if (error) *error = Diagnostic(SQL_HANDLE_STMT, stmt_);
    return false;
  }

  // The first column of the next row as text; no value when there is no row.
  std::optional<std::string> FetchText() {
    // Any return other than SQL_SUCCESS, including SQL_NO_DATA at the end of the rows, yields no
    // value.
    if (SQLFetch(stmt_) != SQL_SUCCESS) return std::nullopt;
    char buffer[256];
    SQLLEN indicator = 0;
    // The first column is converted to character text. Values longer than 255 bytes come back
    // truncated, because truncation still counts as succeeded.
    if (!SQL_SUCCEEDED(SQLGetData(stmt_, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator)))
      Fail("cannot read a result: " + Diagnostic(SQL_HANDLE_STMT, stmt_));
    // SQL NULL becomes an empty string, so nullopt means only "no row".
    return indicator == SQL_NULL_DATA ? std::string() : std::string(buffer);
  }

 private:
  // Reads only the first diagnostic record and formats it as the five-character SQLSTATE, a space
  // and the message.
  static std::string Diagnostic(SQLSMALLINT kind, SQLHANDLE handle) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(
            SQLGetDiagRec(kind, handle, 1, state, &native, message, sizeof message, &length)))
      return "no diagnostic";
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  bool connected_ = false;
};

// --- processes ---------------------------------------------------------------

std::vector<std::string> Concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  // head is taken by value, so callers can pass a temporary prefix such as the runuser command.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Result of one child program, read back after the child exits.
struct ProgramResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // stdout and stderr
};

// Runs argv[0] (a full path) with its arguments and no shell, in folder,
// and collects its output in output_file.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                         const std::string& output_file) {
  std::vector<char*> args;
  // The pointers refer to the caller's strings; fork copies them into the child, where execv uses
  // them.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Fail("cannot start " + argv[0]);
  if (pid == 0) {
    // If the output file cannot be opened, the child keeps the inherited stdout and stderr.
    const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // Exit codes 126 (chdir failed) and 127 (exec failed) follow shell conventions, so they stand
    // apart from ordinary program failures.
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int wait_status = 0;
  // waitpid is retried while a signal interrupts it.
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  // A child killed by a signal reports -1.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  std::ifstream in(output_file);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

// Binding to port 0 (the zeroed address) lets the kernel choose a free port, which getsockname
// then reads. The socket is closed so the server can bind the port, but another process may take
// it first, which is why StartCluster retries.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    Fail("cannot find a free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The bin folder of the newest PostgreSQL server installed.
std::string PostgresBinFolder() {
  glob_t found{};
  std::string best;
  int best_version = -1;
  if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
    for (size_t path_idx = 0; path_idx < found.gl_pathc; ++path_idx) {
      const fs::path bin = fs::path(found.gl_pathv[path_idx]).parent_path();
      // The version comes from the folder name: /usr/lib/postgresql/16/bin/pg_ctl gives "16", so
      // atoi yields 16; a non-numeric name gives 0.
      const int version = std::atoi(bin.parent_path().filename().c_str());
      // The highest version wins, but only if initdb sits beside pg_ctl.
      if (version > best_version && fs::exists(bin / "initdb")) {
        best_version = version;
        best = bin.string();
      }
    }
  }
  globfree(&found);
  if (best.empty())
    Fail(
        "PostgreSQL server programs (initdb, pg_ctl) not found under /usr/lib/postgresql: "
        "install the Debian package postgresql, or set NVX_NO_POSTGRES=1 to skip these tests");
  return best;
}

// A private cluster: started on first use, stopped and deleted by a watchdog
// process when the test process closes the watchdog's pipe, at the end of
// the tests or by dying.
class PostgresCluster : public testing::Environment {
 public:
  // Google Test calls TearDown once after all tests, which stops the cluster.
  void TearDown() override { Stop(); }

  // Starts the cluster on the first call; later calls return the cached admin string.
  const std::string& Start() {
    // A failed start is remembered, so later calls throw the same message without trying again.
    if (!start_error_.empty()) Fail(start_error_);
    if (!admin_connection_.empty()) return admin_connection_;
    try {
      StartCluster();
    } catch (const std::exception& failure) {
      start_error_ = failure.what();
      // Removes whatever the failed attempt left behind before rethrowing.
      Stop();
      throw;
    }
    return admin_connection_;
  }

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::string& socket_folder() const { return root_; }
  const std::string& abstract_socket() const { return abstract_socket_; }

 private:
  void StartCluster() {
    const std::string bin = PostgresBinFolder();
    root_ = MakeTempFolder("nvx-pg");
    std::vector<std::string> as_user;
    // PostgreSQL refuses to run as root, so as root the folder is handed to nobody and every
    // server program is prefixed with runuser.
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) Fail("the tests run as root and there is no user nobody");
      if (chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        Fail("cannot hand " + root_ + " to the user nobody");
      as_user = {"/usr/sbin/runuser", "-u", "nobody", "--"};
      if (!fs::exists(as_user[0])) as_user[0] = "/sbin/runuser";
    }
    // The watchdog starts before initdb, so any later failure, or the test process dying, still
    // removes the folder.
    StartWatchdog(bin, as_user);

    password_ = RandomHex(16);
    const std::string password_file = root_ + "/pwfile";
    // initdb reads the password from this file; it is made readable to nobody when running as
    // root, and it is deleted once initdb finishes.
    WriteFile(password_file, password_ + "\n", 0600);
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (chown(password_file.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        Fail("cannot hand the password file to the user nobody");
    }
    const std::string data = root_ + "/data";
    const std::vector<std::string> initdb = Concat(
        as_user, {bin + "/initdb", "-D", data, "-U", kPostgresUser, "--auth=scram-sha-256",
                  "--pwfile=" + password_file, "--encoding=UTF8", "--locale=C", "--no-sync"});
    const ProgramResult init = RunProgram(initdb, root_, root_ + "/initdb.log");
    if (init.status != 0) Fail("initdb failed: " + init.output);
    fs::remove(password_file);
    // Over TCP a password; over the cluster's local sockets the operating-
    // system account of the test process is the cluster's user without one
    // (peer authentication), as a server's account often is its own role.
    const passwd* self = getpwuid(geteuid());
    if (self == nullptr) Fail("the account of the test process has no name");
    // These files replace the ones initdb wrote and are read when the server starts. The map
    // nvx_local lets the test process's account log in as kPostgresUser.
    WriteFile(data + "/pg_ident.conf",
              std::string("nvx_local ") + self->pw_name + " " + kPostgresUser + "\n", 0600);
    WriteFile(data + "/pg_hba.conf",
              "local all all peer map=nvx_local\n"
              "host all all 127.0.0.1/32 scram-sha-256\n",
              0600);
    // A leading @ asks PostgreSQL for a Linux abstract-namespace socket; the random suffix keeps
    // concurrent test processes apart.
    abstract_socket_ = "@nvx-pg-" + RandomHex(8);

    std::string last_output;
    // Each attempt takes a fresh port. After five failures, the pg_ctl output and server log of
    // the last attempt are thrown.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeLoopbackPort();
      const std::vector<std::string> start =
          Concat(as_user,
                 {bin + "/pg_ctl", "-D", data, "-l", root_ + "/server.log", "-w", "-t", "60", "-o",
                  "-p " + std::to_string(port_) + " -k " + root_ + "," + abstract_socket_ +
                      " -c listen_addresses=127.0.0.1 -c fsync=off",
                  "start"});
      const ProgramResult started = RunProgram(start, root_, root_ + "/pg_ctl.log");
      if (started.status == 0) {
        // The admin string connects over TCP with the password to the default database postgres.
        admin_connection_ = ConnectionString("postgres");
        return;
      }
      std::ifstream server_log(root_ + "/server.log");
      std::stringstream text;
      text << server_log.rdbuf();
      last_output = started.output + text.str();
    }
    Fail("PostgreSQL did not start: " + last_output);
  }

  // The watchdog waits for the end of its pipe, then stops the cluster and
  // deletes its folder. It runs in a session of its own, so that an
  // interrupt of the tests does not kill it first.
  void StartWatchdog(const std::string& bin, const std::vector<std::string>& as_user) {
    int pipe_ends[2];
    // O_CLOEXEC keeps the write end out of initdb, pg_ctl and the server; otherwise cat would not
    // see end-of-file while they run.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) Fail("cannot create the watchdog pipe");
    // cat blocks until every write end is closed. The shell then takes root from $1, shifts it off
    // and runs the remaining words: the optional runuser prefix plus an immediate pg_ctl stop.
    // Finally it deletes root. "nvx-pg-watchdog" becomes $0.
    const std::vector<std::string> argv = Concat(
        Concat({"/bin/sh", "-c",
                "cat >/dev/null; root=$1; shift; \"$@\" >/dev/null 2>&1; rm -rf -- \"$root\"",
                "nvx-pg-watchdog", root_},
               as_user),
        {bin + "/pg_ctl", "-D", root_ + "/data", "-m", "immediate", "-w", "stop"});
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) Fail("cannot start the watchdog");
    if (pid == 0) {
      setsid();
      // dup2 clears close-on-exec on descriptor 0, so only the read end survives execv, as the
      // shell's stdin.
      dup2(pipe_ends[0], 0);
      if (chdir("/") != 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
    // The parent keeps only the write end; closing it, or dying, releases the watchdog.
    close(pipe_ends[0]);
    watchdog_pipe_ = pipe_ends[1];
    watchdog_pid_ = pid;
  }

  // With a watchdog, closing the pipe triggers the stop and removal, and the wait ensures both are
  // finished before Stop returns. Without one, the folder is removed directly. A repeated call
  // only retries the folder removal.
  void Stop() {
    if (watchdog_pid_ > 0) {
      close(watchdog_pipe_);
      int ignored = 0;
      while (waitpid(watchdog_pid_, &ignored, 0) < 0 && errno == EINTR) {
      }
      watchdog_pid_ = -1;
    } else if (!root_.empty()) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
    admin_connection_.clear();
  }

 public:
  std::string ConnectionString(const std::string& database) const {
    return std::string("DRIVER={") + kPostgresDriverName +
           "};SERVER=127.0.0.1;PORT=" + std::to_string(port_) + ";DATABASE=" + database +
           ";UID=" + kPostgresUser + ";PWD=" + password_ + ";";
  }

 private:
  std::string root_;
  std::string abstract_socket_;
  std::string admin_connection_;
  std::string password_;
  std::string start_error_;
  int port_ = 0;
  int watchdog_pipe_ = -1;
  pid_t watchdog_pid_ = -1;
};

// Google Test owns and deletes registered environments.
PostgresCluster* const kCluster =
    static_cast<PostgresCluster*>(testing::AddGlobalTestEnvironment(new PostgresCluster));

}  // namespace

// Building the configuration sets the environment variables before any test code touches ODBC.
void UseOwnOdbcConfiguration() { Configuration(); }

void RegisterDriver(const std::string& name, const std::string& library,
                    const std::string& settings) {
  // Non-empty settings must end in a newline, because DontDLClose=1 is appended straight after
  // them.
  AppendFile(Configuration().folder() + "/odbcinst.ini",
             "[" + name + "]\nDriver=" + library + "\n" + settings + "DontDLClose=1\n\n");
}

std::string DriverLibrary(DatabaseKind kind) {
  OdbcConfiguration& configuration = Configuration();
  const std::string& library = kind == DatabaseKind::kSqlite ? configuration.sqlite_driver()
                                                             : configuration.postgres_driver();
  // Throws the not-found message that FindDriver returned in place of a path.
  if (library.front() != '/') Fail(library);
  return library;
}

void RegisterDataSource(const std::string& dsn, const std::string& driver,
                        const std::string& settings) {
  Configuration().AddDataSource(dsn, "Driver=" + driver + "\n" + settings);
}

TestDatabase FreshSqliteDatabase() { return FreshSqliteDatabaseIn(Configuration().folder()); }

TestDatabase FreshSqliteDatabaseIn(const std::string& folder) {
  OdbcConfiguration& configuration = Configuration();
  if (configuration.sqlite_driver().front() != '/') Fail(configuration.sqlite_driver());
  TestDatabase db;
  db.kind = DatabaseKind::kSqlite;
  db.dsn = configuration.NextName("nvx_sqlite_");
  // A slash is added only when needed: folder "/tmp/x" gives "/tmp/x/nvx_sqlite_1.db".
  db.file = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + db.dsn + ".db";
  db.connection_string =
      std::string("DRIVER={") + kSqliteDriverName + "};Database=" + db.file + ";";
  configuration.AddDataSource(
      db.dsn, std::string("Driver=") + kSqliteDriverName + "\nDatabase=" + db.file + "\n");
  // An empty file is an empty database; a connection makes none.
  std::ofstream(db.file, std::ios::app).close();
  // Creating and dropping a table proves the driver can open and write the file, so a broken setup
  // fails here rather than inside a test.
  RunSql(db, "create table nvx_fixture_probe (n integer)");
  RunSql(db, "drop table nvx_fixture_probe");
  return db;
}

TestDatabase FreshPostgresDatabase() {
  OdbcConfiguration& configuration = Configuration();
  // Throws the remembered start error if the cluster could not start.
  const std::string admin = kCluster->Start();
  TestDatabase db;
  db.kind = DatabaseKind::kPostgres;
  db.dsn = configuration.NextName("nvx_pg_");
  {
    Connection connection(admin);
    std::string error;
    if (!connection.Execute("create database " + db.dsn, &error))
      Fail("cannot create a PostgreSQL database: " + error);
  }
  db.connection_string = kCluster->ConnectionString(db.dsn);
  db.user = kPostgresUser;
  db.password = kCluster->password();
  // The DSN section repeats the connection string's settings, using the key names of the
  // PostgreSQL driver.
  configuration.AddDataSource(
      db.dsn, std::string("Driver=") + kPostgresDriverName + "\nServername=127.0.0.1\nPort=" +
                  std::to_string(kCluster->port()) + "\nDatabase=" + db.dsn +
                  "\nUsername=" + db.user + "\nPassword=" + db.password + "\n");
  return db;
}

PostgresSockets PostgresLocalSockets() {
  // Configuration is built first so the environment is set before the cluster's ODBC use.
  Configuration();
  kCluster->Start();
  // The socket folder, the abstract name and the port together locate the local sockets.
  return {kCluster->socket_folder(), kCluster->abstract_socket(), kCluster->port(),
          kPostgresUser};
}

TestDatabase PostgresRoleOf(const TestDatabase& db, const std::string& role) {
  if (db.kind != DatabaseKind::kPostgres) Fail("a role needs a PostgreSQL database");
  TestDatabase as_role = db;
  // For example, database nvx_pg_3 with role "reader" gives user nvx_pg_3_reader.
  as_role.user = db.dsn + "_" + role;
  as_role.password = RandomHex(16);
  // The role is created through db's own credentials.
  RunSql(db, "create role " + as_role.user + " login password '" + as_role.password + "'");
  const std::string credentials = ";UID=" + db.user + ";PWD=" + db.password + ";";
  // The credentials are cut off at their position and replaced, which relies on ConnectionString
  // putting them last.
  const size_t at = db.connection_string.find(credentials);
  if (at == std::string::npos) Fail("the connection string names no user: " + db.dsn);
  as_role.connection_string = db.connection_string.substr(0, at) + ";UID=" + as_role.user +
                              ";PWD=" + as_role.password + ";";
  return as_role;
}

TestDatabase FreshDatabase(DatabaseKind kind) {
  return kind == DatabaseKind::kSqlite ? FreshSqliteDatabase() : FreshPostgresDatabase();
}

bool PostgresDisabled() {
  const char* value = std::getenv("NVX_NO_POSTGRES");
  // Only the exact value "1" disables PostgreSQL.
  return value != nullptr && std::string_view(value) == "1";
}

void RunSql(const TestDatabase& db, std::string_view sql) {
  // Every helper opens its own connection, which closes on return.
  Connection connection(db.connection_string);
  std::string error;
  if (!connection.Execute(sql, &error)) Fail(std::string(sql) + ": " + error);
}

long CountRows(const TestDatabase& db, std::string_view table) {
  Connection connection(db.connection_string);
  std::string error;
  if (!connection.Execute("select count(*) from " + std::string(table), &error))
    Fail("count of " + std::string(table) + ": " + error);
  // The count arrives as text from FetchText and is parsed with stol.
  const std::optional<std::string> count = connection.FetchText();
  if (!count) Fail("count of " + std::string(table) + " gave no row");
  return std::stol(*count);
}

std::vector<int32_t> SortedInts(const TestDatabase& db, std::string_view sql) {
  Connection connection(db.connection_string);
  std::string error;
  if (!connection.Execute(sql, &error)) Fail(std::string(sql) + ": " + error);
  std::vector<int32_t> values;
  while (const std::optional<std::string> value = connection.FetchText()) {
    values.push_back(std::stoi(*value));
  }
  // Sorting makes the result independent of row order.
  std::sort(values.begin(), values.end());
  return values;
}

bool TableExists(const TestDatabase& db, std::string_view table) {
  Connection connection(db.connection_string);
  // "where 1=2" returns no rows but still fails when the table is missing; any error counts as
  // absence.
  return connection.Execute("select * from " + std::string(table) + " where 1=2", nullptr);
}

std::string KindName(DatabaseKind kind) {
  return kind == DatabaseKind::kSqlite ? "SQLite" : "PostgreSQL";
}

// Name generator for parameterized tests, so test names end in SQLite or PostgreSQL.
std::string DatabaseKindName(const testing::TestParamInfo<DatabaseKind>& info) {
  return KindName(info.param);
}

void DatabaseTest::SetUp() {
  // The skip happens before anything is started, so no cluster is launched when PostgreSQL is
  // disabled.
  if (GetParam() == DatabaseKind::kPostgres && PostgresDisabled())
    GTEST_SKIP() << "NVX_NO_POSTGRES=1: PostgreSQL tests skipped";
  try {
    db_ = FreshDatabase(GetParam());
  } catch (const std::exception& failure) {
    // FAIL ends SetUp, so the test body does not run without a database.
    FAIL() << KindName(GetParam()) << " test database unavailable: " << failure.what();
  }
}

}  // namespace nvx_test
