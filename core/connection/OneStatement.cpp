#include "core/connection/OneStatement.h"

#include "platform/CodePage.h"

namespace {

constexpr size_t npos = CSqlTextReading::npos;

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

bool IsComment(SearchRegion region) {
  return region == SearchRegion::kLineComment || region == SearchRegion::kBlockComment;
}

// A character of a name as PostgreSQL reads one: a "$" after it belongs to
// the name and opens no dollar quote, and an "E" after it is no prefix.
bool IsNameCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'$' || c >= 0x80;
}

// A quoting form of a database that begins at a character the reader reads
// in SQL text: what it is and the position of its last character (npos
// when the database reads it to the end of the text).
struct CForm {
  const char* what = nullptr;
  size_t last = npos;
};

// The position of the closer of a form opened before from, as a database
// reads it: a doubled closer stands for itself inside when doubled is set.
size_t FindCloser(std::u16string_view sql, size_t from, char16_t closer, bool doubled) {
  for (size_t at = from; at < sql.size(); ++at) {
    if (sql[at] != closer) continue;
    if (doubled && at + 1 < sql.size() && sql[at + 1] == closer) {
      ++at;
      continue;
    }
    return at;
  }
  return npos;
}

// The quoting form of SQLite or PostgreSQL that begins at at (read in SQL
// text), when one does; what is null otherwise. Line and block comments are
// checked apart (CheckComment).
CForm FormAt(std::u16string_view sql, size_t at) {
  const char16_t c = sql[at];
  const bool after_name = at > 0 && IsNameCharacter(sql[at - 1]);
  if (c == u'`') return {"a backtick-quoted name", FindCloser(sql, at + 1, u'`', true)};
  if (c == u'[') return {"a name in square brackets", FindCloser(sql, at + 1, u']', false)};
  if (c == u'$' && !after_name) {
    // "$tag$" with a tag of name characters that begins with no digit.
    size_t end = at + 1;
    while (end < sql.size() && sql[end] != u'$' && IsNameCharacter(sql[end]) &&
           !(end == at + 1 && sql[end] >= u'0' && sql[end] <= u'9')) {
      ++end;
    }
    if (end >= sql.size() || sql[end] != u'$') return {};
    const std::u16string_view tag = sql.substr(at, end - at + 1);
    const size_t close = sql.find(tag, end + 1);
    return {"a dollar-quoted text", close == npos ? npos : close + tag.size() - 1};
  }
  if (c == u'\'' && at > 0 && (sql[at - 1] == u'E' || sql[at - 1] == u'e') &&
      !(at > 1 && IsNameCharacter(sql[at - 2]))) {
    // An escape string: a backslash escapes the next character, a doubled
    // quote stands for a quote.
    for (size_t q = at + 1; q < sql.size(); ++q) {
      if (sql[q] == u'\\') {
        ++q;
      } else if (sql[q] == u'\'') {
        if (q + 1 < sql.size() && sql[q + 1] == u'\'') {
          ++q;
        } else {
          return {"an escape string", q};
        }
      }
    }
    return {"an escape string", npos};
  }
  return {};
}

// Whether the reader, in SQL text before at, reads the form that begins at
// at as the database does: the form's first character opens one region
// that lasts to its last character, which closes it (the reader may close
// and reopen it at a doubled closer), or the reader reads the whole form as
// SQL text, where nothing of it opens a region. A form that the database
// reads to the end agrees when the reader's region lasts to the end too.
bool Agrees(CSearchTextReader reader, std::u16string_view sql, size_t at, const CForm& form) {
  const size_t last = form.last == npos ? sql.size() - 1 : form.last;
  size_t q = reader.Read(sql, at);
  const SearchRegion inside = reader.Region();
  while (q <= last) {
    const bool reopened = inside != SearchRegion::kSql && reader.Region() == SearchRegion::kSql &&
                          sql[q] == sql[q - 1];
    if (reader.Region() != inside && !reopened) return false;
    q = reader.Read(sql, q);
  }
  if (form.last == npos) return inside != SearchRegion::kSql && reader.Region() == inside;
  return reader.Region() == SearchRegion::kSql;
}

// What a database may read otherwise in the comment that opens at at (a
// comment mark read in SQL text, reader before it); null when nothing: a
// block comment that holds "/*" ends at its first "*/" for SQLite and at
// its matching one for PostgreSQL; a line comment ends at a line feed for
// SQLite and at a carriage return too for PostgreSQL, which matters where
// anything but blanks follows that return inside the comment.
const char* UnsureComment(CSearchTextReader reader, std::u16string_view sql, size_t at) {
  size_t q = reader.Read(sql, at);
  const SearchRegion comment = reader.Region();
  bool after_return = false;
  while (q < sql.size() && reader.Region() == comment) {
    const char16_t c = sql[q];
    if (comment == SearchRegion::kBlockComment) {
      if (c == u'/' && q + 1 < sql.size() && sql[q + 1] == u'*') {
        return "a block comment with \"/*\" inside it";
      }
    } else if (c == u'\r') {
      after_return = true;
    } else if (after_return && !IsBlank(c)) {
      return "a line comment with a carriage return inside it";
    }
    q = reader.Read(sql, q);
  }
  return nullptr;
}

const char* RegionName(SearchRegion region) {
  switch (region) {
    case SearchRegion::kLiteral:
      return "a literal";
    case SearchRegion::kIdentifier:
      return "a double-quoted identifier";
    case SearchRegion::kCondition:
    case SearchRegion::kConditionQuote:
    case SearchRegion::kConditionSpan:
      return "a part in square brackets";
    default:
      return "a quoted part";
  }
}

// Up to 40 characters of sql from at, to its line's end.
std::string Excerpt(std::u16string_view sql, size_t at) {
  std::u16string_view part = sql.substr(at, 40);
  const size_t line_end = part.find_first_of(u"\r\n");
  if (line_end != npos) part = part.substr(0, line_end);
  return WideToAnsi(part) + (at + part.size() < sql.size() ? "..." : "");
}

// Why the reading of sql may not be joined: it holds an unsure form or
// ends inside a quoted region; what names the SQL. The place is shown by
// its text, as the SQL read may be a rewriting of what a person wrote.
std::optional<std::string> UnjoinableReason(std::u16string_view sql,
                                            const CSqlTextReading& read, std::string_view what) {
  if (read.unsure_at != npos) {
    return std::string(what) + " holds " + read.unsure_form + " (\"" +
           Excerpt(sql, read.unsure_at) +
           "\") that a database may read otherwise than this system reads it, so where a "
           "statement, a literal or a comment ends is not known; nothing was run";
  }
  if (read.EndsQuoted()) {
    return std::string(what) + " ends inside " + RegionName(read.end) + " (\"" +
           Excerpt(sql, read.end_opened_at) + "\"); nothing was run";
  }
  return std::nullopt;
}

}  // namespace

bool CSqlTextReading::EndsQuoted() const {
  return end != SearchRegion::kSql && !IsComment(end);
}

CSqlTextReading ReadSqlText(std::u16string_view sql) {
  CSqlTextReading read;
  CSearchTextReader reader;
  bool after_semicolon = false;
  // Candidates of forms are not looked for inside a form that agreed.
  size_t checked_to = 0;
  for (size_t at = 0; at < sql.size();) {
    const SearchRegion before = reader.Region();
    if (before == SearchRegion::kSql && at >= checked_to && read.unsure_at == npos) {
      const CForm form = FormAt(sql, at);
      const std::u16string_view mark = sql.substr(at, 2);
      if (form.what != nullptr) {
        if (Agrees(reader, sql, at, form)) {
          checked_to = form.last == npos ? sql.size() : form.last + 1;
        } else {
          read.unsure_at = at;
          read.unsure_form = form.what;
        }
      } else if (mark == u"--" || mark == u"/*") {
        read.unsure_form = UnsureComment(reader, sql, at);
        if (read.unsure_form != nullptr) read.unsure_at = at;
      }
    }
    const size_t next = reader.Read(sql, at);
    const SearchRegion after = reader.Region();
    // A comment stands between statements as a blank does.
    if (before == SearchRegion::kSql && !IsComment(after)) {
      const char16_t c = sql[at];
      if (c == u';' && after == SearchRegion::kSql) {
        after_semicolon = true;
      } else if (!IsBlank(c) && after_semicolon && read.second_statement == npos) {
        read.second_statement = at;
      }
    }
    if (before == SearchRegion::kSql && after != SearchRegion::kSql) read.end_opened_at = at;
    at = next;
  }
  read.end = reader.Region();
  if (read.end == SearchRegion::kSql) read.end_opened_at = npos;
  read.comment_end = reader.CommentEnd();
  return read;
}

std::optional<std::string> RefusedSqlStatement(std::u16string_view sql) {
  const CSqlTextReading read = ReadSqlText(sql);
  if (read.second_statement != npos) {
    return "The SQL holds more than one SQL statement (a second one begins at character " +
           std::to_string(read.second_statement + 1) + ": " +
           Excerpt(sql, read.second_statement) +
           "); a database is sent one statement at a time, so nothing was run";
  }
  return UnjoinableReason(sql, read, "The SQL");
}

std::optional<std::string> RefusedJoinedSql(std::u16string_view sql, const CSqlTextReading& read,
                                            std::string_view what) {
  return UnjoinableReason(sql, read, what);
}
