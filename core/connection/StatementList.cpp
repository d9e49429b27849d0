#include "core/connection/StatementList.h"

#include <utility>

#include "core/connection/ConnectionRules.h"

namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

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
         text[at] == u'\r' || text[at] == u'\n';
}

}  // namespace

std::vector<CStatementPiece> CutStatements(std::u16string_view text) {
  const std::vector<std::pair<size_t, size_t>> passwords = PasswordPairSpans(text);
  auto next_password = passwords.begin();
  std::vector<CStatementPiece> pieces;
  CStatementPiece piece;
  bool search = SearchAt(text, 0);
  bool in_double = false;
  bool in_single = false;
  int brackets = 0;
  bool begun = false;
  const auto finish = [&](size_t end) {
    piece.end = end;
    piece.unclosed = in_double;
    pieces.push_back(piece);
    piece = {};
    piece.begin = end + 1;
    search = SearchAt(text, end + 1);
    in_double = in_single = false;
    brackets = 0;
    begun = false;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t c = text[at];
    if (!begun && !Blank(c) && c != u'\r' && c != u'\n') {
      begun = true;
      while (next_password != passwords.end() && next_password->second <= at) ++next_password;
      piece.in_password = next_password != passwords.end() && next_password->first <= at;
    }
    if (c == u'\r' || c == u'\n') {
      finish(at);
      continue;
    }
    if (c == u'"' && at + 1 < text.size() && text[at + 1] == u'"') {
      ++at;
      continue;
    }
    if (c == u'"' && !in_single) {
      in_double = !in_double;
    } else if (search && !in_double && c == u'\'' && brackets > 0) {
      in_single = !in_single;
    } else if (search && !in_double && !in_single && c == u'[') {
      ++brackets;
    } else if (search && !in_double && !in_single && c == u']' && brackets > 0) {
      --brackets;
    } else if (c == u';' && !in_double && !in_single) {
      finish(at);
    }
  }
  piece.end = text.size();
  piece.unclosed = in_double;
  pieces.push_back(piece);
  return pieces;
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
