/*
 * Colours script text as HTML table rows. ColorizeCode first marks line continuations, then cuts
 * the text into lines at CR LF and each line into tokens. Each token passes through
 * ColorizeKeyword or EscapeHtml and then FormatContinuation. IndentChange adjusts an indentation
 * level that carries over from line to line. The syntax file is only read, and its sections are
 * looked up by name for every token.
 */
#include "codesample/ScriptColor.h"

#include "codesample/CodeSampleInternal.h"
#include "codesample/SyntaxFile.h"
#include "codesample/TextSplit.h"

namespace {

constexpr std::u16string_view kLineSeparator = u"\r\n";
constexpr std::u16string_view kTokenSeparators = u" .()\"";
constexpr std::u16string_view kContinuation = u"_\r\n";
constexpr std::u16string_view kContinuationMark = u"___";
constexpr std::u16string_view kNbsp = u"&nbsp;";

std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Replaces every "_" directly followed by CR LF, with that CR LF, by the
// continuation token between blanks.
std::u16string MarkContinuations(std::u16string_view text) {
  std::u16string marked;
  marked.reserve(text.size());
  size_t start = 0;
  while (true) {
    // At npos the substr takes the rest of the text; "a _\r\nb" becomes "a  ___ b", so the whole
    // statement stays on one line.
    const size_t at = text.find(kContinuation, start);
    marked.append(text.substr(start, at - start));
    if (at == std::u16string_view::npos) break;
    marked.append(u" ___ ");
    start = at + kContinuation.size();
  }
  return marked;
}

// Where the token after `pos` starts once `separator` has been passed: a
// blank separator stands for the whole run of blanks it was cut from.
size_t SkipSeparator(std::u16string_view line, size_t pos, std::u16string_view separator) {
  // For example, in "x   = 1" the blank after "x" moves pos from 1 past all three blanks to 4,
  // where "=" starts.
  if (separator == u" ") {
    while (pos < line.size() && line[pos] == u' ') ++pos;
    return pos;
  }
  return pos + separator.size();
}

}  // namespace

std::u16string EscapeHtml(std::u16string_view Text) {
  std::u16string html;
  html.reserve(Text.size());
  for (size_t pos = 0; pos < Text.size(); ++pos) {
    const char16_t c = Text[pos];
    switch (c) {
      case u' ': html += u"&nbsp;"; continue;
      case u'"': html += u"&quot;"; continue;
      case u'&': html += u"&amp;"; continue;
      case u'<': html += u"&lt;"; continue;
      case u'>': html += u"&gt;"; continue;
      default: break;
    }
    // Printable ASCII is copied as it is.
    if (c >= 32 && c < 128) {
      html += c;
      continue;
    }
    char32_t code = c;
    // A high surrogate followed by a low one is combined, so D83D DE00 becomes 0x1F600 and is
    // written "&#128512;".
    const bool pair = c >= 0xD800 && c < 0xDC00 && pos + 1 < Text.size() &&
                      Text[pos + 1] >= 0xDC00 && Text[pos + 1] < 0xE000;
    if (pair) {
      code = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (Text[pos + 1] - 0xDC00);
      ++pos;
    }
    html += u"&#" + Ascii(std::to_string(static_cast<uint32_t>(code))) + u";";
  }
  return html;
}

std::u16string IndentText(int Level) {
  std::u16string html;
  for (int level = 0; level < Level; ++level) html += u"&nbsp;&nbsp;&nbsp;&nbsp;";
  return html;
}

std::u16string FormatContinuation(std::u16string_view Html, int Level) {
  if (Html != kContinuationMark) return std::u16string(Html);
  return u"_<br>" + IndentText(Level) + u"&nbsp;&nbsp;&nbsp;";
}

int IndentChange(const CSyntaxFile& syntax, std::u16string_view Token, bool TabIn) {
  const CSyntaxSection& section = syntax.Sections().Item(TabIn ? u"Tab in" : u"Tab out");
  for (const CSyntaxEntry& entry : section.Entries()) {
    // The result is 1 at most, even when the token is listed twice.
    if (SameNameAnyCase(entry.Name(), Token)) return 1;
  }
  return 0;
}

std::u16string ColorizeKeyword(const CSyntaxFile& syntax, std::u16string_view Token) {
  // Classes are searched from 1 to 3 and the first match wins, so a word listed in two classes
  // takes the lower class's colour.
  for (char16_t keyword_class = u'1'; keyword_class <= u'3'; ++keyword_class) {
    const CSyntaxSection& section =
        syntax.Sections().Item(std::u16string(u"Keywords ") + keyword_class);
    for (const CSyntaxEntry& entry : section.Entries()) {
      if (!SameNameAnyCase(entry.Name(), Token)) continue;
      const std::u16string& colour = syntax.Value(u"Colors", std::u16string(u"Keywords_") + keyword_class);
      // The syntax file's spelling is written, so the token "IF" with the entry "If" prints "If".
      // The open font tag is closed and then reopened, so the rest of the cell keeps its size.
      return u"</font><font size=-1 color=\"" + colour + u"\"><b>" +
             EscapeHtml(entry.Name()) + u"</b></font><font size=-1>";
    }
  }
  return EscapeHtml(Token);
}

std::u16string ColorizeCode(const CSyntaxFile& syntax, std::u16string_view Text) {
  const std::u16string& comment_character = syntax.Value(u"Syntax", u"SingleComment");
  cSplit lines;
  lines.SplitString(MarkContinuations(Text), kLineSeparator);
  // The level carries across lines: with "If" in "Tab in", the lines after "If x Then" go one
  // level in. A level below 0 prints no indent.
  int level = 0;
  std::u16string html = u"<tr>";
  for (const cSplitItem& line_item : lines) {
    const std::u16string_view line = line_item.mstrItem;
    bool in_string = false;
    html += u"<td nowrap><font size=-1>";
    cSplit tokens;
    tokens.SplitString(line, kTokenSeparators);
    bool first = true;
    std::u16string_view previous_separator;
    // Where the current token starts in the line.
    size_t pos = SkipSeparator(line, 0, u" ");
    for (const cSplitItem& token : tokens) {
      // A double quote before a token toggles the string flag, so tokens inside quotes are escaped
      // without a keyword lookup and are not taken for comments.
      if (previous_separator == u"\"") in_string = !in_string;
      if (!in_string && !comment_character.empty() &&
          token.mstrItem.starts_with(comment_character.front())) {
        // Separators are blank, ".", "(", ")" or the double quote: safe as
        // they stand.
        html += previous_separator;
        // The rest of the line is copied from pos with its own spacing; in "x = 1 ' note" the
        // comment text is "' note".
        html += u"<font size=-1 color=\"" + syntax.Value(u"Colors", u"SingleComment") + u"\">" +
                EscapeHtml(line.substr(pos)) + u"</font>";
        break;
      }
      if (first) {
        // A "Tab out" word lowers the level before its own line is indented, and a "Tab in" word
        // raises it only for the lines after, so an "End" line sits with its "If".
        level -= IndentChange(syntax, token.mstrItem, false);
        html += IndentText(level);
        level += IndentChange(syntax, token.mstrItem, true);
        first = false;
      } else {
        html += previous_separator;
      }
      html += FormatContinuation(
          in_string ? EscapeHtml(token.mstrItem) : ColorizeKeyword(syntax, token.mstrItem), level);
      previous_separator = token.mstrSeparator;
      // pos moves past the token and its separator, so it always points at the start of the next
      // token.
      pos = SkipSeparator(line, pos + token.mstrItem.size(), previous_separator);
    }
    // Each line closes its row and opens the next, so the closing "</tr>" leaves an empty row
    // after the last line.
    html += u"</td></tr><tr>\r\n";
  }
  html += u"</tr>";
  return html;
}
