#include "core/connection/StatementList.h"

#include <utility>

#include "core/connection/ShownLine.h"
#include "core/connection/StatementListInternal.h"

namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool LineEnd(char16_t c) { return c == u'\r' || c == u'\n'; }

// Whether the statement that begins at at is a search: its first word is
// SELECT (any case), followed by its end, a blank or "[".
bool SearchAt(std::u16string_view text, size_t at) {
  while (at < text.size() && Blank(text[at])) ++at;
  constexpr std::u16string_view kSelect = u"SELECT";
  if (text.size() - at < kSelect.size()) return false;
  for (size_t index = 0; index < kSelect.size(); ++index) {
    char16_t c = text[at + index];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != kSelect[index]) return false;
  }
  at += kSelect.size();
  return at == text.size() || Blank(text[at]) || text[at] == u'[' || text[at] == u';' ||
         LineEnd(text[at]);
}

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
  // The statement is a search (SearchAt).
  bool search = false;
  bool in_double = false;
  // Inside a single-quoted text of a search: a SQL literal or the quoted
  // text of its condition.
  bool in_single = false;
  // Inside the braced value of a pair outside double quotes, which runs on
  // past a ";" that cuts it, to its closing brace or its line's end.
  bool in_brace = false;
  // Inside a SQL comment of a search: "--" up to the next ";" or the
  // line's end, "/*" up to its "*/".
  enum class Comment { kNone, kLine, kBlock } comment = Comment::kNone;
};

// Reads the statement of text that stands at at, in state, and returns
// its end: the ";" outside double quotes (and, in a search, outside single
// quotes) or the line end that ends it, or the end of the text. A doubled
// double quote ("") opens or closes nothing; quotes and brackets inside a
// braced value are characters, "}}" inside it is a brace. In a search, a
// single quote opens a text (a SQL literal, or the quoted text of the
// condition in square brackets) in which double quotes, brackets and ";"
// are characters; outside one, brackets open nothing, and "--" and "/*"
// open a SQL comment in which quotes open nothing and a ";" ends the
// statement. One pass: linear in the length read.
size_t ReadStatement(std::u16string_view text, size_t at, CutState& state) {
  using Comment = CutState::Comment;
  for (; at < text.size(); ++at) {
    const char16_t c = text[at];
    const char16_t next = at + 1 < text.size() ? text[at + 1] : u'\0';
    if (LineEnd(c)) {
      state.in_brace = false;
      return at;
    }
    if (c == u'"' && next == u'"') {
      ++at;
      continue;
    }
    if (state.in_brace) {
      if (c == u'}' && next == u'}') {
        ++at;
      } else if (c == u'}') {
        state.in_brace = false;
      } else if (c == u';') {
        return at;
      }
    } else if (state.in_double) {
      state.in_double = c != u'"';
    } else if (state.in_single) {
      state.in_single = c != u'\'';
    } else if (c == u';') {
      return at;
    } else if (state.comment != Comment::kNone) {
      // A line comment runs on to the ";" or the line end that ends it.
      if (state.comment == Comment::kBlock && c == u'*' && next == u'/') {
        ++at;
        state.comment = Comment::kNone;
      }
    } else if (c == u'"') {
      state.in_double = true;
    } else if (state.search) {
      if ((c == u'-' && next == u'-') || (c == u'/' && next == u'*')) {
        ++at;
        state.comment = c == u'-' ? Comment::kLine : Comment::kBlock;
      } else {
        state.in_single = c == u'\'';
      }
    } else if (c == u'=') {
      const size_t brace = BracedValueAt(text, at);
      if (brace != std::u16string_view::npos) {
        state.in_brace = true;
        at = brace;
      }
    }
  }
  return at;
}

}  // namespace

bool PairKeyCharacter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

std::vector<CStatementPiece> CutStatementPieces(std::u16string_view text) {
  std::vector<CStatementPiece> pieces;
  CutState state;
  size_t begin = 0;
  while (true) {
    CStatementPiece piece;
    piece.begin = begin;
    // Only a braced value runs on into the next statement.
    state = {.search = SearchAt(text, begin), .in_brace = state.in_brace};
    piece.end = ReadStatement(text, begin, state);
    piece.unclosed = state.in_double;
    pieces.push_back(piece);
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
  CutState state{.search = SearchAt(text, begin)};
  CStatementPiece piece;
  piece.begin = begin;
  piece.end = ReadStatement(text, begin, state);
  piece.unclosed = state.in_double;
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
