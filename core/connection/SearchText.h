// The one reader of a search statement's text: where its SQL text, its
// SQL literals and quoted names (in every quoting form of the databases
// served), its condition in square brackets and its SQL comments begin and
// end; whether a statement is a search at all (IsSearchStatement); and
// what stays open at its end (OpenRegionMessage). The statement cutter
// reads a search with it (core/connection/StatementList.h), and so does
// the shown-line sink through the cutter; the search server cuts a search
// into the SQL before its condition, the condition and the SQL after it
// with it (search/GiCmdTree.h, SplitSqlW), and ends the SQL that it joins
// after a search's own with it. So the cutter and the search server never
// disagree on where a condition, a literal or a comment begins and ends.
// No allocation but the texts of OpenRegion, OpenRegionMessage and
// ColumnText, no failure; one reader per text and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// The regions of a search's text. A region opens only where its mark
// stands in SQL text, and in the condition only its own quoted texts and
// "#...#" spans open. A literal, a quoted name, the condition and its
// quoted texts must close in the text (OpenRegionMessage); a comment may
// stay open.
enum class SearchRegion : uint8_t {
  // SQL text: every character outside the regions below. A "#" is a
  // character of it, and so is a "$" that opens no dollar quote.
  kSql,
  // A SQL literal: from "'" to the next "'" (a doubled quote closes it and
  // opens the next at once, so it stays inside).
  kLiteral,
  // A PostgreSQL escape literal: from E' or e' (the letter not preceded
  // by a letter, digit, "_" or "$") to the next "'" that no backslash
  // escapes; a backslash escapes the character after it, and a doubled
  // quote stays inside.
  kEscapeLiteral,
  // A PostgreSQL dollar quote: from $tag$ to the next $tag$ with the same
  // tag (case kept). The tag is empty or a letter or "_" followed by
  // letters, digits and "_" (characters beyond ASCII count as letters);
  // the first "$" is not preceded by a letter, digit, "_" or "$". "$1" is
  // a parameter: SQL text.
  kDollarQuote,
  // A double-quoted identifier: from '"' to the next '"' (a doubled double
  // quote likewise).
  kIdentifier,
  // A SQLite name in backticks: from "`" to the next "`" (a doubled
  // backtick likewise).
  kBacktickName,
  // A SQLite name in square brackets after the condition: from "[" to the
  // next "]".
  kBracketName,
  // The condition, from its "[" to its "]", read as the search server reads
  // it: outside its quoted texts and spans, "]" ends it; "/*", "--", '"'
  // and "[" are characters of its words.
  kCondition,
  // A quoted text of the condition, from "'" to the next "'".
  kConditionQuote,
  // A span of the condition, from a "#" outside its quoted texts to the
  // "#" that closes it: reading on along the line as the condition is read
  // (that "#" taken for a character of its word), the first "#" outside
  // the condition's quoted texts. When a "]" outside them (which would end
  // the condition), a line end or the end of the text comes first, the "#"
  // opens no span: it is a character of its word. Everything between the
  // two "#" belongs to the span.
  kConditionSpan,
  // A SQL line comment: from "--" to the next line feed.
  kLineComment,
  // A SQL block comment: from "/*" to the next "*/" (comments do not nest).
  kBlockComment,
};

// Whose quoting forms a reader knows: those of every database served (the
// reading of the cutter and the search server), or those of one of them,
// so that the cutter can tell where one database would read a ";" of the
// search inside a literal or a quoted name that the other forms end
// before it.
enum class SearchDialect : uint8_t {
  // Every region below.
  kEvery,
  // PostgreSQL: no name in backticks or in square brackets.
  kPostgres,
  // SQLite: no escape literal (an E before a quote is a name) and no
  // dollar quote.
  kSqlite,
};

// Reads a search's text in order, from its first character on. The
// bracketed parts are read as the search server reads them: the first "["
// in SQL text opens the condition; when that part holds the word SCORE
// alone (any case, blanks, tabs, carriage returns and line feeds around
// it), it is the score mark, and the next "[" in SQL text opens the
// condition. After the condition's "]" a "[" in SQL text opens a name in
// square brackets. Positions are those of the text given to Read, which
// must be the same text (the same positions) at every call.
class CSearchTextReader {
 public:
  static constexpr size_t npos = std::u16string_view::npos;

  // doubled_double_quotes: the text is a statement list as it is written,
  // of which the command server gives the search server each doubled
  // double quote ("") as two apostrophes (StatementText,
  // core/connection/StatementList.h): such a pair is read as two
  // apostrophes, so that the text written is read as the search server
  // reads the text it is given.
  // dialect: whose quoting forms it knows.
  explicit CSearchTextReader(bool doubled_double_quotes = false,
                             SearchDialect dialect = SearchDialect::kEvery)
      : doubled_double_quotes_(doubled_double_quotes), dialect_(dialect) {}

  // A reader of SQL as the database of dialect (kPostgres or kSqlite) is
  // sent it, which holds no condition: a "[" in SQL text opens a name in
  // square brackets for SQLite and is SQL text for PostgreSQL.
  static CSearchTextReader DatabaseSql(SearchDialect dialect) {
    CSearchTextReader reader(false, dialect);
    reader.condition_due_ = false;
    return reader;
  }

  // Reads the character at at (at < text.size()) in the region the text
  // before it left, and returns where the next read begins: past every
  // character of a mark of more than one (a comment's "--", "/*", "*/",
  // a dollar quote's $tag$, a doubled double quote read as two
  // apostrophes), else at + 1.
  size_t Read(std::u16string_view text, size_t at);

  SearchRegion Region() const { return region_; }

  // Whether a ";" read now would stand in SQL text or in a comment, where
  // the statement cutter ends a statement at it; inside a literal, a
  // quoted name or the condition it is a character.
  bool SemicolonEndsHere() const {
    return region_ == SearchRegion::kSql || region_ == SearchRegion::kLineComment ||
           region_ == SearchRegion::kBlockComment;
  }

  // What ends the comment that the text read so far ends inside, so that
  // text joined after it stands outside it: a line feed after a line
  // comment, "*/" after a block comment; empty otherwise.
  std::u16string_view CommentEnd() const;

  // When the text read so far (text, as given to Read) ends inside a
  // literal, a quoted name, the condition or one of its quoted texts: a
  // message naming it, the column of its line (1 for the line's first
  // character) where it opened and the mark that would close it, e.g.
  // The search's condition opened by "[" at column 27 is not closed by "]"
  // on its line. Empty when the text ends in SQL text or a comment.
  std::u16string OpenRegionMessage(std::u16string_view text) const;
  // The region that the text read so far ends inside, as OpenRegionMessage
  // names it (e.g. SQL literal opened by "'" at column 5), and into close
  // (when given) the mark that would close it; empty in SQL text or a
  // comment.
  std::u16string OpenRegion(std::u16string_view text, std::u16string* close = nullptr) const;

  // [open, close) of the condition's brackets: the position of its "[" and
  // of its "]"; close is npos while it is not closed, and both are npos
  // when no condition has opened.
  std::pair<size_t, size_t> Condition() const { return {condition_open_, condition_close_}; }
  // The same for the score mark "[SCORE]" before the condition; npos when
  // the first bracketed part was no score mark (or has not closed yet).
  std::pair<size_t, size_t> ScoreMark() const { return {score_open_, score_close_}; }

 private:
  // Reads c, the character at at (or an apostrophe that a doubled double
  // quote stands for there), as Read does.
  size_t ReadCharacter(std::u16string_view text, size_t at, char16_t c);
  // Closes the literal, quoted name or quoted text that the mark at at
  // closes, noting what a doubled mark would reopen.
  void CloseQuote(size_t at, char16_t mark);

  bool doubled_double_quotes_ = false;
  SearchDialect dialect_ = SearchDialect::kEvery;
  SearchRegion region_ = SearchRegion::kSql;
  // Where the region that the reader stands in opened (its first mark).
  size_t region_open_ = npos;
  // Whether a "[" in SQL text still opens the condition.
  bool condition_due_ = true;
  size_t condition_open_ = npos;
  size_t condition_close_ = npos;
  size_t score_open_ = npos;
  size_t score_close_ = npos;
  // The "#" that closes the span the reader stands in.
  size_t span_close_ = npos;
  // The length of the dollar quote's $tag$, which begins at region_open_.
  size_t dollar_mark_length_ = 0;
  // A backslash of an escape literal escapes the next character.
  bool escape_pending_ = false;
  // Where the mark that closed a literal, a quoted name or a quoted text of
  // the condition would reopen it (a doubled mark inside it), and what it
  // would reopen: the region and where that opened.
  size_t reopen_at_ = npos;
  char16_t reopen_mark_ = u'\0';
  SearchRegion reopen_region_ = SearchRegion::kSql;
  size_t reopen_open_ = npos;
};

// The column of the character at at in its line (1 for a line's first
// character), in decimal digits.
std::u16string ColumnText(std::u16string_view text, size_t at);

// A reader that has read the whole of text.
CSearchTextReader ReadSearchText(std::u16string_view text);

// Whether text is a search statement, which the search server takes whole:
// its first word, after blanks, tabs, carriage returns, line feeds, SQL
// comments and opening parentheses, is SELECT or WITH (any case), and no
// letter, digit, "_" or "$" follows it. A block comment that is not closed
// in text leaves no word.
bool IsSearchStatement(std::u16string_view text);
