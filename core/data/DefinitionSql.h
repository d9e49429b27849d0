// The SELECT that reads the rows of a findex's or an order's definition.
// A definition is read back from the data folder, where a client of a
// server (or a copy that the synchronization server received) may have put
// it, so its parts are checked before a byte reaches the database, in
// every program, as data access only:
//  - the key, update-key and column names, and a table name, are names: a
//    plain identifier (a letter or "_", then letters, digits, "_", "$" or
//    "#"; Windows-1252 letters count) or a quoted one ("...", [...] or
//    `...` without control characters), in dotted parts for
//    owner.table;
//  - the statement of a definition (its SQL, or a derived table
//    "(SELECT ...)" standing for the table) is one SELECT: it starts with
//    SELECT or WITH; it holds no ";" outside its texts and no second
//    statement, none of the words that write (INSERT, UPDATE other than
//    FOR UPDATE, DELETE, MERGE, INTO, CREATE, DROP, ALTER, TRUNCATE, GRANT,
//    REVOKE, ATTACH, DETACH, PRAGMA, VACUUM) and no call of a function
//    that reaches beyond the database (load_extension, fts3_tokenizer,
//    lo_import, lo_export, pg_read_file, pg_read_binary_file, dblink,
//    dblink_exec); texts and comments read alike by every driver (no
//    backslash before a quote or a backslash inside a text, no dollar
//    quotes, no nested, MySQL-run or "#" comments), so that no database
//    reads a statement that the check read differently.
// A refusal raises CDefinitionSqlException naming the part and why.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(DefinitionSql);

class CIndexHeader;
class COrderInfo;

// The parts of a definition that become SQL.
struct CDefinitionSource {
  std::string table;                 // a table name, or "(SELECT ...)"
  std::string sql;                   // the statement, when use_sql
  bool use_sql = false;
  std::string key;                   // the key column
  std::vector<std::string> columns;  // the indexed or ordered columns
  std::string update_key;            // the update-time column; empty for none
};

CDefinitionSource DefinitionSourceOf(const CIndexHeader& header);
CDefinitionSource DefinitionSourceOf(const COrderInfo& header);

// Why the name may not be pasted into SQL as a name; nullopt when it may.
std::optional<std::string> RefusedSqlName(std::string_view name);
// Why the statement is not one data-access SELECT; nullopt when it is.
std::optional<std::string> RefusedSelect(std::string_view statement);

// Raises CDefinitionSqlException when a part of the source is refused.
void CheckDefinition(const CDefinitionSource& source);

// "select <key>,<columns> from <table>" (a derived table gets an alias), or
// "select * from (<sql>) as temp_table", checked first; with since_column,
// only the rows where since_column > since_literal (a literal that the
// caller writes). Raises CDefinitionSqlException as CheckDefinition, and
// for a since_column that is not a name.
std::string DefinitionSelect(const CDefinitionSource& source, std::string_view since_column = {},
                             std::string_view since_literal = {});
