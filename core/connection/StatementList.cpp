#include "core/connection/StatementList.h"

#include <algorithm>
#include <utility>

#include "core/connection/SearchText.h"
#include "core/connection/ShownLine.h"
#include "core/connection/StatementListInternal.h"

namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool LineEnd(char16_t c) { return c == u'\r' || c == u'\n'; }

// The position of the first carriage return or line feed at or after at,
// or the end of the text.
size_t LineEndAfter(std::u16string_view text, size_t at) {
  return std::min(text.find_first_of(u"\r\n", at), text.size());
}

// What follows the reader's message in a refusal of a line.
constexpr std::u16string_view kLineNotRun = u"; nothing of this line was run";

// Where the braced value of the pair whose "=" stands at equals begins
// (its "{"), as the reader of connection strings reads pairs: a name right
// before "=", blanks around "=" passed over; npos when no braced value
// begins there.
size_t BracedValueAt(std::u16string_view text, size_t equals) {
  size_t key_end = equals;
  while (key_end > 0 && Blank(text[key_end - 1])) --key_end;
  if (key_end == 0 || !PairKeyCharacter(text[key_end - 1])) return std::u16string_view::npos;
  size_t value = equals + 1;
  while (value < text.size() && Blank(text[value])) ++value;
  return value < text.size() && text[value] == u'{' ? value : std::u16string_view::npos;
}

// Where the cutter stands inside a statement.
struct CutState {
  // The statement is a search (IsSearchStatement), read by the one reader
  // of a search's text as the search server is given it.
  bool search = false;
  CSearchTextReader search_text{true};
  // The same search as PostgreSQL and as SQLite read it, each from the
  // statement's first character up to its own place (a mark of several
  // characters is read at once).
  CSearchTextReader dialects[2] = {CSearchTextReader(true, SearchDialect::kPostgres),
                                   CSearchTextReader(true, SearchDialect::kSqlite)};
  size_t dialect_at[2] = {0, 0};
  // Inside double quotes of a statement that is no search.
  bool in_double = false;
  // Inside the braced value of a pair outside double quotes, which runs on
  // past a ";" that cuts it, to its closing brace or its line's end.
  bool in_brace = false;

  // A double quote opened in the statement is not closed.
  bool Unclosed() const {
    return in_double || (search && search_text.Region() == SearchRegion::kIdentifier);
  }
};

// Reads the statement of text that stands at at, in state, and returns
// its end: the ";" or the line end that ends it, or the end of the text.
// A braced value that state holds open is read first: quotes and brackets
// inside it are characters, "}}" is a brace, a ";" ends the statement. A
// search is read by the one reader of a search's text
// (core/connection/SearchText.h): a ";" ends it in SQL text and in a SQL
// comment, not inside a literal, an identifier or the condition. Any other
// statement ends at a ";" outside double quotes; a doubled double quote
// ("") opens or closes nothing, and the braced value of a pair outside
// double quotes is read as above. One pass: linear in the length read.
size_t ReadStatement(std::u16string_view text, size_t at, CutState& state) {
  while (at < text.size()) {
    const char16_t c = text[at];
    const char16_t next = at + 1 < text.size() ? text[at + 1] : u'\0';
    if (LineEnd(c)) {
      state.in_brace = false;
      return at;
    }
    if (state.in_brace) {
      if (c == u';') return at;
      if (c == u'}' && next == u'}') {
        ++at;
      } else if (c == u'}') {
        state.in_brace = false;
      }
      ++at;
    } else if (state.search) {
      if (c == u';' && state.search_text.SemicolonEndsHere()) return at;
      at = state.search_text.Read(text, at);
    } else if (c == u'"' && next == u'"') {
      at += 2;
    } else if (state.in_double) {
      state.in_double = c != u'"';
      ++at;
    } else if (c == u';') {
      return at;
    } else if (c == u'"') {
      state.in_double = true;
      ++at;
    } else {
      const size_t brace = c == u'=' ? BracedValueAt(text, at) : std::u16string_view::npos;
      if (brace != std::u16string_view::npos) {
        state.in_brace = true;
        at = brace;
      }
      ++at;
    }
  }
  return at;
}

}  // namespace

bool PairKeyCharacter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// The databases that the dialects of CutState read as.
constexpr std::u16string_view kDialectNames[2] = {u"PostgreSQL", u"SQLite"};

// When the ";" at end, which ends the search of state, stands inside a
// literal or a quoted name as one of the databases served reads it (a form
// that another database reads otherwise ends before it): why its line is
// not run; empty otherwise.
std::u16string SemicolonInsideADialect(std::u16string_view text, size_t end, CutState& state) {
  for (size_t index = 0; index < 2; ++index) {
    CSearchTextReader& reader = state.dialects[index];
    size_t& at = state.dialect_at[index];
    while (at < end) at = reader.Read(text, at);
    if (at == end && reader.SemicolonEndsHere()) continue;
    // A span's text is the condition's.
    std::u16string inside = reader.OpenRegion(text);
    if (inside.empty()) inside = u"condition";
    return u"The search's \";\" at column " + ColumnText(text, end) + u" ends it, but " +
           std::u16string(kDialectNames[index]) + u" reads it inside the " + inside +
           u": the databases served read the line differently";
  }
  return {};
}

std::vector<CStatementPiece> CutStatementPieces(std::u16string_view text) {
  std::vector<CStatementPiece> pieces;
  CutState state;
  size_t begin = 0;
  // The end of the line that begin stands on, the first piece on it and
  // why its pieces are not run (empty: they run).
  size_t line_end = LineEndAfter(text, 0);
  size_t line_first = 0;
  std::u16string line_refusal;
  while (true) {
    CStatementPiece piece;
    piece.begin = begin;
    // Only a braced value runs on into the next statement.
    const bool in_brace = state.in_brace;
    state = CutState();
    if (begin > line_end) line_end = LineEndAfter(text, begin);
    state.search = IsSearchStatement(text.substr(begin, line_end - begin));
    state.dialect_at[0] = state.dialect_at[1] = begin;
    state.in_brace = in_brace;
    piece.end = ReadStatement(text, begin, state);
    piece.unclosed = state.Unclosed();
    if (state.search) {
      std::u16string refusal = state.search_text.OpenRegionMessage(text);
      if (refusal.empty() && piece.end < text.size() && text[piece.end] == u';') {
        refusal = SemicolonInsideADialect(text, piece.end, state);
      }
      if (!refusal.empty() && line_refusal.empty()) {
        line_refusal = refusal + std::u16string(kLineNotRun);
      }
    }
    pieces.push_back(piece);
    // Nothing of a line where a search leaves a region open runs.
    if (piece.end == text.size() || LineEnd(text[piece.end])) {
      for (size_t index = line_first; index < pieces.size(); ++index) {
        pieces[index].refusal = line_refusal;
      }
      line_first = pieces.size();
      line_refusal.clear();
    }
    if (piece.end == text.size()) return pieces;
    begin = piece.end + 1;
  }
}

std::vector<CStatementPiece> CutStatements(std::u16string_view text) {
  std::vector<CStatementPiece> pieces = CutStatementPieces(text);
  const std::vector<std::pair<size_t, size_t>> passwords = ShownLineSpans(text);
  auto next_password = passwords.begin();
  for (CStatementPiece& piece : pieces) {
    size_t first = piece.begin;
    while (first < piece.end && Blank(text[first])) ++first;
    if (first == text.size() || LineEnd(text[first])) continue;
    while (next_password != passwords.end() && next_password->second <= first) ++next_password;
    piece.in_password = next_password != passwords.end() && next_password->first <= first;
  }
  return pieces;
}

CStatementPiece StatementAt(std::u16string_view text, size_t begin) {
  CutState state;
  state.search = IsSearchStatement(text.substr(begin, LineEndAfter(text, begin) - begin));
  CStatementPiece piece;
  piece.begin = begin;
  piece.end = ReadStatement(text, begin, state);
  piece.unclosed = state.Unclosed();
  return piece;
}

std::u16string StatementText(std::u16string_view list, const CStatementPiece& piece) {
  std::u16string text;
  for (size_t at = piece.begin; at < piece.end; ++at) {
    if (list[at] == u'"' && at + 1 < piece.end && list[at + 1] == u'"') {
      text += u"''";
      ++at;
    } else {
      text += list[at];
    }
  }
  return text;
}
