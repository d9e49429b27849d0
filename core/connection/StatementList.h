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
  // A double quote opened in it is never closed: the command server
  // refuses it without running it.
  bool unclosed = false;
  // It begins (its first character other than a blank or a tab) inside a
  // password that the shown-line sink masks on its line (ShownLineSpans,
  // core/connection/ShownLine.h): a ";" cut that password, so it is a
  // piece of it, no statement (a braced value holding a ";" outside double
  // quotes; a quoted one that a quote left open before it cut). It is not
  // run, so that no piece of the password reaches the engine, its traces
  // or its messages.
  bool in_password = false;
};

// The statements of text, in order, covering it whole (blank and empty
// ones included): a statement ends at a ";" outside double quotes, and at
// every carriage return and line feed, inside double quotes too; a doubled
// double quote ("") opens or closes nothing. The braced value of a pair
// outside double quotes (a name, "=", "{") is read as the driver manager
// reads it, to its closing brace ("}}" inside it is a brace) or its line's
// end: quotes and brackets inside it are characters. A ";" inside it still
// ends a statement; the pieces after it up to the brace are read as
// inside it. In a search statement (one whose first word is SELECT, which
// the search server takes whole), a single quote opens a text (a SQL
// literal, or the quoted text of the search condition in square brackets)
// in which a ";", double quotes and brackets end or open nothing; brackets
// open nothing anywhere. Outside such a text and double quotes, "--" opens
// a SQL comment that runs to the next ";" or the line's end, and "/*" one
// that runs to its "*/": quotes and brackets inside a comment open
// nothing, and a ";" inside one ends the statement as it does outside it,
// so no statement after a comment is taken into it. A ";" inside "/* */"
// cuts it as well: the search before it ends inside its comment, and the
// statement after it begins outside any comment, its text up to the "*/"
// included. The text is cut in one pass; the pieces are then marked from
// what the shown-line sink masks in it.
std::vector<CStatementPiece> CutStatements(std::u16string_view text);

// The text of piece, a statement of list, as the command server reads it:
// a doubled double quote ("") is two apostrophes; the blanks around it
// stay.
std::u16string StatementText(std::u16string_view list, const CStatementPiece& piece);

// Why a piece with in_password set is not run: the text that the runners
// report for it.
inline constexpr char16_t kPasswordPieceNotRun[] =
    u"Not run: this text follows a \";\" that stands inside a password of a statement before it "
    u"on its line, so it is a piece of that password, not a statement (close the quote or the "
    u"brace before it, or put the connection string in double quotes)";
