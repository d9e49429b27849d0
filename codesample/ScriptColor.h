// Script colouring: turns the script of a sample page into the rows of an
// HTML table, one row per source line, with keywords bold and coloured,
// comments in the comment colour, and each line's indentation rebuilt from
// the words that open and close blocks. Words, colours and the comment
// character come from a syntax file (SyntaxFile.h):
//   "Syntax"/"SingleComment"          the comment character
//   "Colors"/"SingleComment"          colour of comments
//   "Colors"/"Keywords_1" .. "_3"     colours of the three keyword classes
//   "Keywords 1" .. "Keywords 3"      keywords, as entry names
//   "Tab in", "Tab out"               indentation words, as entry names
// Lines end at CR LF; "_" directly before CR LF continues a statement in
// the same row. Tokens are cut at blank, ".", "(", ")" and the double
// quote (TextSplit.h).
//
// All text of the script, comments included, passes through EscapeHtml, so
// a sample can never add markup of its own; only the syntax file's colours
// are written as they stand. Pure functions of their arguments. A section or entry that the syntax file lacks throws
// CSyntaxFileError and ends the colouring.
#pragma once

#include <string>
#include <string_view>

class CSyntaxFile;

// "<tr>", then for each line its cell "<td nowrap><font size=-1>...</td>"
// followed by "</tr><tr>" and CR LF, then "</tr>".
std::u16string ColorizeCode(const CSyntaxFile& syntax, std::u16string_view Text);
// A keyword of the three classes as the syntax file spells it, bold in its
// class's colour; any other token escaped.
std::u16string ColorizeKeyword(const CSyntaxFile& syntax, std::u16string_view Token);
// 1 when Token is listed in "Tab in" (TabIn) or "Tab out" (!TabIn), else 0.
int IndentChange(const CSyntaxFile& syntax, std::u16string_view Token, bool TabIn);
// Four non-breaking spaces per level; nothing for a level of 0 or less.
std::u16string IndentText(int Level);
// "_<br>", the indentation and three more spaces for the continuation mark
// "___"; any other Html unchanged.
std::u16string FormatContinuation(std::u16string_view Html, int Level);
// Blank, double quote, "&", "<" and ">" as entities; characters below 32
// and from 128 up as "&#" and their Unicode code point in decimal.
std::u16string EscapeHtml(std::u16string_view Text);
