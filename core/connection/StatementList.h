// The one cutter of statement lists: where a list of statements (a line of
// the console's command window, a command script, the text of an Execute
// call, a line that the sink shows) ends one statement and begins the next,
// as the command server cuts them; and which pieces of a list are no
// statement but a piece of a password that a ";" cut off. The command
// server, the script runner, the console and the shown-line sink
// (core/connection/ShownLine.h) all cut here, so that what is masked is
// what runs, and no piece of a password runs. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One statement of a list: [begin, end) of the list's text, the blanks
// around it included; the character at end (when end is inside the text)
// is the ";", carriage return or line feed that ended it.
struct CStatementPiece {
  size_t begin = 0;
  size_t end = 0;
  // A double quote opened in it (in a search: a double-quoted identifier)
  // is never closed: the command server refuses it without running it.
  bool unclosed = false;
  // It begins (its first character other than a blank or a tab) inside a
  // password that the shown-line sink masks on its line (ShownLineSpans,
  // core/connection/ShownLine.h): a ";" or a lone carriage return cut that
  // password, so it is a piece of it, no statement (a braced value holding
  // a ";" outside double quotes; a quoted one that a quote left open before
  // it cut; CONNECT's password after a lone carriage return, which another
  // reading takes for a blank). It is not
  // run, so that no piece of the password reaches the engine, its traces
  // or its messages.
  bool in_password = false;
  // Why no piece of its line is run, empty when they run: a search on the
  // line leaves a SQL literal, a quoted name, its condition or a quoted
  // text of the condition open at the line's end
  // (CSearchTextReader::OpenRegionMessage, core/connection/SearchText.h),
  // or ends at a ";" that one database served reads inside a literal or a
  // quoted name, so where its statements end is unknown; the text names
  // what stays open or where the readings part. The runners report it for
  // every statement of the line and run none of them.
  std::u16string refusal;
};

// The statements of text, in order, covering it whole (blank and empty
// ones included). Every carriage return and line feed ends a statement,
// inside quotes too. A search statement (IsSearchStatement,
// core/connection/SearchText.h: its first word after blanks, comments and
// opening parentheses is SELECT or WITH), which the search server takes
// whole, is read by the one reader of a search's text, as the search
// server reads the text it is given: a ";" inside a SQL literal (E'...'
// and dollar quotes included), a quoted name ("...", `...`, [...] after
// the condition) or the condition in its brackets (its quoted texts and
// "#...#" spans included) ends nothing. A doubled double quote, which the
// search server gets as two apostrophes (StatementText), is read as two
// apostrophes. A SQL comment ("--" up to the line's end, "/*" up to its
// "*/") opens only in SQL text, never inside the condition or a quote;
// quotes and brackets inside it open nothing, and a ";" inside it ends the
// statement as it does in SQL text, so no statement after a comment is
// taken into it. A ";" inside "/* */" cuts it as well: the search before
// it ends inside its comment, and the statement after it begins outside
// any comment, its text up to the "*/" included. A search that leaves a
// literal, a quoted name, its condition or a quoted text of its condition
// open at its line's end refuses its whole line (refusal); a comment left
// open refuses nothing; so does a search whose ";" ends it where
// PostgreSQL or SQLite reads that ";" inside a literal or a quoted name (a
// quoting form of the other database ends before it: E'x\' 'a;b' in
// SQLite, `x'`; in PostgreSQL). Any other statement ends at a ";" outside double
// quotes; a doubled double quote ("") opens or closes nothing; the braced
// value of a pair outside double quotes (a name, "=", "{") is read as the
// driver manager reads it, to its closing brace ("}}" inside it is a
// brace) or its line's end: quotes and brackets inside it are characters.
// A ";" inside it still ends a statement; the pieces after it up to the
// brace are read as inside it. The text is cut in one pass; the pieces are
// then marked from what the shown-line sink masks in it.
std::vector<CStatementPiece> CutStatements(std::u16string_view text);

// The text of piece, a statement of list, as the command server reads it:
// a doubled double quote ("") is two apostrophes; the blanks around it
// stay.
std::u16string StatementText(std::u16string_view list, const CStatementPiece& piece);

// Why a piece with in_password set is not run: the text that the runners
// report for it.
inline constexpr char16_t kPasswordPieceNotRun[] =
    u"Not run: this text stands inside a password of a statement before it on its line, which "
    u"a \";\" or a lone carriage return cut, so it is a piece of that password, not a statement "
    u"(close the quote or the brace before it, put the connection string in double quotes, or "
    u"end the line with a line feed)";
