// The one sink of every line that a person or a remote client reads: log
// and trace lines, standard error of the programs, error texts and answers
// of the listeners, lines the console shows, script texts handed out.
// ShownLine applies both readers that know a password there: the reader of
// connection strings over every pair that names a password
// (MaskPasswordPairs, core/connection/ConnectionRules.h), and the statement reader over
// every statement the text holds (the positional password of CONNECT, the
// connection string of SET CONNECTIONSTRING), whatever the statement, script
// or message around them and whether or not it parses. Nothing else
// changes: masking is no pattern over free text. Every error record of a
// process passes it as it is stored, from the start of the process on
// (core/connection/ProgramStart.h). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

// The text as a person or a remote client is shown it. First every pair
// that names a password is masked as MaskPasswordPairs masks it (a braced
// value reaches past the ";" that would cut its statement); then the text
// is read as a statement list (statements end at ";" outside double quotes,
// at carriage return and at line feed, as the command server cuts them),
// and every password its statements carry is masked as the statement
// reader (builder/SaCmd.h) takes it: the fourth word of CONNECT (EMPTY,
// which stands for none, stays) becomes kPasswordMask, and in the words
// after SET CONNECTIONSTRING the values of the pairs that name a password
// do (MaskConnectionString). A statement that this reading finds no
// password in is read again with tabs between its words as blanks; one
// that starts with a pair (a connection string that was not quoted, cut at
// its ";") is read as a connection string; one whose double quote is never
// closed is masked whole and piece by piece between its ";". Every other
// character stays as it is. Shown again, a line loses no more than the
// text after a masked value up to the next ";" or the line's end (a
// braced value's closing brace no longer marks where it ended).
std::u16string ShownLine(std::u16string_view text);
// The same on 8-bit (Windows-1252) text.
std::string ShownLine(std::string_view text);

// The word at position (0 first) of a statement whose first two words are
// first and second (upper-cased, without their double quotes), masked when
// the statement reader takes a password from it: the fourth word of
// CONNECT (but EMPTY), the connection string after SET CONNECTIONSTRING;
// any other word comes back as it is. For the statement reader's traces of
// single words.
std::u16string MaskedStatementWord(std::u16string_view first, std::u16string_view second,
                                   size_t position, std::u16string_view word);

// Whether a statement starts with a pair (a name, "=", blanks around it
// allowed): no statement of the language does; it is a piece of a
// connection string that was not quoted and so was cut at its ";".
bool StartsWithPair(std::u16string_view statement);
