// The check that SQL the system sends to a database is one statement. A
// database sent more than one statement may run the first alone and drop
// the rest without a word (the SQLite driver's SQLExecDirect does), so
// every SQL text that came from a person or a definition passes this check
// before it is prepared or run, and text that holds anything after its
// first statement is refused whole: nothing of it runs.
//
// The SQL is read with the one reader of a search's text
// (core/connection/SearchText.h), which knows the quoting forms of every
// database served and reads each as the database that has it reads it
// (a name in backticks as SQLite, an escape string or a dollar quote as
// PostgreSQL): its literals, identifiers and comments hold their ";"s.
// Where a database reads the text otherwise than the reader, the text is
// refused unless the two readings cannot differ in where a statement, a
// literal or a comment ends: the first "[" in SQL text, which the reader
// takes for a search's condition (with quoted texts and "#...#" spans of
// its own) and SQLite for a name in square brackets; a block comment that
// holds "/*", which PostgreSQL nests; a line comment that a carriage
// return ends for PostgreSQL.
// No allocation, no failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection/SearchText.h"

// What a reading of one SQL text found.
struct CSqlTextReading {
  static constexpr size_t npos = std::u16string_view::npos;

  // The region the text ends inside (kSql when it ends in SQL text), and
  // where that region opened (npos in SQL text).
  SearchRegion end = SearchRegion::kSql;
  size_t end_opened_at = npos;
  // The first character of a second statement: one after a ";" in SQL text
  // that is no blank, no comment and no further ";"; npos when none.
  size_t second_statement = npos;
  // A part that a database may read otherwise than the reader, in a way
  // that could move where a statement, a literal or a comment ends: where
  // it begins and what it is ("a name in square brackets", "a block
  // comment with \"/*\" inside it", ...); npos and null when none.
  size_t unsure_at = npos;
  const char* unsure_form = nullptr;
  // What ends the comment that the text ends inside (CSearchTextReader::
  // CommentEnd).
  std::u16string_view comment_end;

  // Whether the text ends inside a literal, an identifier or another quoted
  // region (not in SQL text, not in a comment).
  bool EndsQuoted() const;
};

// Reads sql as a database is sent it.
CSqlTextReading ReadSqlText(std::u16string_view sql);

// Why sql may not be sent to a database: it holds more than one statement,
// ends inside a quoted region or holds a quoting form read otherwise by a
// database (the message names what and where, and says that nothing was
// run); nullopt when it is one statement. A ";" that ends the statement,
// followed only by blanks and comments, keeps it one statement.
std::optional<std::string> RefusedSqlStatement(std::u16string_view sql);

// Why sql, read as ReadSqlText read it, may not be joined before other SQL
// (a set of a UNION ALL, or before an ORDER BY): it ends inside a quoted
// region, or holds a quoting form that a database may read otherwise;
// nullopt when it may. what names the SQL in the message, which shows the
// place by its text.
std::optional<std::string> RefusedJoinedSql(std::u16string_view sql, const CSqlTextReading& read,
                                            std::string_view what);
