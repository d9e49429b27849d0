#include "core/connection/SearchText.h"

namespace {

// Whether the text of a bracketed part is the score mark: SCORE in any
// case, with blanks, tabs, carriage returns and line feeds around it.
bool IsScoreMark(std::u16string_view part) {
  const auto blank = [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
  };
  size_t first = 0;
  size_t end = part.size();
  while (first < end && blank(part[first])) ++first;
  while (end > first && blank(part[end - 1])) --end;
  constexpr std::u16string_view kScore = u"SCORE";
  if (end - first != kScore.size()) return false;
  for (size_t index = 0; index < kScore.size(); ++index) {
    char16_t c = part[first + index];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != kScore[index]) return false;
  }
  return true;
}

}  // namespace

size_t CSearchTextReader::Read(std::u16string_view text, size_t at) {
  const char16_t c = text[at];
  const char16_t next = at + 1 < text.size() ? text[at + 1] : u'\0';
  switch (region_) {
    case SearchRegion::kSql:
      if (c == u'\'') {
        region_ = SearchRegion::kLiteral;
      } else if (c == u'"') {
        region_ = SearchRegion::kIdentifier;
      } else if (c == u'-' && next == u'-') {
        region_ = SearchRegion::kLineComment;
        return at + 2;
      } else if (c == u'/' && next == u'*') {
        region_ = SearchRegion::kBlockComment;
        return at + 2;
      } else if (c == u'[' && condition_due_) {
        region_ = SearchRegion::kCondition;
        condition_open_ = at;
      }
      break;
    case SearchRegion::kLiteral:
      if (c == u'\'') region_ = SearchRegion::kSql;
      break;
    case SearchRegion::kIdentifier:
      if (c == u'"') region_ = SearchRegion::kSql;
      break;
    case SearchRegion::kCondition:
      if (c == u'\'') {
        region_ = SearchRegion::kConditionQuote;
      } else if (c == u'#') {
        region_ = SearchRegion::kConditionSpan;
      } else if (c == u']') {
        region_ = SearchRegion::kSql;
        const bool first = score_open_ == npos;
        if (first && IsScoreMark(text.substr(condition_open_ + 1, at - condition_open_ - 1))) {
          score_open_ = condition_open_;
          score_close_ = at;
          condition_open_ = npos;
        } else {
          condition_close_ = at;
          condition_due_ = false;
        }
      }
      break;
    case SearchRegion::kConditionQuote:
      if (c == u'\'') region_ = SearchRegion::kCondition;
      break;
    case SearchRegion::kConditionSpan:
      if (c == u'#') region_ = SearchRegion::kCondition;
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

CSearchTextReader ReadSearchText(std::u16string_view text) {
  CSearchTextReader reader;
  for (size_t at = 0; at < text.size();) at = reader.Read(text, at);
  return reader;
}
