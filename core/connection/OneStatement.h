// The check that SQL the system sends to a database is one statement. A
// database sent more than one statement may run the first alone and drop
// the rest without a word (the SQLite driver's SQLExecDirect does), or run
// them all (the PostgreSQL driver does), so every SQL text that came from a
// person or a definition passes this check, as the database of the
// connection that sends it reads it, before it is prepared or run; text
// that holds anything after its first statement is refused whole: nothing
// of it runs.
//
// The SQL is read with the one reader of a search's text
// (core/connection/SearchText.h) in the dialect of that database
// (ConnectionDialect): PostgreSQL's quoting forms alone (escape strings,
// dollar quotes; a "[" is SQL text) or SQLite's alone (names in backticks
// and in square brackets). A database of another kind, or one not known,
// is sent only SQL that both readings find one statement. Where PostgreSQL
// reads a comment otherwise than the reader, the text is refused unless
// the two readings cannot differ in where a statement, a literal or a
// comment ends: a block comment that holds "/*", which PostgreSQL nests; a
// line comment that a carriage return ends for PostgreSQL.
//
// The search server, which hands its SQL on to a connection it does not
// know, reads the SQL outside a search's condition as the cutter reads a
// search (every quoting form of the databases served) to join it before
// other SQL (ReadSqlText, RefusedJoinedSql); what it hands on is checked
// whole by the connection that sends it. In that reading the first "[" in
// SQL text, which the reader takes for a search's condition (with quoted
// texts and "#...#" spans of its own) and SQLite for a name in square
// brackets, is refused where the two readings part.
// No allocation, no failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection/SearchText.h"

struct CheckedConnection;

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

// Reads sql as the search server joins it: every quoting form of the
// databases served, the first "[" in SQL text as the condition.
CSqlTextReading ReadSqlText(std::u16string_view sql);

// The dialect of the database that a connection of checked reaches, as its
// driver's library tells (CheckedConnection::postgres_driver,
// sqlite_driver): kPostgres, kSqlite, or kEvery for a driver of another
// kind and a data source connected without a checked string.
SearchDialect ConnectionDialect(const CheckedConnection& checked);

// Why sql may not be sent to a database of dialect (kPostgres, kSqlite;
// kEvery for one of another kind, read both ways): as that database reads
// it, it holds more than one statement, ends inside a quoted region or
// holds a comment that PostgreSQL may read otherwise (the message names
// the database, what and where, and says that nothing was run); nullopt
// when it is one statement. A ";" that ends the statement, followed only
// by blanks and comments, keeps it one statement.
std::optional<std::string> RefusedSqlStatement(std::u16string_view sql, SearchDialect dialect);

// Why sql, read as ReadSqlText read it, may not be joined before other SQL
// (a set of a UNION ALL, or before an ORDER BY): it ends inside a quoted
// region, or holds a quoting form that a database may read otherwise;
// nullopt when it may. what names the SQL in the message, which shows the
// place by its text.
std::optional<std::string> RefusedJoinedSql(std::u16string_view sql, const CSqlTextReading& read,
                                            std::string_view what);
