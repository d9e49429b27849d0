#include "core/connection/ShownLine.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
// "=" join. (A tab or another control character is a blank in the reading
// of the line where each is one, TwoWayReading.) One pass: linear in the
// statement's length.
std::vector<std::pair<size_t, size_t>> StatementWords(std::u16string_view statement) {
  const auto blank = [](char16_t c) { return c == u' '; };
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
void StatementWordSpans(std::u16string_view text, size_t begin, size_t end, Spans& spans) {
  const std::u16string_view statement = text.substr(begin, end - begin);
  const auto words = StatementWords(statement);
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
// text, read as TranslateW reads it. A piece of a connection string cut at
// its ";" is read as the connection string it belongs to.
void StatementSpans(std::u16string_view text, size_t begin, size_t end, Spans& spans) {
  const std::u16string_view statement = text.substr(begin, end - begin);
  if (StartsWithPair(statement)) {
    for (const auto& [from, to] : ConnectionStringPasswordSpans(statement)) {
      spans.emplace_back(begin + from, begin + to);
    }
    return;
  }
  StatementWordSpans(text, begin, end, spans);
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

// Appends to spans what one reading of text takes for passwords: the
// pairs that name a password, the statements as the cutter cuts them, and
// every other reading of its statements: one may begin at the start of
// each line and after each ";" (a quote, a bracket, a brace or a comment
// that stands open before it, in a statement that is wrong or a text that
// is no statement, is read as closed there), and end at its end as the
// cutter reads it from there or at the next ";" whatever stands open.
void ReadingSpans(std::u16string_view text, Spans& spans) {
  const Spans pairs = PasswordPairSpans(text);
  spans.insert(spans.end(), pairs.begin(), pairs.end());
  for (const CStatementPiece& piece : CutStatementPieces(text)) {
    if (piece.unclosed) {
      UnclosedStatementSpans(text, piece.begin, piece.end, spans);
    } else {
      StatementSpans(text, piece.begin, piece.end, spans);
    }
  }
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
}

// Whether a statement of the language begins at of text, blanks before it
// aside: its first word is one that the statement reader
// (builder/SaCmd.h, TranslateW) or the search server begins a statement
// with, or an opening parenthesis or a SQL comment stands first.
bool StatementBegins(std::u16string_view text, size_t at) {
  static constexpr std::u16string_view kFirstWords[] = {
      u"CONNECT", u"CREATE", u"DELETE", u"DROP", u"SELECT", u"SET", u"UPDATE", u"WITH"};
  while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
  const std::u16string_view rest = text.substr(at);
  if (rest.starts_with(u"(") || rest.starts_with(u"/*") || rest.starts_with(u"--")) return true;
  size_t end = 0;
  while (end < rest.size() && ((rest[end] >= u'A' && rest[end] <= u'Z') ||
                               (rest[end] >= u'a' && rest[end] <= u'z'))) {
    ++end;
  }
  const std::u16string word = WideUpper(rest.substr(0, end));
  for (const std::u16string_view first : kFirstWords) {
    if (word == first) return true;
  }
  return false;
}

// Whether the character at of text is one that a reading may take for a
// blank and another for a line's end: a control character that CONNECT
// refuses in a user name or a password (C0 and DEL: a tab, a vertical tab,
// a form feed, \x1f and the rest), a line feed and the carriage return
// before one aside (they end a line in every reading); and a lone carriage
// return, unless a statement begins after it (a list whose lines end in a
// lone carriage return is read as it was written: no statement of it is
// taken for the password of the one before).
bool TwoWayCharacter(std::u16string_view text, size_t at) {
  const char16_t c = text[at];
  if (c == u'\n') return false;
  if (c == u'\r') {
    return at + 1 < text.size() && text[at + 1] != u'\n' && text[at + 1] != u'\r' &&
           !StatementBegins(text, at + 1);
  }
  return c < 0x20 || c == 0x7F;
}

}  // namespace

Spans ShownLineSpans(std::u16string_view text) {
  Spans spans;
  ReadingSpans(text, spans);
  // The same text read with every such character as a blank (CONNECT's
  // words typed with a tab or a vertical tab between them, a line cut by a
  // lone carriage return that another program takes for no line end) and
  // as a line's end: each reading keeps every character where it stands.
  std::u16string as_blank(text);
  std::u16string as_break(text);
  bool any = false;
  for (size_t at = 0; at < text.size(); ++at) {
    if (!TwoWayCharacter(text, at)) continue;
    as_blank[at] = u' ';
    as_break[at] = u'\n';
    any = true;
  }
  if (any) {
    ReadingSpans(as_blank, spans);
    ReadingSpans(as_break, spans);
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

namespace {

// What one CRunPasswords holds: its passwords, and those, without what
// encloses them, with the runs of two or more letters and digits in them,
// upper-cased; and the thread that made it (its statement's session).
struct HeldPasswords {
  std::vector<std::u16string> passwords;
  std::vector<std::u16string> needles;
  std::thread::id thread;
};

// Whose passwords a line masks: those of the calling thread's runs (a line
// that its session's client or person reads: an error record, a message),
// or those of every run of the process (a trace line, which no client
// reads, written by whatever thread runs a statement's work).
enum class RunScope { kThisThread, kEveryThread };

bool InScope(const HeldPasswords& held, RunScope scope) {
  return scope == RunScope::kEveryThread || held.thread == std::this_thread::get_id();
}

// Every CRunPasswords alive, by its place. Never destroyed: a holder may
// end after the statics of the process.
struct RunPasswordTable {
  std::mutex lock;
  std::map<const CRunPasswords*, HeldPasswords> held;
  // held's size, read without the lock on every shown line.
  std::atomic<size_t> count{0};
};

RunPasswordTable& RunPasswordsHeld() {
  static RunPasswordTable* const table = new RunPasswordTable;
  return *table;
}

bool IsPasswordLetter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
         c >= 0x80;
}

void Hold(const CRunPasswords* holder, std::u16string_view text, const Spans& spans, size_t begin,
          size_t end) {
  HeldPasswords held;
  held.thread = std::this_thread::get_id();
  for (const auto& [from, to] : spans) {
    if (to <= begin || from >= end) continue;
    const std::u16string password = WideUpper(text.substr(from, to - from));
    held.passwords.push_back(password);
    held.needles.push_back(password);
    // Without the quotes or brackets around it, as a reader that takes them
    // off shows it.
    size_t core_begin = 0;
    size_t core_end = password.size();
    while (core_begin < core_end && !IsPasswordLetter(password[core_begin])) ++core_begin;
    while (core_end > core_begin && !IsPasswordLetter(password[core_end - 1])) --core_end;
    if (core_end - core_begin < password.size() && core_end - core_begin >= 2) {
      held.needles.push_back(password.substr(core_begin, core_end - core_begin));
    }
    for (size_t at = 0; at < password.size();) {
      size_t run_end = at;
      while (run_end < password.size() && IsPasswordLetter(password[run_end])) ++run_end;
      if (run_end - at >= 2 && run_end - at < password.size()) {
        held.needles.push_back(password.substr(at, run_end - at));
      }
      at = run_end + 1;
    }
  }
  if (held.passwords.empty()) return;
  RunPasswordTable& table = RunPasswordsHeld();
  const std::lock_guard hold(table.lock);
  table.held.emplace(holder, std::move(held));
  table.count.store(table.held.size(), std::memory_order_relaxed);
}

// text with every password of a statement now running in scope masked
// (see ShownLine): every stretch of text that occurrences of the needles of
// the holders cover without a gap, letters of either case alike, and that no
// letter or digit adjoins (a needle inside a longer word, such as "PW" in
// "PWD", is no password there), becomes one kPasswordMask.
std::u16string MaskRunPasswords(std::u16string_view text, RunScope scope) {
  RunPasswordTable& table = RunPasswordsHeld();
  if (table.count.load(std::memory_order_relaxed) == 0 || text.empty()) {
    return std::u16string(text);
  }
  const std::u16string upper = WideUpper(text);
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  {
    const std::lock_guard hold(table.lock);
    for (const auto& [holder, held] : table.held) {
      if (!InScope(held, scope)) continue;
      for (const std::u16string& needle : held.needles) {
        for (size_t at = upper.find(needle); at != std::u16string::npos;
             at = upper.find(needle, at + 1)) {
          std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                    covered.begin() + static_cast<std::ptrdiff_t>(at + needle.size()), true);
          any = true;
        }
      }
    }
  }
  if (!any) return std::u16string(text);
  std::u16string out;
  for (size_t at = 0; at < text.size();) {
    if (!covered[at]) {
      out += text[at++];
      continue;
    }
    size_t end = at;
    while (end < text.size() && covered[end]) ++end;
    const bool inside_a_word = (at > 0 && IsPasswordLetter(text[at - 1]) &&
                                IsPasswordLetter(text[at])) ||
                               (end < text.size() && IsPasswordLetter(text[end]) &&
                                IsPasswordLetter(text[end - 1]));
    if (inside_a_word) {
      out.append(text.substr(at, end - at));
    } else {
      out += AnsiToWide(kPasswordMask);
    }
    at = end;
  }
  return out;
}

// Whether text, blanks around it aside, is not empty and stands inside a
// password that a CRunPasswords of any thread holds (for a trace).
bool InsideRunPassword(std::u16string_view text) {
  RunPasswordTable& table = RunPasswordsHeld();
  if (table.count.load(std::memory_order_relaxed) == 0) return false;
  const size_t first = text.find_first_not_of(u" \t");
  if (first == std::u16string_view::npos) return false;
  const size_t last = text.find_last_not_of(u" \t");
  const std::u16string piece = WideUpper(text.substr(first, last + 1 - first));
  const std::lock_guard hold(table.lock);
  for (const auto& [holder, held] : table.held) {
    for (const std::u16string& password : held.passwords) {
      if (password.find(piece) != std::u16string::npos) return true;
    }
  }
  return false;
}

}  // namespace

CRunPasswords::CRunPasswords(std::u16string_view text) {
  Hold(this, text, ShownLineSpans(text), 0, text.size());
}

CRunPasswords::CRunPasswords(std::u16string_view text, const Spans& spans, size_t begin,
                             size_t end) {
  Hold(this, text, spans, begin, end);
}

CRunPasswords::~CRunPasswords() {
  RunPasswordTable& table = RunPasswordsHeld();
  const std::lock_guard hold(table.lock);
  table.held.erase(this);
  table.count.store(table.held.size(), std::memory_order_relaxed);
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

namespace {

std::u16string Shown(std::u16string_view text, RunScope scope) {
  return MaskRunPasswords(MaskedRange(text, ShownLineSpans(text), 0, text.size()), scope);
}

}  // namespace

std::u16string ShownLine(std::u16string_view text) { return Shown(text, RunScope::kThisThread); }

std::string ShownLine(std::string_view text) {
  return WideToAnsi(ShownLine(std::u16string_view(AnsiToWide(text))));
}

std::string ShownTraceLine(std::string_view text) {
  return WideToAnsi(Shown(AnsiToWide(text), RunScope::kEveryThread));
}

std::u16string ShownTraceValue(std::u16string_view text) {
  if (InsideRunPassword(text)) return AnsiToWide(kPasswordMask);
  return Shown(text, RunScope::kEveryThread);
}

std::string ShownTraceValue(std::string_view text) {
  return WideToAnsi(ShownTraceValue(std::u16string_view(AnsiToWide(text))));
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

