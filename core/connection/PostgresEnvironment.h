// The PostgreSQL client library's environment and a connection string read
// back from the data folder.
//
// Such a string reaches the PostgreSQL driver with no setting of the
// account that runs the program: neither its files (password, service,
// certificates), its Kerberos tickets nor its environment. The client
// library takes each connection parameter that a connection leaves out
// from a PG* variable of the environment; kPostgresVariables says, for
// every variable that the client library reads (those of its
// documentation, newer versions' included), how it is kept out of such a
// connection, and which PG* variables of the server and its packaging the
// client library never reads. A PG* variable that the table does not name
// may be read by a newer client library: it is refused while set.
//
// A server drops every PG* variable at its start (RestrictConnections in
// ConnectionRules.h); a program of the account's own refuses a string
// while a variable is set that would reach it (PostgresEnvironmentRefusal).
// Nothing here fails; reading the environment is thread-safe as long as
// nobody changes it meanwhile. Keep the table in step with
// tools/doc/server_security.md.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection/ConnectionRules.h"

// A path that names no file and never can: /dev/null is not a folder.
inline constexpr char kNoFilePath[] = "/dev/null/none";

// How a string read back from the data folder is kept out of a variable.
enum class PgVariableRule {
  // The driver always passes its own value (the SSL mode: its default when
  // neither the string nor its data source gives one).
  kDriverPasses,
  // The string or its data source gives it (keys, source_entry), and the
  // driver passes it on; while the variable is set, a string whose pairs
  // and data source give none is refused.
  kGivenOrRefused,
  // Every such string names it (the user: a PostgreSQL string from the
  // data folder names its user, or is refused).
  kAlwaysGiven,
  // This system passes option through the driver's pass-through key, as
  // an option of that one connection, which the client library takes over
  // the variable.
  kOptionFixes,
  // As kOptionFixes, but only where neither the string (keys) nor its data
  // source (source_entry) gives it.
  kOptionFixesUnlessGiven,
  // It only says where the files of a named service or the library's
  // message texts lie: no service is named (PGSERVICE is refused) and
  // messages carry no setting.
  kNoSetting,
  // No option of one connection takes it away: refused while set.
  kRefused,
  // The client library never reads it (the server's, its tools' and its
  // packaging's): left alone.
  kIgnored,
};

struct PgVariable {
  std::string_view name;
  PgVariableRule rule;
  // kOptionFixes, kOptionFixesUnlessGiven: the option, "name=value"; a
  // bare name points a file option at kNoFilePath.
  std::string_view option;
  // kGivenOrRefused, kOptionFixesUnlessGiven: the string's keys (upper
  // case) and the data source's entry that give it.
  std::array<std::string_view, 2> keys;
  std::string_view source_entry;
  // What the variable is, and why its rule is what it is.
  std::string_view why;
};

// The table (see PostgresEnvironment.cpp), in the order in which the
// options are written.
std::span<const PgVariable> PostgresVariables();

// The rule of a variable named name; kRefused for a PG* name the table
// does not know.
PgVariableRule PostgresVariableRule(std::string_view name);

// What the driver's pass-through key holds for a string read back from the
// data folder with pairs, through data source source ("" for none): the
// options of kOptionFixes, those of kOptionFixesUnlessGiven where not
// given, then the data source's own pass-through options, which follow
// ours so that its settings stay (the client library takes the last of a
// name).
std::string PostgresPassThroughOptions(std::span<const ConnectionPair> pairs,
                                       const std::string& source);

// Whether a pair is the one that a string read back from the data folder
// is written with: the pass-through key holding the options of
// kOptionFixes (and, after a blank, what PostgresPassThroughOptions adds,
// which is worked out again, never taken from the string). A string that
// holds it is read as one from the data folder wherever it went since (a
// program's settings, a script, a session's connection).
bool IsDataFolderMark(const ConnectionPair& pair);

// The name of the driver's pass-through key (upper case).
inline constexpr std::string_view kPostgresPassThroughKey = "PQOPT";

// One option of a connection text of the PostgreSQL client library.
struct ClientOption {
  std::string keyword;
  std::string value;
};

// The options of text, which the driver hands to the PostgreSQL client
// library as a connection text of its own (the pass-through key, of a
// string or of a data source), read as that library reads its
// keyword=value form: options separated by blanks (space, tab, line
// breaks, vertical tab, form feed); a keyword runs to "=" or a blank,
// blanks may stand around "="; a value is quoted ('...', to the next
// quote that no backslash escapes) or runs to the next blank, and in
// either a backslash stands for the character after it. The options come
// in their order, each as often as it is given (the library takes the last
// of a keyword; a check reads every one). Or, instead of options, why text
// cannot be read so: a keyword without its "=", a quoted value never
// closed, or the library's URI form (postgresql://, postgres://), which is
// not read here: a text that is not read is not checked, so it is refused.
// A keyword that the library does not know is read here; the library
// refuses it, and nothing is sent. One pass, linear in the length of text.
struct ClientOptions {
  std::vector<ClientOption> options;
  std::optional<std::string> refusal;
};
ClientOptions ReadClientOptions(std::string_view text);

// Why the account's environment would reach a connection of a string read
// back from the data folder with pairs through source: the variables set
// that are refused (kRefused, unknown PG* names) or not given
// (kGivenOrRefused), each named; nullopt when none is.
std::optional<std::string> PostgresEnvironmentRefusal(std::span<const ConnectionPair> pairs,
                                                      const std::string& source);
