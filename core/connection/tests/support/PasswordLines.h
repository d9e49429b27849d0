// Generated lines of statements that carry passwords, for the tests of the
// statement cutter and the shown-line sink (core/connection/tests/
// ShownLineTest.cpp) and their fuzz target (fuzz/ShownLineFuzz.cpp): 1 to 6
// statements a line, each a statement that carries a password (CONNECT, SET
// CONNECTIONSTRING quoted or not, a braced pair of an unknown command) or
// one that carries none (a group, a drop, a search with SQL literals and
// comments, a pair with a braced value), in every shape of quote, brace and
// bracket, some of them left open. Every password is made of words that
// stand nowhere else in the line, so that a shown line that holds one of
// them shows a piece of a password. Also lines of generated searches whose
// parts are known, for the test that the cutter and the search server read
// a search alike (search/tests/GiCmdTreeTest.cpp). Header only: the fuzz
// target builds without the test libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connection/ShownLine.h"
#include "core/connection/StatementList.h"
#include "platform/CodePage.h"

namespace nvx_test {

// The choices of one line, taken from bytes (a fuzzer's input, or bytes of
// a random source with a fixed seed); once the bytes run out, every choice
// is the first.
class CLineChoices {
 public:
  explicit CLineChoices(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // One of count (at most 256) choices.
  size_t Pick(size_t count) {
    if (next_ == bytes_.size()) return 0;
    return bytes_[next_++] % count;
  }
  template <size_t N>
  const char* PickOf(const char* const (&texts)[N]) {
    return texts[Pick(N)];
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
};

// A generated search as it is written, cut where the search server cuts
// it: the SQL before its first bracketed part, the score mark "[SCORE]"
// (when scored) and the SQL between it and the condition, the text inside
// the condition's brackets, the SQL after its "]".
struct CSearchParts {
  std::string before;
  bool scored = false;
  std::string between;
  std::string condition;
  std::string after;
  // Its SQL holds a quoting form that only SQLite has (a name in
  // backticks, or in square brackets after the condition), or one that
  // only PostgreSQL has (an escape string, a dollar quote): the other
  // database may read it as more than one statement.
  bool sqlite_only = false;
  bool postgres_only = false;
};

// One generated line.
struct CPasswordLine {
  std::string text;
  // The words of its passwords: none of them may be shown.
  std::vector<std::string> secrets;
  // Every statement is written as the language means it (no quote,
  // bracket or brace left open, no ";" inside a braced value outside
  // double quotes): the cutter must cut the line into statements, its
  // blanks around them and its empty ones aside.
  bool well_formed = true;
  std::vector<std::string> statements;
  // The generated searches among statements: the index of each in
  // statements, and its parts.
  std::vector<std::pair<size_t, CSearchParts>> searches;
};

namespace password_lines {

// A password of 1 to 3 words of its own, joined by one of joins each.
template <size_t N>
std::string Password(CLineChoices& choices, CPasswordLine& line, const char* const (&joins)[N]) {
  std::string password;
  const size_t words = 1 + choices.Pick(3);
  for (size_t index = 0; index < words; ++index) {
    if (index > 0) password += choices.PickOf(joins);
    std::string word = "Sx" + std::to_string(line.secrets.size()) + "K";
    password += word;
    line.secrets.push_back(std::move(word));
  }
  return password;
}

inline void Add(CPasswordLine& line, std::string statement) {
  line.statements.push_back(statement);
  line.text += statement;
}

// A statement that carries a password.
inline void AddPasswordStatement(CLineChoices& choices, CPasswordLine& line) {
  static const char* const kInQuotes[] = {" ", ";", "'", "[", "]", "{", "}", "=", "\"\"", "\t"};
  static const char* const kInBracesQuoted[] = {";", " ", "'", "[", "]", "}}", "\"\""};
  static const char* const kInBracesBare[] = {"\"", "'", "[", "]", "}}", " ", "="};
  static const char* const kPlainQuoted[] = {" ", "'", "[", "]", "\t", "{"};
  static const char* const kKeys[] = {"PWD=", "Password=", "pwd = ", "PWD\t="};
  switch (choices.Pick(6)) {
    case 0: {
      static const char* const kConnect[] = {"CONNECT", "connect", "Connect"};
      static const char* const kBlank[] = {" ", "  ", "\t"};
      static const char* const kUser[] = {"sa", "EMPTY", "\"a b\"", "\"u;v\""};
      std::string password;
      switch (choices.Pick(3)) {
        case 0:
          password = Password(choices, line, {""});
          break;
        case 1:
          password = "\"" + Password(choices, line, kInQuotes) + "\"";
          break;
        default:
          // Doubled quotes are two apostrophes to the command server: no
          // blank or ";" may stand between them.
          password = "\"\"" + Password(choices, line, {"'", "[", "]", "{", "}", "="}) + "\"\"";
          break;
      }
      const char* blank = choices.PickOf(kBlank);
      Add(line, std::string(choices.PickOf(kConnect)) + blank + "NVXDEMO" + blank +
                    choices.PickOf(kUser) + blank + password);
      return;
    }
    case 1: {
      const std::string value = choices.Pick(2) == 0
                                    ? Password(choices, line, kPlainQuoted)
                                    : "{" + Password(choices, line, kInBracesQuoted) + "}";
      Add(line, "SET CONNECTIONSTRING \"DSN=NVXDEMO;UID=sa;" + std::string(choices.PickOf(kKeys)) +
                    value + "\"");
      return;
    }
    case 2: {
      // Not quoted: the command server cuts it at its ";".
      line.text += "SET CONNECTIONSTRING DSN=NVXDEMO;";
      line.statements.push_back("SET CONNECTIONSTRING DSN=NVXDEMO");
      std::string value;
      switch (choices.Pick(4)) {
        case 0:
          value = "{" + Password(choices, line, kInBracesBare) + "}";
          break;
        case 1:
          value = Password(choices, line, {" ", "'", "[", "]"});
          break;
        case 2:
          value = "{" + Password(choices, line, {";"}) + "}";
          line.well_formed = false;
          break;
        default:
          value = Password(choices, line, {"\""});
          line.well_formed = false;
          break;
      }
      Add(line, choices.PickOf(kKeys) + value);
      return;
    }
    case 3:
      Add(line, "FROBNICATE pwd={" + Password(choices, line, kInBracesBare) + "}" +
                    Password(choices, line, {" ", "'"}));
      return;
    case 4: {
      static const char* const kInBracesWithTabs[] = {";", "\"", " ", "}}"};
      Add(line, "SET\tCONNECTIONSTRING\t\"DSN=NVXDEMO;PWD={" +
                    Password(choices, line, kInBracesWithTabs) + "}\"");
      line.well_formed = false;
      return;
    }
    default:
      Add(line, "CONNECT NVXDEMO sa \"" + Password(choices, line, kInQuotes));
      line.well_formed = false;
      return;
  }
}

// A search made of pieces in which the marks of every region stand inside
// the others: comment marks, "*", quotes and ";" in the words of its
// condition, in identifiers and in literals; "#" in its SQL text; SQL
// comments before and after the condition, a line comment last; SQL
// literals that hold statements. Written as the language means it.
inline void AddSearchStatement(CLineChoices& choices, CPasswordLine& line) {
  static const char* const kSelect[] = {"SELECT ", "select ", "Select ", "/* x' */ SELECT ",
                                        "(SELECT ", "WITH q AS (SELECT ';') SELECT "};
  static const char* const kScoreMarks[] = {"[SCORE]", "[ score ]", "[Score]"};
  static const char* const kColumns[] = {
      "ID",          "ID AS \"a--b\"", "ID AS \"a/*b\"", "\"it's\"",  "\"q\"\"uote\"",
      "\"x;y\", ID", "\"[c]\"",        "'a;]b' AS L",    "ID, 'x''--y'",
      "ID AS `a\"b`", "`x;[y`, ID",    "ID AS `q``t;`"};
  static const char* const kBlockComments[] = {"", " /* it's */", " /* a -- \"b\" [c] */",
                                               " /*/ x' */", " /**/"};
  static const char* const kSqlBefore[] = {"",
                                           "NAME <> 'a;[b' AND ",
                                           "NAME = 'it''s' AND ",
                                           "\"a--b\" = '/*' AND ",
                                           "(N # 1) = 0 AND ",
                                           "N = '#' AND ",
                                           "N <> E'[x\\';' AND ",
                                           "N <> $t$[;'$t$ AND ",
                                           "N <> $$it's$$ AND ",
                                           "N = $1 AND "};
  static const char* const kNames[] = {"A", "B", "c"};
  static const char* const kWords[] = {
      "2024/*", "red--fox",   "http://*",   "a*b",    "5\"",       "'it''s'", "'x;y'",
      "a;b",    "'a -- b'",   "'/* c'",     "vim",    "#x;[#",     "\"q\"",   "'say \"\"hi\"\"'",
      "c#",     "fox#",       "'c#'",       "#1;2#",  "'x#]'"};
  static const char* const kOperators[] = {" AND ", " OR ", " AND NOT ", " FILTER "};
  static const char* const kSqlAfter[] = {"",
                                          " AND NAME NOT IN ('x;DROP FINDEX VICTIM;')",
                                          " OR NAME IN ('y;CREATE FINDEX INJECTED ON T N KEY ID;')",
                                          " AND \"c/*d\" = 1",
                                          " AND N = 'a--b'",
                                          " AND [N] = ']'",
                                          " /* it's */ ORDER BY ID",
                                          " AND N = '\"'",
                                          " AND N <> E'x\\';DROP FINDEX VICTIM;--'",
                                          " AND N <> $$x;DROP FINDEX VICTIM;$$",
                                          " AND N <> $q$x;DROP FINDEX VICTIM;$q$",
                                          " AND [a;b] = ']'",
                                          " AND `c;d` = 1"};
  static const char* const kEnds[] = {"", " -- it's [x", " -- don't \"{", " /* it's */"};
  CSearchParts parts;
  // Notes the forms of one database in a piece of SQL above.
  const auto note = [&parts](const std::string& piece) {
    parts.sqlite_only |= piece.find('`') != std::string::npos ||
                         piece.find(" AND [") != std::string::npos;
    for (const char* form : {"E'", "$$", "$t$", "$q$"}) {
      parts.postgres_only |= piece.find(form) != std::string::npos;
    }
  };
  const std::string columns = choices.PickOf(kColumns);
  const std::string from =
      std::string(" FROM T") + choices.PickOf(kBlockComments) + " WHERE " + choices.PickOf(kSqlBefore);
  parts.scored = choices.Pick(3) == 0;
  std::string score_mark;
  if (parts.scored) {
    score_mark = choices.PickOf(kScoreMarks);
    parts.before = choices.PickOf(kSelect);
    parts.between = ", " + columns + from;
  } else {
    parts.before = choices.PickOf(kSelect) + columns + from;
  }
  const size_t terms = 1 + choices.Pick(3);
  for (size_t index = 0; index < terms; ++index) {
    if (index > 0) parts.condition += choices.PickOf(kOperators);
    parts.condition += std::string(choices.PickOf(kNames)) + " = " + choices.PickOf(kWords);
  }
  parts.after = std::string(choices.PickOf(kSqlAfter)) + choices.PickOf(kSqlAfter) +
                choices.PickOf(kEnds);
  note(columns);
  note(from);
  note(parts.after);
  line.searches.emplace_back(line.statements.size(), parts);
  Add(line, parts.before + score_mark + parts.between + "[" + parts.condition + "]" + parts.after);
}

// A statement that carries no password; some leave a quote, a bracket or
// a brace open.
inline void AddOtherStatement(CLineChoices& choices, CPasswordLine& line) {
  static const char* const kWritten[] = {
      "SET GROUP G",
      "SET GROUP \"G;H\"",
      "DROP FINDEX F",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'vim']",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'a;b'] AND NAME <> 'a[b'",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'vim'] AND NAME <> 'a;\"b]'",
      "select ID FROM PACKAGES WHERE NAME = 'it''s' AND [PACKAGES = \"x;y\"]",
      "SELECT \"ID;\" FROM PACKAGES WHERE [PACKAGES = editor]",
      "SELECT ID FROM PACKAGES /* it's */ WHERE [PACKAGES = 'vim']",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'vim'] -- it's [x",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = vim] AND NAME <> 'it''s' -- don't \"{",
      "SELECT ID /* \"a\" [b */ FROM PACKAGES /*/ c' */ WHERE [PACKAGES = 'x;y']",
      "SET CONNECTIONSTRING DSN=NVXDEMO;DATABASE={/d\"b[.db}",
      "SET GROUP X={a\"b}}c}",
  };
  static const char* const kLeftOpen[] = {
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'x]",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = editor's]",
      "SELECT ID FROM PACKAGES /* it's; \"x */ WHERE [PACKAGES = 'vim']",
      "SELECT ID FROM PACKAGES WHERE [PACKAGES = 'a[b",
      "SET GROUP \"G",
      "CREATE FINDEX F ON T [A",
      "SET GROUP X={a\"b",
      "SET GROUP }{\"'[",
      "' o.Execute \"SET GROUP G\"",
  };
  switch (choices.Pick(4)) {
    case 0:
      line.text += choices.PickOf(kLeftOpen);
      line.well_formed = false;
      return;
    case 1:
      AddSearchStatement(choices, line);
      return;
    default:
      break;
  }
  const std::string statement = choices.PickOf(kWritten);
  const size_t cut = statement.find(";DATABASE=");
  if (cut == std::string::npos) {
    Add(line, statement);
  } else {
    line.statements.push_back(statement.substr(0, cut));
    line.statements.push_back(statement.substr(cut + 1));
    line.text += statement;
  }
}

// What stands between two statements of a line: a ";" (blanks around it
// or not) or a line end.
inline const char* const kBetween[] = {";", "; ", " ;", ";;", ";\t", "\r\n", "\n"};

}  // namespace password_lines

// A line of 1 to 6 statements, at least one of them carrying a password.
inline CPasswordLine MakePasswordLine(CLineChoices& choices) {
  CPasswordLine line;
  const size_t count = 1 + choices.Pick(6);
  const size_t carrier = choices.Pick(count);
  for (size_t index = 0; index < count; ++index) {
    if (index > 0) line.text += choices.PickOf(password_lines::kBetween);
    if (index == carrier || choices.Pick(2) == 0) {
      password_lines::AddPasswordStatement(choices, line);
    } else {
      password_lines::AddOtherStatement(choices, line);
    }
  }
  return line;
}

// A line of 1 to 4 statements, searches (AddSearchStatement) and others
// that carry no password, each written as the language means it.
inline CPasswordLine MakeSearchLine(CLineChoices& choices) {
  static const char* const kOthers[] = {"DROP FINDEX F", "SET GROUP \"G;H\"",
                                        "CREATE FINDEX F ON T N KEY ID"};
  CPasswordLine line;
  const size_t count = 1 + choices.Pick(4);
  for (size_t index = 0; index < count; ++index) {
    if (index > 0) line.text += choices.PickOf(password_lines::kBetween);
    if (choices.Pick(4) == 0) {
      password_lines::Add(line, choices.PickOf(kOthers));
    } else {
      password_lines::AddSearchStatement(choices, line);
    }
  }
  return line;
}

// A line on which a search leaves a region open at the line's end (its
// condition, a quoted text of the condition, a literal in any quoting
// form, a quoted name): 0 to 2 statements before it, and after it
// statements that would close nothing of what stays open. The cutter must
// refuse every piece of it; open_search is the text from the open
// search's first character to the line's end.
struct COpenSearchLine {
  std::string text;
  std::string open_search;
};

inline COpenSearchLine MakeOpenSearchLine(CLineChoices& choices) {
  static const char* const kBefore[] = {"SET GROUP G", "DROP FINDEX F",
                                        "SELECT ID FROM T WHERE [A = 'x;y'] AND N <> ';'"};
  static const char* const kOpen[] = {
      "SELECT ID FROM T WHERE [A = fox ORDER BY ID",
      "SELECT ID FROM T WHERE [A = c# ORDER BY ID",
      "SELECT ID FROM T WHERE [A = 'fox] ORDER BY ID",
      "SELECT ID FROM T WHERE [A = #1# OR B = 'x#] ORDER BY ID",
      "SELECT ID FROM T WHERE [A = c#] AND N <> 'a",
      "SELECT ID FROM T WHERE [A = x] AND N <> E'x\\'",
      "SELECT ID FROM T WHERE [A = x] AND N <> $q$x$Q$",
      "SELECT ID FROM T WHERE [A = x] AND N <> $$x",
      "SELECT \"a FROM T WHERE [A = x]",
      "SELECT `a FROM T WHERE [A = x]",
      "SELECT ID FROM T WHERE [A = x] AND [n",
      "/*x*/ SELECT ID FROM T WHERE [A = x] AND N <> ';DROP FINDEX VICTIM",
      "(SELECT ID FROM T WHERE [A = 'x",
      "WITH q AS (SELECT 1) SELECT ID FROM T WHERE [A = x ORDER BY ID",
      "select [SCORE], ID FROM T WHERE [A = 'it''s",
  };
  // Statements that close nothing of any of the above.
  static const char* const kAfter[] = {"DROP FINDEX VICTIM", "SET GROUP G",
                                       "CREATE FINDEX F ON T N KEY ID", "CONNECT D U W"};
  COpenSearchLine line;
  const size_t before = choices.Pick(3);
  for (size_t index = 0; index < before; ++index) {
    line.text += choices.PickOf(kBefore);
    line.text += password_lines::kBetween[choices.Pick(5)];
  }
  line.open_search = choices.PickOf(kOpen);
  const size_t after = choices.Pick(3);
  for (size_t index = 0; index < after; ++index) {
    line.open_search += choices.Pick(2) == 0 ? ";" : "; ";
    line.open_search += choices.PickOf(kAfter);
  }
  line.text += line.open_search;
  return line;
}

// What is wrong with how line is cut and shown, "" when nothing: a word
// of a password that ShownLine shows, or, for a well-formed line, other
// statements than it was written with or one taken for a piece of a
// password.
inline std::string PasswordLineFault(const CPasswordLine& line) {
  const std::string shown = ShownLine(std::string_view(line.text));
  for (const std::string& secret : line.secrets) {
    if (shown.find(secret) != std::string::npos) {
      return "the line\n" + line.text + "\nis shown as\n" + shown + "\nwith " + secret;
    }
  }
  if (!line.well_formed) return "";
  const std::u16string text = AnsiToWide(line.text);
  std::vector<std::string> statements;
  for (const CStatementPiece& piece : CutStatements(text)) {
    if (piece.in_password) return "the line\n" + line.text + "\nhas a piece taken for a password";
    std::string statement = WideToAnsi(text.substr(piece.begin, piece.end - piece.begin));
    statement.erase(0, statement.find_first_not_of(" \t"));
    statement.erase(statement.find_last_not_of(" \t") + 1);
    if (!statement.empty()) statements.push_back(std::move(statement));
  }
  if (statements == line.statements) return "";
  std::string fault = "the line\n" + line.text + "\nis cut into";
  for (const std::string& statement : statements) fault += "\n[" + statement + "]";
  return fault;
}

}  // namespace nvx_test
