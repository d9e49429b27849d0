/*
 * Checks the SQL text and names of a findex or order definition, then writes the SELECT that reads
 * its data. DefinitionSourceOf copies a header into a CDefinitionSource. CheckDefinition passes
 * each name to RefusedSqlName and each statement to RefusedSelect. RefusedSelect cuts the
 * statement into words with ReadStatement, refuses forms that ReadStatement refuses, then refuses
 * words that write or reach beyond the database. DefinitionSelect runs CheckDefinition before it
 * assembles anything, so a refused definition throws CDefinitionSqlException through Refuse and
 * yields no SQL.
 */
#include "core/data/DefinitionSql.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/storage/HighStructures.h"
#include "core/data/VadudDatabase.h"
#include "platform/CodePage.h"

namespace {

constexpr char kMethod[] = "DefinitionSelect";

// Accepts ASCII letters, "_" and every byte from 0xC0 up except 0xD7 and 0xF7. Digits cannot start
// a name, so "1a" as a name part is refused.
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}
bool IsNamePart(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '$' || c == '#';
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The closing character of a quoted name that opens with c; 0 for none.
char NameCloser(char c) {
  switch (c) {
    case '"': return '"';
    case '[': return ']';
    case '`': return '`';
    default: return 0;
  }
}

// Words that make a statement write, and functions that reach beyond the
// database, in upper case.
constexpr std::array<std::string_view, 15> kWritingWords = {
    "ALTER", "ATTACH", "CREATE", "DELETE", "DETACH", "DROP", "GRANT", "INSERT",
    "INTO",  "MERGE",  "PRAGMA", "REVOKE", "TRUNCATE", "UPDATE", "VACUUM",
};
// RefusedSelect tests these against quoted words too, so "lo_export" in double quotes is still
// refused.
constexpr std::array<std::string_view, 8> kOutsideFunctions = {
    "DBLINK",       "DBLINK_EXEC",    "FTS3_TOKENIZER", "LOAD_EXTENSION",
    "LO_EXPORT",    "LO_IMPORT",      "PG_READ_BINARY_FILE", "PG_READ_FILE",
};

template <size_t N>
bool Holds(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// One word of a statement outside texts: its upper-case text (a quoted name
// without its quotes) and whether it was quoted.
struct Word {
  std::string upper;
  bool quoted = false;
};

// Reads the statement as every driver reads it; a refusal, or nullopt with
// the words in words.
std::optional<std::string> ReadStatement(std::string_view sql, std::vector<Word>& words) {
  // Walks the statement one token at a time. Blanks are skipped, comments are passed over, and
  // texts are passed over without giving a word. Quoted and bare names become words in upper case.
  // Any other byte, such as an operator or a digit, is skipped. Example: "SELECT x FROM t WHERE n
  // = 'it''s'" gives the words SELECT, X, FROM, T, WHERE, N.
  size_t at = 0;
  while (at < sql.size()) {
    const char c = sql[at];
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (IsControl(u)) {
      return "it holds a control character";
    } else if (sql.substr(at, 2) == "--") {
      // A line comment with no newline runs to the statement's end.
      const size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      const size_t end = sql.find("*/", at + 2);
      if (end == std::string_view::npos) return "a comment is not closed";
      const std::string_view body = sql.substr(at + 2, end - at - 2);
      if (body.find("/*") != std::string_view::npos || (!body.empty() && body.front() == '!')) {
        return "it holds a nested or executable comment";
      }
      at = end + 2;
    } else if (c == '\'') {
      size_t end = at + 1;
      for (;; ++end) {
        if (end >= sql.size()) return "a text is not closed";
        if (sql[end] == '\\' && end + 1 < sql.size() &&
            (sql[end + 1] == '\'' || sql[end + 1] == '\\')) {
          return "a text holds a backslash before a quote or a backslash, which databases "
                 "read differently";
        }
        if (sql[end] != '\'') continue;
        // A doubled quote is part of the text and does not close it.
        if (end + 1 < sql.size() && sql[end + 1] == '\'') {
          ++end;
          continue;
        }
        break;
      }
      at = end + 1;
    } else if (const char closer = NameCloser(c); closer != 0) {
      std::string name;
      size_t end = at + 1;
      for (;; ++end) {
        if (end >= sql.size()) return "a quoted name is not closed";
        // A backslash is refused only inside double quotes. Only double quotes read a doubled
        // closer as part of the name, so "]]" inside brackets closes the name at the first "]".
        if (sql[end] == '\\' && closer == '"') {
          return "a quoted name holds a backslash, which databases read differently";
        }
        if (sql[end] != closer) {
          name += sql[end];
          continue;
        }
        if (closer == '"' && end + 1 < sql.size() && sql[end + 1] == '"') {
          name += '"';
          ++end;
          continue;
        }
        break;
      }
      // The word is marked quoted, so a quoted "DROP" is read as a name, not a writing word.
      words.push_back({AnsiUpper(name), true});
      at = end + 1;
    } else if (IsNameStart(u)) {
      const size_t start = at;
      while (at < sql.size() && IsNamePart(static_cast<unsigned char>(sql[at]))) ++at;
      words.push_back({AnsiUpper(sql.substr(start, at - start)), false});
    } else if (c == ';') {
      return "it holds \";\": a definition runs one statement";
    } else if (c == '$') {
      return "it holds \"$\" outside a name (a parameter or a dollar-quoted text)";
    } else if (c == '#') {
      return "it holds \"#\" outside a name, which some databases read as a comment";
    } else if (c == '\\') {
      return "it holds a backslash outside a text";
    } else {
      ++at;
    }
  }
  return std::nullopt;
}

// Raises the refusal of a part of the definition.
[[noreturn]] void Refuse(std::string_view part, std::string_view value, const std::string& why) {
  // Shows at most 200 characters of the refused value, followed by "..." when it is longer.
  const std::string shown = value.size() > 200 ? std::string(value.substr(0, 200)) + "..."
                                               : std::string(value);
  throw CDefinitionSqlException("The definition's %S \"%S\" is refused: %S", kMethod, nullptr,
                                std::string(part), shown, why);
}

void CheckName(std::string_view part, std::string_view name) {
  if (const auto refused = RefusedSqlName(name)) Refuse(part, name, *refused);
}

void CheckSelect(std::string_view part, std::string_view statement) {
  if (const auto refused = RefusedSelect(statement)) {
    Refuse(part, statement,
           *refused + ". A definition runs as one SELECT: SQL here is data access only");
  }
}

// The statement inside a derived table "( ... )"; nullopt for a table name.
std::optional<std::string_view> DerivedStatement(std::string_view table) {
  // When FromSource leaves the text unchanged, it is a table name. Otherwise the text inside its
  // first and last characters is taken as the derived statement.
  if (CVadudDatabase::FromSource(table) == table) return std::nullopt;
  return table.substr(1, table.size() - 2);
}

template <class Header>
CDefinitionSource SourceOf(const Header& header, std::string update_key) {
  CDefinitionSource source;
  source.table = header.TableName;
  source.sql = header.SQL;
  source.use_sql = header.UseSQLAsTable != 0;
  source.key = header.KeyName;
  source.update_key = std::move(update_key);
  // Copies the column names in header order, and DefinitionSelect keeps that order after the key.
  for (int column_no = 0; column_no < header.Columns.GetCount(); ++column_no) {
    CNameEntry column;
    header.Columns.GetAt(column_no, column);
    source.columns.push_back(column.text);
  }
  return source;
}

}  // namespace

CDefinitionSource DefinitionSourceOf(const CIndexHeader& header) {
  // The update key counts only while its flag is set; otherwise it is empty and CheckDefinition
  // skips it.
  return SourceOf(header, header.UseUpdateKey != 0 ? header.UpdateKeyName : std::string());
}
CDefinitionSource DefinitionSourceOf(const COrderInfo& header) {
  // An order keeps its update key in ReservedFlag1 and ReservedText1.
  return SourceOf(header, header.ReservedFlag1 != 0 ? header.ReservedText1 : std::string());
}

std::optional<std::string> RefusedSqlName(std::string_view name) {
  if (name.empty()) return "a name is empty";
  // Tracks whether the next character opens a part. Each "." starts a new part, so "a..b", ".a"
  // and "a." are all refused as having an empty part.
  bool part_start = true;
  for (size_t at = 0; at < name.size(); ++at) {
    const char c = name[at];
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (part_start) return "a part of the name is empty";
      part_start = true;
      continue;
    }
    // A part may be quoted only from its first character, and the quoted part must end the name or
    // be followed by ".". Example: "\"a b\".c" is accepted, but "\"a\"b" runs on.
    if (part_start && NameCloser(c) != 0) {
      const char closer = NameCloser(c);
      size_t end = at + 1;
      for (;; ++end) {
        if (end >= name.size()) return "a quoted name is not closed";
        if (IsControl(static_cast<unsigned char>(name[end]))) {
          return "a quoted name holds a control character";
        }
        if (closer == '"' && name[end] == '\\') return "a quoted name holds a backslash";
        if (name[end] != closer) continue;
        if (closer == '"' && end + 1 < name.size() && name[end + 1] == '"') {
          ++end;
          continue;
        }
        break;
      }
      if (end == at + 1) return "a quoted name is empty";
      at = end;
      part_start = false;
      if (at + 1 < name.size() && name[at + 1] != '.') return "a quoted name runs on";
      continue;
    }
    if (part_start ? !IsNameStart(u) : !IsNamePart(u)) {
      return "a name holds letters, digits, \"_\", \"$\" and \"#\", or is quoted";
    }
    part_start = false;
  }
  if (part_start) return "a part of the name is empty";
  return std::nullopt;
}

std::optional<std::string> RefusedSelect(std::string_view statement) {
  std::vector<Word> words;
  if (auto refused = ReadStatement(statement, words)) return refused;
  // The first word must be SELECT or WITH, bare. A quoted "SELECT" is refused.
  if (words.empty() || words.front().quoted ||
      (words.front().upper != "SELECT" && words.front().upper != "WITH")) {
    return std::string("it does not start with SELECT or WITH");
  }
  for (size_t word_no = 0; word_no < words.size(); ++word_no) {
    const Word& word = words[word_no];
    // This test comes before the quoted check, so quoting does not hide these functions.
    if (Holds(kOutsideFunctions, word.upper)) {
      return "it calls " + AnsiLower(word.upper) + ", which reaches beyond the database";
    }
    // Only bare writing words refuse. INTO is listed, so SELECT ... INTO is refused.
    if (word.quoted || !Holds(kWritingWords, word.upper)) continue;
    // SELECT ... FOR UPDATE and FOR NO KEY UPDATE lock the rows they read.
    if (word.upper == "UPDATE" && word_no > 0 &&
        (words[word_no - 1].upper == "FOR" || words[word_no - 1].upper == "KEY")) {
      continue;
    }
    return "it holds " + word.upper + ", which writes";
  }
  return std::nullopt;
}

void CheckDefinition(const CDefinitionSource& source) {
  // The update key is checked whether or not the definition uses SQL.
  if (!source.update_key.empty()) CheckName("update column", source.update_key);
  // With use_sql, only the SQL text is checked; the table, key and columns are not read.
  if (source.use_sql) {
    CheckSelect("SQL", source.sql);
    return;
  }
  if (const auto derived = DerivedStatement(source.table)) {
    CheckSelect("table", *derived);
  } else {
    CheckName("table name", source.table);
  }
  CheckName("key column", source.key);
  for (const std::string& column : source.columns) CheckName("column", column);
}

std::string DefinitionSelect(const CDefinitionSource& source, std::string_view since_column,
                             std::string_view since_literal) {
  CheckDefinition(source);
  std::string sql;
  if (source.use_sql) {
    // The checked statement is wrapped as a derived table, so the since clause below filters its
    // rows.
    sql = "select * from (" + source.sql + ") as temp_table";
  } else {
    // Example: key ID, columns NAME and AGE give "select ID,NAME,AGE from " followed by FromSource
    // of the table.
    sql = "select " + source.key;
    for (const std::string& column : source.columns) sql += "," + column;
    sql += " from " + CVadudDatabase::FromSource(source.table);
  }
  // An empty since_column leaves the query unfiltered. Otherwise, for column STAMP and literal 5,
  // " where STAMP>5" is added.
  if (!since_column.empty()) {
    CheckName("update column", since_column);
    sql += " where " + std::string(since_column) + ">" + std::string(since_literal);
  }
  return sql;
}
