/*
 * Reads search text one character at a time as a state machine over SearchRegion. Read maps a
 * doubled double quote to two apostrophes when asked, and ReadCharacter opens regions only from
 * kSql or kCondition and closes each on its own mark. CloseQuote remembers where a doubled mark
 * would reopen the closed region, so the next read restores it. OpenRegion and OpenRegionMessage
 * describe what is still open after the last read. IsSearchStatement is a separate forward scan
 * for a leading SELECT or WITH.
 */
#include "core/connection/SearchText.h"

namespace {

bool SearchBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool SearchLineEnd(char16_t c) { return c == u'\r' || c == u'\n'; }

char16_t SearchUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// A letter as a name or a dollar quote's tag reads it: ASCII letters, "_"
// and every character beyond ASCII.
bool NameStart(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 0x80;
}

bool NameCharacter(char16_t c) { return NameStart(c) || (c >= u'0' && c <= u'9') || c == u'$'; }

// Whether the character before at continues a name (so that a mark at at
// belongs to that name).
bool AfterName(std::u16string_view text, size_t at) {
  return at > 0 && NameCharacter(text[at - 1]);
}

// The length of the dollar quote's mark $tag$ that begins at at (a "$" in
// SQL text); 0 when none begins there.
size_t DollarMarkLength(std::u16string_view text, size_t at) {
  if (AfterName(text, at)) return 0;
  // Example: "$tag$x" at 0 walks end to 4, finds "$" there and returns 5; for "$1" the digit is no
  // NameStart, end stays 1 and the result is 0.
  size_t end = at + 1;
  if (end < text.size() && NameStart(text[end])) {
    ++end;
    while (end < text.size() && NameCharacter(text[end]) && text[end] != u'$') ++end;
  }
  return end < text.size() && text[end] == u'$' ? end + 1 - at : 0;
}

// Where the span that a "#" of the condition at at would open is closed
// (kConditionSpan); npos when that "#" opens none.
size_t SpanClose(std::u16string_view text, size_t at) {
  // An apostrophe toggles quoted, so a "#" or "]" between a pair of apostrophes neither closes the
  // span nor rules it out.
  bool quoted = false;
  for (size_t next = at + 1; next < text.size(); ++next) {
    const char16_t c = text[next];
    if (SearchLineEnd(c)) return CSearchTextReader::npos;
    if (c == u'\'') {
      quoted = !quoted;
    } else if (!quoted && c == u'#') {
      return next;
    } else if (!quoted && c == u']') {
      return CSearchTextReader::npos;
    }
  }
  return CSearchTextReader::npos;
}

// The mark that closes a literal, an identifier or a name in backticks.
char16_t QuoteOf(SearchRegion region) {
  switch (region) {
    case SearchRegion::kIdentifier:
      return u'"';
    case SearchRegion::kBacktickName:
      return u'`';
    default:
      return u'\'';
  }
}

// Whether the text of a bracketed part is the score mark: SCORE in any
// case, with blanks, tabs, carriage returns and line feeds around it.
bool IsScoreMark(std::u16string_view part) {
  size_t first = 0;
  size_t end = part.size();
  while (first < end && SearchBlank(part[first])) ++first;
  while (end > first && SearchBlank(part[end - 1])) --end;
  constexpr std::u16string_view kScore = u"SCORE";
  if (end - first != kScore.size()) return false;
  for (size_t index = 0; index < kScore.size(); ++index) {
    if (SearchUpper(part[first + index]) != kScore[index]) return false;
  }
  return true;
}

}  // namespace

// region_ drops to kSql while reopen_* keep the closed region and its opening; if the very next
// character read is the same mark, ReadCharacter restores both, so a literal holding '' stays one
// region.
void CSearchTextReader::CloseQuote(size_t at, char16_t mark) {
  reopen_at_ = at + 1;
  reopen_mark_ = mark;
  reopen_region_ = region_;
  reopen_open_ = region_open_;
  region_ = SearchRegion::kSql;
}

size_t CSearchTextReader::Read(std::u16string_view text, size_t at) {
  // Example: with doubled_double_quotes_ and "" at 3, positions 3 and 4 are read as apostrophes;
  // inside a literal the first closes it and the second, at reopen_at_, reopens it.
  if (doubled_double_quotes_ && text[at] == u'"' && at + 1 < text.size() &&
      text[at + 1] == u'"') {
    // Both apostrophes are read; neither is the start of a longer mark.
    ReadCharacter(text, at, u'\'');
    ReadCharacter(text, at + 1, u'\'');
    return at + 2;
  }
  return ReadCharacter(text, at, text[at]);
}

size_t CSearchTextReader::ReadCharacter(std::u16string_view text, size_t at, char16_t c) {
  const char16_t next = at + 1 < text.size() ? text[at + 1] : u'\0';
  switch (region_) {
    case SearchRegion::kSql:
      if (at == reopen_at_ && c == reopen_mark_) {
        // A doubled mark: the region that it closed goes on.
        region_ = reopen_region_;
        region_open_ = reopen_open_;
        break;
      }
      region_open_ = at;
      if (c == u'\'') {
        // Example: in "x = E'a'" the E at 4 follows a blank, so the quote at 5 opens an escape
        // literal with region_open_ 4; in "NAME'a'" the E follows a letter and a plain literal
        // opens.
        const bool escape = dialect_ != SearchDialect::kSqlite && at > 0 &&
                            SearchUpper(text[at - 1]) == u'E' && !AfterName(text, at - 1);
        region_ = escape ? SearchRegion::kEscapeLiteral : SearchRegion::kLiteral;
        if (escape) region_open_ = at - 1;
        escape_pending_ = false;
      } else if (c == u'"') {
        region_ = SearchRegion::kIdentifier;
      } else if (c == u'`' && dialect_ != SearchDialect::kPostgres) {
        region_ = SearchRegion::kBacktickName;
      } else if (c == u'-' && next == u'-') {
        region_ = SearchRegion::kLineComment;
        return at + 2;
      } else if (c == u'/' && next == u'*') {
        region_ = SearchRegion::kBlockComment;
        return at + 2;
      } else if (c == u'$' && dialect_ != SearchDialect::kSqlite) {
        const size_t length = DollarMarkLength(text, at);
        if (length != 0) {
          region_ = SearchRegion::kDollarQuote;
          dollar_mark_length_ = length;
          return at + length;
        }
      } else if (c == u'[') {
        // While condition_due_ is set the "[" opens the condition; after that, or in a DatabaseSql
        // reader, it opens a bracket name, except for PostgreSQL, where it stays SQL text.
        if (condition_due_) {
          region_ = SearchRegion::kCondition;
          condition_open_ = at;
        } else if (dialect_ != SearchDialect::kPostgres) {
          region_ = SearchRegion::kBracketName;
        }
      }
      break;
    case SearchRegion::kLiteral:
    case SearchRegion::kIdentifier:
    case SearchRegion::kBacktickName:
      if (c == QuoteOf(region_)) CloseQuote(at, c);
      break;
    case SearchRegion::kEscapeLiteral:
      if (escape_pending_) {
        escape_pending_ = false;
      } else if (c == u'\\') {
        escape_pending_ = true;
      } else if (c == u'\'') {
        CloseQuote(at, c);
      }
      break;
    case SearchRegion::kDollarQuote:
      // Only a "$" followed by the same mark, tag case included, closes; substr stops at the
      // text's end, so a cut-off mark never matches.
      if (c == u'$' &&
          text.substr(at, dollar_mark_length_) == text.substr(region_open_, dollar_mark_length_)) {
        region_ = SearchRegion::kSql;
        return at + dollar_mark_length_;
      }
      break;
    case SearchRegion::kBracketName:
      if (c == u']') region_ = SearchRegion::kSql;
      break;
    case SearchRegion::kCondition:
      if (c == u'\'') {
        region_ = SearchRegion::kConditionQuote;
        // A doubled quote: the quoted text that it closed goes on.
        region_open_ = at == reopen_at_ && reopen_region_ == region_ ? reopen_open_ : at;
      } else if (c == u'#') {
        // When SpanClose finds a closing "#", the kConditionSpan case skips every character up to
        // it; otherwise this "#" stays a character of its word.
        span_close_ = SpanClose(text, at);
        if (span_close_ != npos) region_ = SearchRegion::kConditionSpan;
      } else if (c == u']') {
        region_ = SearchRegion::kSql;
        // Example: in "SELECT [score] x [a]" the first part trims to SCORE, so the score mark
        // takes 7 and 13 and condition_due_ stays set, letting the "[" at 17 open the condition.
        const bool first = score_open_ == npos;
        if (first && IsScoreMark(text.substr(condition_open_ + 1, at - condition_open_ - 1))) {
          score_open_ = condition_open_;
          score_close_ = at;
          condition_open_ = npos;
        } else {
          // Any other part, including a second one after a score mark, is the condition; clearing
          // condition_due_ makes every later "[" a bracket name or SQL text.
          condition_close_ = at;
          condition_due_ = false;
        }
      }
      break;
    case SearchRegion::kConditionQuote:
      if (c == u'\'') {
        CloseQuote(at, c);
        region_ = SearchRegion::kCondition;
        // Back in kCondition, region_open_ returns to the condition's "[" for OpenRegion; a quote
        // read next is matched against reopen_region_ in the kCondition case and reopens this
        // text.
        region_open_ = condition_open_;
      }
      break;
    case SearchRegion::kConditionSpan:
      if (at == span_close_) region_ = SearchRegion::kCondition;
      break;
    case SearchRegion::kLineComment:
      if (c == u'\n') region_ = SearchRegion::kSql;
      break;
    case SearchRegion::kBlockComment:
      if (c == u'*' && next == u'/') {
        region_ = SearchRegion::kSql;
        return at + 2;
      }
      break;
  }
  return at + 1;
}

std::u16string_view CSearchTextReader::CommentEnd() const {
  switch (region_) {
    case SearchRegion::kLineComment:
      return u"\n";
    case SearchRegion::kBlockComment:
      return u"*/";
    default:
      return {};
  }
}

std::u16string CSearchTextReader::OpenRegion(std::u16string_view text,
                                             std::u16string* close) const {
  std::u16string what;
  std::u16string closed_by;
  switch (region_) {
    case SearchRegion::kSql:
    case SearchRegion::kLineComment:
    case SearchRegion::kBlockComment:
    // A span opens only where it closes.
    case SearchRegion::kConditionSpan:
      return {};
    case SearchRegion::kLiteral:
      what = u"SQL literal opened by \"'\"";
      closed_by = u"\"'\"";
      break;
    case SearchRegion::kEscapeLiteral:
      what = u"SQL escape literal opened by \"" + std::u16string(text.substr(region_open_, 2)) +
             u"\"";
      closed_by = u"a \"'\" that no backslash escapes";
      break;
    case SearchRegion::kDollarQuote: {
      const std::u16string mark(text.substr(region_open_, dollar_mark_length_));
      what = u"SQL literal opened by \"" + mark + u"\"";
      closed_by = u"\"" + mark + u"\"";
      break;
    }
    case SearchRegion::kIdentifier:
      what = u"quoted name opened by '\"'";
      closed_by = u"'\"'";
      break;
    case SearchRegion::kBacktickName:
      what = u"quoted name opened by \"`\"";
      closed_by = u"\"`\"";
      break;
    case SearchRegion::kBracketName:
      what = u"name in square brackets opened by \"[\"";
      closed_by = u"\"]\"";
      break;
    case SearchRegion::kCondition:
      what = u"condition opened by \"[\"";
      closed_by = u"\"]\"";
      break;
    case SearchRegion::kConditionQuote:
      what = u"quoted text of the condition opened by \"'\"";
      closed_by = u"\"'\"";
      break;
  }
  if (close != nullptr) *close = closed_by;
  // The column is region_open_'s: the E of an escape literal, the first "$" of a dollar mark, the
  // condition's "[" even after its quoted texts close; index 4 of a line reports column 5.
  return what + u" at column " + ColumnText(text, region_open_);
}

std::u16string CSearchTextReader::OpenRegionMessage(std::u16string_view text) const {
  std::u16string close;
  const std::u16string open = OpenRegion(text, &close);
  if (open.empty()) return {};
  return u"The search's " + open + u" is not closed by " + close + u" on its line";
}

std::u16string ColumnText(std::u16string_view text, size_t at) {
  // find_last_of searches back from at itself. Example: "ab\ncd" at 4 finds the line feed at 2, so
  // rest is 4 - 3 + 1 = 2; digits are inserted at the front, lowest first.
  const size_t line = text.find_last_of(u"\r\n", at);
  std::u16string column_text;
  for (size_t rest = at - (line == std::u16string_view::npos ? 0 : line + 1) + 1; rest > 0;
       rest /= 10) {
    column_text.insert(column_text.begin(), static_cast<char16_t>(u'0' + rest % 10));
  }
  return column_text;
}

CSearchTextReader ReadSearchText(std::u16string_view text) {
  CSearchTextReader reader;
  for (size_t at = 0; at < text.size();) at = reader.Read(text, at);
  return reader;
}

bool IsSearchStatement(std::u16string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const char16_t c = text[at];
    const char16_t next = at + 1 < text.size() ? text[at + 1] : u'\0';
    if (SearchBlank(c) || c == u'(') {
      ++at;
    } else if (c == u'-' && next == u'-') {
      // A line comment with no line feed after it leaves at at npos, which the check after the
      // loop reads as no word.
      at = text.find(u'\n', at);
    } else if (c == u'/' && next == u'*') {
      at = text.find(u"*/", at + 2);
      if (at == std::u16string_view::npos) return false;
      at += 2;
    } else {
      break;
    }
  }
  if (at >= text.size()) return false;
  constexpr std::u16string_view kWords[] = {u"SELECT", u"WITH"};
  for (const std::u16string_view word : kWords) {
    if (text.size() - at < word.size()) continue;
    bool same = true;
    for (size_t index = 0; index < word.size() && same; ++index) {
      same = SearchUpper(text[at + index]) == word[index];
    }
    const size_t end = at + word.size();
    // Example: "select\n*" matches SELECT, but "WITHOUT" or "SELECT_X" fail because a name
    // character follows.
    if (same && (end == text.size() || !NameCharacter(text[end]))) return true;
  }
  return false;
}
