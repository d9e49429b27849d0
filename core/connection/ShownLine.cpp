#include "core/connection/ShownLine.h"

#include <utility>
#include <vector>

#include "core/connection/ConnectionRules.h"
#include "platform/CodePage.h"

namespace {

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

// One statement, trimmed or not, with the password masked that it holds
// when its words are read as StatementWords reads them.
std::u16string MaskStatementWords(std::u16string_view statement, bool tabs_too) {
  const auto words = StatementWords(statement, tabs_too);
  const auto word = [&](size_t index) {
    return statement.substr(words[index].first, words[index].second - words[index].first);
  };
  if (words.size() < 3) return std::u16string(statement);
  const std::u16string first = UpperUnquoted(word(0));
  const std::u16string second = UpperUnquoted(word(1));
  std::u16string out;
  size_t copied = 0;
  for (size_t index = 2; index < words.size(); ++index) {
    out.append(statement.substr(copied, words[index].first - copied));
    out += MaskedStatementWord(first, second, index, word(index));
    copied = words[index].second;
  }
  out.append(statement.substr(copied));
  return out;
}

// One statement, trimmed or not, with its passwords masked: read as
// TranslateW reads it; where that reading finds no password, read again
// with tabs as blanks (a statement typed with tabs between its words,
// which the command server refuses whole as an unknown command, still
// carries its password there). A piece of a connection string cut at its
// ";" is read as the connection string it belongs to.
std::u16string MaskStatement(std::u16string_view statement) {
  if (StartsWithPair(statement)) return MaskConnectionString(statement);
  std::u16string masked = MaskStatementWords(statement, false);
  if (masked == statement) masked = MaskStatementWords(statement, true);
  return masked;
}

// A statement whose double quote is never closed, which the command server
// refuses without running any of it: masked as one statement, then each
// piece between its ";" as the statement it would be without the quote.
std::u16string MaskUnclosedStatement(std::u16string_view statement) {
  const std::u16string whole = MaskStatement(statement);
  std::u16string out;
  size_t begin = 0;
  for (size_t at = 0; at <= whole.size(); ++at) {
    if (at < whole.size() && whole[at] != u';') continue;
    out += MaskStatement(std::u16string_view(whole).substr(begin, at - begin));
    if (at < whole.size()) out += u';';
    begin = at + 1;
  }
  return out;
}

}  // namespace

std::u16string MaskedStatementWord(std::u16string_view first, std::u16string_view second,
                                   size_t position, std::u16string_view word) {
  if (first == u"CONNECT" && position == 3) {
    return UpperUnquoted(word) == u"EMPTY" ? std::u16string(word)
                                           : WidenAnsi(std::string(kPasswordMask));
  }
  if (first == u"SET" && second == u"CONNECTIONSTRING" && position >= 2) {
    const bool quoted = word.size() >= 2 && word.front() == u'"' && word.back() == u'"';
    if (!quoted) return MaskConnectionString(word);
    return u'"' + MaskConnectionString(word.substr(1, word.size() - 2)) + u'"';
  }
  return std::u16string(word);
}

bool StartsWithPair(std::u16string_view statement) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t at = 0;
  while (at < statement.size() && blank(statement[at])) ++at;
  const size_t name_at = at;
  const auto name_character = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'_';
  };
  while (at < statement.size() && name_character(statement[at])) ++at;
  if (at == name_at) return false;
  while (at < statement.size() && blank(statement[at])) ++at;
  return at < statement.size() && statement[at] == u'=';
}

std::u16string ShownLine(std::u16string_view text) {
  // Pairs first: a braced value reaches past the ";" that cuts statements.
  const std::u16string paired = MaskPasswordPairs(text);
  const std::u16string_view statements(paired);
  // Cut as Execute cuts: ";" outside double quotes, CR and LF everywhere.
  std::u16string out;
  size_t begin = 0;
  bool quoted = false;
  const auto statement_to = [&](size_t end) {
    const std::u16string_view statement = statements.substr(begin, end - begin);
    out += quoted ? MaskUnclosedStatement(statement) : MaskStatement(statement);
    quoted = false;
  };
  for (size_t at = 0; at < statements.size(); ++at) {
    const char16_t c = statements[at];
    if (c == u'"' && at + 1 < statements.size() && statements[at + 1] == u'"') {
      ++at;
      continue;
    }
    if (c == u'"') quoted = !quoted;
    if ((c == u';' && !quoted) || c == u'\r' || c == u'\n') {
      statement_to(at);
      out += c;
      begin = at + 1;
    }
  }
  // The last statement, also when its double quote is never closed.
  statement_to(statements.size());
  return out;
}

std::string ShownLine(std::string_view text) {
  return WideToAnsi(ShownLine(std::u16string_view(AnsiToWide(text))));
}
