#include "core/connection/OneStatement.h"

#include "core/connection/ConnectionRules.h"
#include "platform/CodePage.h"

namespace {

constexpr size_t npos = CSqlTextReading::npos;

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

bool IsComment(SearchRegion region) {
  return region == SearchRegion::kLineComment || region == SearchRegion::kBlockComment;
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
    case SearchRegion::kEscapeLiteral:
      return "an escape string";
    case SearchRegion::kDollarQuote:
      return "a dollar quote";
    case SearchRegion::kBacktickName:
      return "a name in backticks";
    case SearchRegion::kBracketName:
      return "a name in square brackets";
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

namespace {

// Reads sql with reader; comments_unsure: the database may read a comment
// otherwise than reader (UnsureComment).
CSqlTextReading ReadWith(CSearchTextReader reader, std::u16string_view sql, bool comments_unsure) {
  CSqlTextReading read;
  bool after_semicolon = false;
  for (size_t at = 0; at < sql.size();) {
    const SearchRegion before = reader.Region();
    const std::u16string_view mark = sql.substr(at, 2);
    if (comments_unsure && before == SearchRegion::kSql && read.unsure_at == npos &&
        (mark == u"--" || mark == u"/*")) {
      read.unsure_form = UnsureComment(reader, sql, at);
      if (read.unsure_form != nullptr) read.unsure_at = at;
    }
    const size_t next = reader.Read(sql, at);
    const SearchRegion after = reader.Region();
    // A reader of a search reads the first "[" in SQL text (after a score
    // mark, the next one) as a search's condition, where SQLite reads a
    // name in square brackets up to the first "]": the two readings part
    // where a quoted text or a "#...#" span of the condition opens before
    // that "]". A reader of a database's SQL opens no condition.
    if (before == SearchRegion::kCondition && after != SearchRegion::kCondition &&
        after != SearchRegion::kSql && read.unsure_at == npos) {
      read.unsure_at = reader.Condition().first;
      read.unsure_form = "a name in square brackets";
    }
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

// Why sql, as the database of dialect (kPostgres or kSqlite) reads it, may
// not be sent; what names the SQL so read. PostgreSQL nests block comments
// and ends a line comment at a carriage return too, as the reader does not.
std::optional<std::string> RefusedAs(std::u16string_view sql, SearchDialect dialect,
                                     const std::string& what) {
  const CSqlTextReading read = ReadWith(CSearchTextReader::DatabaseSql(dialect), sql,
                                        dialect == SearchDialect::kPostgres);
  if (read.second_statement != npos) {
    return what + " holds more than one SQL statement (a second one begins at character " +
           std::to_string(read.second_statement + 1) + ": " +
           Excerpt(sql, read.second_statement) +
           "); a database is sent one statement at a time, so nothing was run";
  }
  return UnjoinableReason(sql, read, what);
}

}  // namespace

CSqlTextReading ReadSqlText(std::u16string_view sql) {
  return ReadWith(CSearchTextReader(), sql, true);
}

SearchDialect ConnectionDialect(const CheckedConnection& checked) {
  if (checked.postgres_driver) return SearchDialect::kPostgres;
  if (checked.sqlite_driver) return SearchDialect::kSqlite;
  return SearchDialect::kEvery;
}

std::optional<std::string> RefusedSqlStatement(std::u16string_view sql, SearchDialect dialect) {
  if (dialect != SearchDialect::kEvery) {
    return RefusedAs(sql, dialect,
                     dialect == SearchDialect::kPostgres ? "The SQL as PostgreSQL reads it"
                                                         : "The SQL as SQLite reads it");
  }
  // A database of a kind not known may read either way.
  constexpr char kUnknown[] = " (the database is of a kind this system does not know)";
  if (auto refused = RefusedAs(sql, SearchDialect::kPostgres,
                               std::string("The SQL as PostgreSQL reads it") + kUnknown)) {
    return refused;
  }
  return RefusedAs(sql, SearchDialect::kSqlite,
                   std::string("The SQL as SQLite reads it") + kUnknown);
}

std::optional<std::string> RefusedJoinedSql(std::u16string_view sql, const CSqlTextReading& read,
                                            std::string_view what) {
  return UnjoinableReason(sql, read, what);
}
