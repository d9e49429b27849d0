// The one reader of a search statement's text: where its SQL text, its
// SQL literals, its double-quoted identifiers, its condition in square
// brackets and its SQL comments begin and end. The statement cutter reads
// a search with it (core/connection/StatementList.h), and so does the
// shown-line sink through the cutter; the search server cuts a search into
// the SQL before its condition, the condition and the SQL after it with it
// (search/GiCmdTree.h, SplitSqlW), and ends the SQL that it joins after a
// search's own with it. So the cutter and the search server never
// disagree on where a condition, a literal or a comment begins and ends.
// No allocation, no failure; one reader per text and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

// The regions of a search's text. A region opens only where its mark
// stands in SQL text, and in the condition only its own quoted texts and
// "#...#" spans open.
enum class SearchRegion : uint8_t {
  // SQL text: every character outside the regions below. A "#" is a
  // character of it.
  kSql,
  // A SQL literal: from "'" to the next "'" (a doubled quote closes it and
  // opens the next at once, so it stays inside).
  kLiteral,
  // A double-quoted identifier: from '"' to the next '"' (a doubled double
  // quote likewise).
  kIdentifier,
  // The condition, from its "[" to its "]", read as the search server reads
  // it: outside its quoted texts and spans, "]" ends it; "/*", "--", '"'
  // and "[" are characters of its words.
  kCondition,
  // A quoted text of the condition, from "'" to the next "'".
  kConditionQuote,
  // A span of the condition, from "#" to the next "#".
  kConditionSpan,
  // A SQL line comment: from "--" to the next line feed.
  kLineComment,
  // A SQL block comment: from "/*" to the next "*/" (comments do not nest).
  kBlockComment,
};

// Reads a search's text in order, from its first character on. The
// bracketed parts are read as the search server reads them: the first "["
// in SQL text opens the condition; when that part holds the word SCORE
// alone (any case, blanks, tabs, carriage returns and line feeds around
// it), it is the score mark, and the next "[" in SQL text opens the
// condition. After the condition's "]" the rest is SQL text, brackets
// included. Positions are those of the text given to Read, which must be
// the same text (the same positions) at every call.
class CSearchTextReader {
 public:
  static constexpr size_t npos = std::u16string_view::npos;

  // Reads the character at at (at < text.size()) in the region the text
  // before it left, and returns where the next read begins: past both
  // characters of a comment's mark ("--", "/*", "*/"), else at + 1.
  size_t Read(std::u16string_view text, size_t at);

  SearchRegion Region() const { return region_; }

  // Whether a ";" read now would stand in SQL text or in a comment, where
  // the statement cutter ends a statement at it; inside a literal, an
  // identifier or the condition it is a character.
  bool SemicolonEndsHere() const {
    return region_ == SearchRegion::kSql || region_ == SearchRegion::kLineComment ||
           region_ == SearchRegion::kBlockComment;
  }

  // What ends the comment that the text read so far ends inside, so that
  // text joined after it stands outside it: a line feed after a line
  // comment, "*/" after a block comment; empty otherwise.
  std::u16string_view CommentEnd() const;

  // [open, close) of the condition's brackets: the position of its "[" and
  // of its "]"; close is npos while it is not closed, and both are npos
  // when no condition has opened.
  std::pair<size_t, size_t> Condition() const { return {condition_open_, condition_close_}; }
  // The same for the score mark "[SCORE]" before the condition; npos when
  // the first bracketed part was no score mark (or has not closed yet).
  std::pair<size_t, size_t> ScoreMark() const { return {score_open_, score_close_}; }

 private:
  SearchRegion region_ = SearchRegion::kSql;
  // Whether a "[" in SQL text still opens the condition.
  bool condition_due_ = true;
  size_t condition_open_ = npos;
  size_t condition_close_ = npos;
  size_t score_open_ = npos;
  size_t score_close_ = npos;
};

// A reader that has read the whole of text.
CSearchTextReader ReadSearchText(std::u16string_view text);
