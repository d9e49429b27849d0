#include "core/connection/ShownLine.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/connection/ConnectionRules.h"
#include "core/connection/StatementList.h"
#include "core/connection/StatementListInternal.h"
#include "platform/CodePage.h"

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

// The words of one statement as the statement reader (builder/SaCmd.h:
// SplitStrW once TranslateW has dropped the blanks around "=") cuts them;
// keep the two in step: [begin, end) in statement; words end at a
// blank outside double quotes ("" is no quote of its own), blanks next to
// "=" join. With tabs_too a tab counts as a blank as well (the reading of
// a statement typed with tabs between its words). One pass: linear in the
// statement's length.
std::vector<std::pair<size_t, size_t>> StatementWords(std::u16string_view statement,
                                                      bool tabs_too) {
  const auto blank = [&](char16_t c) { return c == u' ' || (tabs_too && c == u'\t'); };
  std::vector<std::pair<size_t, size_t>> words;
  size_t at = 0;
  while (at < statement.size()) {
    if (blank(statement[at])) {
      ++at;
      continue;
    }
    const size_t begin = at;
    bool quoted = false;
    while (at < statement.size()) {
      const char16_t c = statement[at];
      if (c == u'"' && at + 1 < statement.size() && statement[at + 1] == u'"') {
        at += 2;
        continue;
      }
      if (c == u'"') quoted = !quoted;
      if (blank(c) && !quoted) {
        // A run of blanks ends the word unless "=" stands on either side.
        size_t after = at;
        while (after < statement.size() && blank(statement[after])) ++after;
        const bool joins = statement[at - 1] == u'=' ||
                           (after < statement.size() && statement[after] == u'=');
        if (!joins) break;
        at = after;
        continue;
      }
      ++at;
    }
    words.emplace_back(begin, at);
  }
  return words;
}

// A word without its enclosing double quotes, upper-cased.
std::u16string UpperUnquoted(std::u16string_view word) {
  if (word.size() >= 2 && word.front() == u'"' && word.back() == u'"') {
    word = word.substr(1, word.size() - 2);
  }
  return WideUpper(word);
}

// Appends to spans where the statement reader takes a password from the
// statement at [begin, end) of text when its words are read as
// StatementWords reads them: the fourth word of CONNECT (but EMPTY), the
// pairs that name a password in the words after SET CONNECTIONSTRING.
void StatementWordSpans(std::u16string_view text, size_t begin, size_t end, bool tabs_too,
                        Spans& spans) {
  const std::u16string_view statement = text.substr(begin, end - begin);
  const auto words = StatementWords(statement, tabs_too);
  if (words.size() < 3) return;
  const auto word = [&](size_t index) {
    return statement.substr(words[index].first, words[index].second - words[index].first);
  };
  const std::u16string first = UpperUnquoted(word(0));
  const std::u16string second = UpperUnquoted(word(1));
  if (first == u"CONNECT" && words.size() > 3 && UpperUnquoted(word(3)) != u"EMPTY") {
    spans.emplace_back(begin + words[3].first, begin + words[3].second);
  }
  if (first == u"SET" && second == u"CONNECTIONSTRING") {
    for (size_t index = 2; index < words.size(); ++index) {
      std::u16string_view value = word(index);
      size_t at = begin + words[index].first;
      if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
        value = value.substr(1, value.size() - 2);
        ++at;
      }
      for (const auto& [from, to] : ConnectionStringPasswordSpans(value)) {
        spans.emplace_back(at + from, at + to);
      }
    }
  }
}

// Appends to spans the passwords of the statement at [begin, end) of
// text: read as TranslateW reads it, and read again with tabs as blanks.
// A statement typed with tabs between its words carries its password
// where the second reading takes it: the command server refuses it whole
// (as an unknown command, or CONNECT's user or password holding a tab),
// and its lines show no password under either reading. A piece of a
// connection string cut at its ";" is read as the connection string it
// belongs to.
void StatementSpans(std::u16string_view text, size_t begin, size_t end, Spans& spans) {
  const std::u16string_view statement = text.substr(begin, end - begin);
  if (StartsWithPair(statement)) {
    for (const auto& [from, to] : ConnectionStringPasswordSpans(statement)) {
      spans.emplace_back(begin + from, begin + to);
    }
    return;
  }
  StatementWordSpans(text, begin, end, false, spans);
  StatementWordSpans(text, begin, end, true, spans);
}

// The same for a statement whose double quote is never closed, which the
// command server refuses without running any of it: read as one
// statement, then each piece between its ";" as the statement it would be
// without the quote.
void UnclosedStatementSpans(std::u16string_view text, size_t begin, size_t end, Spans& spans) {
  StatementSpans(text, begin, end, spans);
  size_t from = begin;
  for (size_t at = begin; at <= end; ++at) {
    if (at < end && text[at] != u';') continue;
    StatementSpans(text, from, at, spans);
    from = at + 1;
  }
}

}  // namespace

Spans ShownLineSpans(std::u16string_view text) {
  Spans spans = PasswordPairSpans(text);
  for (const CStatementPiece& piece : CutStatementPieces(text)) {
    if (piece.unclosed) {
      UnclosedStatementSpans(text, piece.begin, piece.end, spans);
    } else {
      StatementSpans(text, piece.begin, piece.end, spans);
    }
  }
  // Every other reading of the line's statements: one may begin at the
  // start of each line and after each ";" (a quote, a bracket, a brace or
  // a comment that stands open before it, in a statement that is wrong or
  // a text that is no statement, is read as closed there), and end at its
  // end as the cutter reads it from there or at the next ";" whatever
  // stands open.
  for (size_t begin = 0; begin <= text.size(); ++begin) {
    if (begin > 0 && text[begin - 1] != u';' && text[begin - 1] != u'\r' &&
        text[begin - 1] != u'\n') {
      continue;
    }
    const CStatementPiece piece = StatementAt(text, begin);
    StatementSpans(text, begin, piece.end, spans);
    const size_t end = std::min(text.find_first_of(u";\r\n", begin), text.size());
    if (end != piece.end) StatementSpans(text, begin, end, spans);
  }
  // One run of masked characters per mask: sorted, overlapping and
  // touching spans joined.
  std::sort(spans.begin(), spans.end());
  Spans joined;
  for (const auto& span : spans) {
    if (span.second <= span.first) continue;
    if (!joined.empty() && span.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

std::u16string MaskedRange(std::u16string_view text, const Spans& spans, size_t begin,
                           size_t end) {
  std::u16string out;
  size_t copied = begin;
  for (const auto& [from, to] : spans) {
    if (to <= begin || from >= end) continue;
    const size_t masked_from = std::max(from, begin);
    out.append(text.substr(copied, masked_from - copied));
    out += AnsiToWide(kPasswordMask);
    copied = std::min(to, end);
  }
  out.append(text.substr(copied, end - copied));
  return out;
}

std::u16string ShownLine(std::u16string_view text) {
  return MaskedRange(text, ShownLineSpans(text), 0, text.size());
}

std::string ShownLine(std::string_view text) {
  return WideToAnsi(ShownLine(std::u16string_view(AnsiToWide(text))));
}

std::vector<std::pair<size_t, size_t>> StatementWordPlaces(std::u16string_view statement) {
  return StatementWords(statement, false);
}

bool StartsWithPair(std::u16string_view statement) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t at = 0;
  while (at < statement.size() && blank(statement[at])) ++at;
  const size_t name_at = at;
  while (at < statement.size() && PairKeyCharacter(statement[at])) ++at;
  if (at == name_at) return false;
  while (at < statement.size() && blank(statement[at])) ++at;
  return at < statement.size() && statement[at] == u'=';
}

