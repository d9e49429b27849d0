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

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The text as a person or a remote client is shown it. The text is read
// as it was given, before any value is masked: as a statement list, cut
// where the command server cuts it (CutStatements,
// core/connection/StatementList.h), each statement read for the passwords
// it carries as the statement reader (builder/SaCmd.h) takes them (the
// fourth word of CONNECT, but EMPTY, which stands for none; in the words
// after SET CONNECTIONSTRING the values of the pairs that name a password,
// as MaskConnectionString reads them), and read for the value of every
// pair that names a password (PasswordPairSpans,
// core/connection/ConnectionRules.h; a braced value reaches past the ";"
// that cuts its statement). Every statement is read again with tabs
// between its words as blanks (the statement reader refuses a user or a
// password that holds a tab, so each reading's password is masked); one
// that starts with a pair (a connection string that was not quoted, cut at
// its ";") is read as a connection string; one whose double quote is never
// closed is read whole and piece by piece between its ";". A statement may
// also begin at the start of every line and after every ";", whatever
// quote, bracket, brace or SQL comment stands open there: each is read
// so too, to its end as the cutter reads it from there and to the next
// ";", so that a quote or a bracket left open in a statement, a comment or
// a text before it hides no password. Then every character that any of these
// readings takes for a password is masked, in one pass: each run of them
// becomes one kPasswordMask. No password runs past the end of its line.
// Every other character stays as it is.
std::u16string ShownLine(std::u16string_view text);
// The same on 8-bit (Windows-1252) text.
std::string ShownLine(std::string_view text);

// Where ShownLine masks text: [begin, end) of each run of characters it
// replaces by one kPasswordMask, in order, none touching another.
std::vector<std::pair<size_t, size_t>> ShownLineSpans(std::u16string_view text);
// [begin, end) of text with the runs of spans (ShownLineSpans of the whole
// text) that reach into it masked, each as one kPasswordMask: for a
// program that shows pieces of one text apart (the statements of a
// script, the words of a statement), so that each piece is shown as the
// whole text is.
std::u16string MaskedRange(std::u16string_view text,
                           const std::vector<std::pair<size_t, size_t>>& spans, size_t begin,
                           size_t end);

// Where the words of one statement stand, [begin, end) in statement, as
// the statement reader cuts them once the blanks around "=" are gone
// (builder/SaCmd.h, SplitStrW): at blanks outside double quotes.
std::vector<std::pair<size_t, size_t>> StatementWordPlaces(std::u16string_view statement);

// Whether a statement starts with a pair (a name, "=", blanks around it
// allowed): no statement of the language does; it is a piece of a
// connection string that was not quoted and so was cut at its ";".
bool StartsWithPair(std::u16string_view statement);
