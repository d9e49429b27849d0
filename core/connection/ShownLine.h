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
// (core/connection/ProgramStart.h). Any thread; what a run's passwords
// add (CRunPasswords) is read from a table of the process.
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
// that cuts its statement). A statement that starts with a pair (a
// connection string that was not quoted, cut at its ";") is read as a
// connection string; one whose double quote is never closed is read whole
// and piece by piece between its ";". A statement may also begin at the
// start of every line and after every ";", whatever quote, bracket, brace
// or SQL comment stands open there: each is read so too, to its end as the
// cutter reads it from there and to the next ";", so that a quote or a
// bracket left open in a statement, a comment or a text before it hides no
// password. The whole text is read so three times: as it is, with every
// control character that CONNECT refuses in a login (a tab, a vertical
// tab, a form feed, \x1f, DEL and the rest) and every lone carriage return
// before a text that begins no statement as a blank, and with each of them
// as a line's end (the statement reader
// refuses a user or a password that holds one, so each reading's password
// is masked, and a lone carriage return that one program takes for a line's
// end is none to another). Then every character that any of these
// readings takes for a password is masked, in one pass: each run of them
// becomes one kPasswordMask. No password runs past the end of its line (a
// line feed, or a carriage return before one). While statements run, every
// occurrence of a password that a CRunPasswords of the calling thread
// holds, letters of either case alike, and of each run of two or more of
// its letters and digits (the words an engine cuts it into, alone or
// joined again) is masked too where no other letter or digit adjoins it,
// so that no line of a statement's run (a message of the database about
// the statement's SQL) shows what any reading of its line took for a
// password. Another thread's runs (another session of a server) change
// nothing here: what a client is shown never tells whether a text of its
// own is a piece of another session's password. Every other character
// stays as it is.
std::u16string ShownLine(std::u16string_view text);
// The same on 8-bit (Windows-1252) text.
std::string ShownLine(std::string_view text);
// A trace line (core/Trace.h) as ShownLine shows it, but masking the
// passwords of the runs of every thread: the work of a statement may be
// traced by a thread other than the one that runs it.
std::string ShownTraceLine(std::string_view text);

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

// The passwords of the statements that the process runs now, for its
// traces (core/Trace.h): an engine that traces the words of a statement
// one by one (a search word, its stem, a key it is compared with, each
// upper-cased) shows them apart from the line that the sink reads, so
// every trace line written while a statement runs, by any thread, masks
// what ShownLineSpans takes for a password in the statement's whole line.
// A CRunPasswords holds the texts of those passwords for its lifetime;
// holders may overlap (threads, sessions of a server): a trace line masks
// the passwords of all of them, any other shown line those of its own
// thread's (ShownLine). Not copied or moved: it is known by
// its place. Thread-safe.
class CRunPasswords {
 public:
  // The passwords that ShownLineSpans finds in text (a statement's line,
  // or the statement when its line is not known).
  explicit CRunPasswords(std::u16string_view text);
  // The texts of spans (ShownLineSpans of text) that reach into
  // [begin, end) of text: the passwords of one line of a longer text,
  // whose spans were found once.
  CRunPasswords(std::u16string_view text, const std::vector<std::pair<size_t, size_t>>& spans,
                size_t begin, size_t end);
  CRunPasswords(const CRunPasswords&) = delete;
  CRunPasswords& operator=(const CRunPasswords&) = delete;
  ~CRunPasswords();
};

// A value that a trace line shows (a word, its stem, a key, a statement):
// as ShownTraceLine shows it, or kPasswordMask whole when, blanks around it
// aside, it stands inside a password that a CRunPasswords holds, letters
// of either case alike: a word that an engine cut from such a password,
// or a piece of one, shows nothing of it. A word that happens to stand
// inside a password too is masked as well: a trace of a statement that
// carries a password shows no piece of it.
std::string ShownTraceValue(std::string_view text);
std::u16string ShownTraceValue(std::u16string_view text);

// Whether a statement starts with a pair (a name, "=", blanks around it
// allowed): no statement of the language does; it is a piece of a
// connection string that was not quoted and so was cut at its ";".
bool StartsWithPair(std::u16string_view statement);
