#include "search/GiCmdTree.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/Guard.h"
#include "core/storage/HighStructures.h"
#include "core/STDFUN.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "core/connection/OneStatement.h"
#include "core/connection/SearchText.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "search/GiRepository.h"
#include "search/SearchInternal.h"

namespace {

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiCmdTreeException, CGiCmdTreeUnknownException>(
      method, std::forward<Body>(body));
}

// The score marker and the texts around it in sqlBefore.
constexpr std::u16string_view kScoreWord = u"SCORE";

// The key test: "<key column> in (<keys>)".
constexpr std::u16string_view kKeyIn = u" in ";
// The key list of a result without keys, and the test that stands for the
// condition then: no row passes it, alone, beside OR or under NOT, in the
// SQL of every database the statements go to.
constexpr std::string_view kNoKeyList = "()";
constexpr std::u16string_view kNoKeyTest = u"(1=0)";

struct OperatorEntry {
  std::u16string_view text;
  int32_t op;
};

// Searched in this order; the first entry found anywhere wins, so the order
// is the precedence: OR binds loosest, then FILTER, AND, the negated
// equality and the phrase joint.
constexpr std::array<OperatorEntry, 9> kOperators = {{
    {u" || ", kOpOr},
    {u" OR ", kOpOr},
    {u" FILTER ", kOpFilter},
    {u" && ", kOpAnd},
    {u" AND ", kOpAnd},
    {u"!=", kOpNot},
    {u"=!", kOpNot},
    {u"<>", kOpNot},
    {u" ## ", kOpPhraseJoint},
}};

// The entries of kOperators by the character that tells them apart: the
// second of those that start with a blank, else the first; kOperators.size()
// for none. No two entries share it.
constexpr std::array<uint8_t, 128> kOperatorByKey = [] {
  std::array<uint8_t, 128> table{};
  table.fill(kOperators.size());
  for (size_t entry = 0; entry < kOperators.size(); ++entry) {
    const std::u16string_view text = kOperators[entry].text;
    const char16_t key = text[0] == u' ' ? text[1] : text[0];
    if (key >= table.size() || table[key] != kOperators.size()) throw "ambiguous operator";
    table[key] = static_cast<uint8_t>(entry);
  }
  return table;
}();

bool IsNameChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c >= 0xC0;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t'; }

// text without blank, LF, CR and tab at either end.
std::u16string_view TrimBlanks(std::u16string_view text) {
  size_t first = 0;
  size_t end = text.size();
  while (first < end && IsBlank(text[first])) ++first;
  while (end > first && IsBlank(text[end - 1])) --end;
  return text.substr(first, end - first);
}

// Trims blank, LF, CR and tab from both ends of a text of at most 1999
// characters; a longer one raises the core library's "String too long"
// (the core trim measures the text up to its first NUL).
// Whether c is a character of the 8-bit code page.
bool InCodePage(char16_t c) { return c == u'?' || WideToAnsiChar(c) != '?'; }

// Upper-cases a condition, a findex name or a search word in place, except
// where a character outside the 8-bit code page would become one inside it
// (a dotless i would become I, a long s S): each findex's word pipeline
// cases its words itself, the 8-bit one by its own table, for which such a
// character is none of its letters.
void UpperCondition(std::u16string& text) {
  const std::u16string given = text;
  CStringFuncU::UpperW(text.data());
  for (size_t at = 0; at < text.size() && at < given.size(); ++at) {
    if (!InCodePage(given[at]) && InCodePage(text[at])) text[at] = given[at];
  }
}

std::u16string_view TrimLimited(std::u16string_view text) {
  if (text.size() > CGiCmdTree::kMaxConditionLength) {
    std::u16string checked(text);
    TrimLeftW(checked.data());
  }
  return TrimBlanks(text);
}

std::u16string_view TrimSpaces(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

// Removes one pair of single quotes that encloses the whole text.
std::u16string_view StripQuotes(std::u16string_view text) {
  if (text.size() >= 2 && text.front() == u'\'' && text.back() == u'\'') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Blanks trimmed, one enclosing pair of quotes optional, then quoted again
// into out: A = X Y and A = 'X Y' are the same term.
void NormalizePhraseW(std::u16string_view text, std::u16string& out) {
  const std::u16string_view inner = TrimBlanks(StripQuotes(TrimBlanks(text)));
  out.clear();
  out.reserve(inner.size() + 2);
  out += u'\'';
  out += inner;
  out += u'\'';
}

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

// Whether text begins with the operator or keyword word (upper case), in
// any case: the condition is read as written, so that its words are cut
// before they are upper-cased, as the builder cuts stored text.
bool StartsWithWord(std::u16string_view text, std::u16string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t at = 0; at < word.size(); ++at) {
    if (AsciiUpper(text[at]) != word[at]) return false;
  }
  return true;
}

// Where a condition splits: the operator op at [at, at + length). For a
// negated equality ("!=", "=!", "<>") the right side is the whole text with
// the operator read as "="; for a leading NOT it is the text after it.
struct Split {
  int32_t op = kOpTerm;
  size_t at = 0;
  size_t length = 0;
  bool leading_not = false;
};

// Writes text into masked with every character inside parentheses or a
// quoted phrase masked by 'x', and finds in the same pass the operator that
// splits text outside them (in any case). A quote outside a phrase opens
// one, also where a doubled quote follows it (a word that begins with a
// quote); inside a phrase a doubled quote is text. Every operator starts
// with a blank, "!", "=" or "<", is two characters or more and holds no
// parenthesis or quote (so one that starts outside lies wholly outside),
// and at most one operator starts at a place (the one of its key). The
// first place of an entry is where it is met first; after that only
// entries before it are looked for.
Split HideExpW(std::u16string_view text, std::u16string& masked) {
  masked.assign(text);
  const size_t size = text.size();
  const auto doubled_quote = [&](size_t pos) { return pos + 1 < size && text[pos + 1] == u'\''; };
  constexpr uint64_t kLeads = 1ull << u' ' | 1ull << u'!' | 1ull << u'=' | 1ull << u'<';
  size_t best = kOperators.size();
  size_t best_at = 0;
  int depth = 0;
  for (size_t pos = 0; pos < size; ++pos) {
    const char16_t c = text[pos];
    if (depth > 0) {
      // Inside parentheses all is masked, and only parentheses count.
      masked[pos] = u'x';
      if (c == u'(') {
        ++depth;
      } else if (c == u')') {
        --depth;
      }
    } else if (c == u'(') {
      masked[pos] = u'x';
      depth = 1;
    } else if (c == u')') {
      throw CGiCmdTreeException("Parentheses do not match", "HideExpW", nullptr);
    } else if (c == u'\'') {
      // A phrase is masked up to its closing quote, a doubled quote in it
      // being text.
      masked[pos] = u'x';
      for (++pos;; ++pos) {
        if (pos == size) {
          throw CGiCmdTreeException("Illegal or missing end of phrase character \"'\"",
                                    "HideExpW", nullptr);
        }
        masked[pos] = u'x';
        if (text[pos] != u'\'') continue;
        if (!doubled_quote(pos)) break;
        masked[++pos] = u'x';
      }
    } else if (best > 0 && c < 64 && (kLeads >> c & 1) != 0 && pos + 1 < size) {
      const char16_t key = AsciiUpper(c == u' ' ? text[pos + 1] : c);
      const size_t entry = key < kOperatorByKey.size() ? kOperatorByKey[key] : kOperators.size();
      if (entry < best && StartsWithWord(text.substr(pos), kOperators[entry].text)) {
        best = entry;
        best_at = pos;
      }
    }
  }
  if (depth != 0) throw CGiCmdTreeException("Parentheses do not match", "HideExpW", nullptr);
  Split split;
  if (best < kOperators.size()) {
    split.op = kOperators[best].op;
    split.at = best_at;
    split.length = kOperators[best].text.size();
  }
  return split;
}

// masked: scratch room for the masked text (HideExpW).
Split SplitExpressionW(std::u16string_view text, std::u16string& masked) {
  // "NOT" negates what follows only as a word of its own: NOTE = 'X' is a
  // term named NOTE.
  if (StartsWithWord(text, u"NOT") &&
      (text.size() == 3 || !IsNameChar(text[3]))) {
    Split split;
    split.op = kOpNot;
    split.length = 3;
    split.leading_not = true;
    return split;
  }
  return HideExpW(text, masked);
}

// The phrase word of a node into word: trimmed, one pair of quotes
// removed, a doubled quote read as one, and no blank left at either end.
void PhraseWord(std::u16string_view text, std::u16string& word) {
  const std::u16string_view inner = StripQuotes(TrimSpaces(text));
  word.clear();
  word.reserve(inner.size());
  // Written in runs, each up to the first quote of a doubled one.
  size_t run = 0;
  for (size_t pos = 0; pos + 1 < inner.size(); ++pos) {
    if (inner[pos] == u'\'' && inner[pos + 1] == u'\'') {
      word.append(inner.data() + run, pos + 1 - run);
      run = pos + 2;
      ++pos;
    }
  }
  word.append(inner.data() + run, inner.size() - run);
  const std::u16string_view kept = TrimBlanks(word);
  if (kept.empty()) {
    word.clear();
  } else if (kept.size() != word.size()) {
    const size_t first = static_cast<size_t>(kept.data() - word.data());
    word.erase(first + kept.size());
    word.erase(0, first);
  }
}

bool IsOneOf(char16_t c, std::u16string_view set) {
  return set.find(c) != std::u16string_view::npos;
}

bool IsScoreCharacter(char c) { return (c >= '0' && c <= '9') || c == '-'; }

bool IsKeyListCharacter(char c) {
  return IsScoreCharacter(c) || c == ',' || c == '(' || c == ')';
}

}  // namespace

bool IsPlainSqlIdentifier(std::string_view name) {
  if (name.empty()) return false;
  bool part_start = true;
  for (char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (part_start) return false;
      part_start = true;
      continue;
    }
    if (!letter && !(digit && !part_start)) return false;
    part_start = false;
  }
  return !part_start;
}

std::u16string_view RemoveParenthesesW(std::u16string_view current) {
  while (current.size() >= 2 && current.front() == u'(') {
    int depth = 0;
    for (size_t pos = 0; pos + 1 < current.size(); ++pos) {
      if (current[pos] == u'(') ++depth;
      if (current[pos] == u')') --depth;
      // The first parenthesis closes before the end: it does not enclose all.
      if (depth == 0) return current;
    }
    if (depth <= 0) return current;
    if (current.back() != u')') {
      throw CGiCmdTreeException("Parentheses do not match", "RemoveParenthesesW", nullptr);
    }
    current = TrimSpaces(current.substr(1, current.size() - 2));
  }
  return current;
}

CGiCmdTree::CGiCmdTree(const CGlobalDefs& settings_in, std::shared_ptr<CGlobalRules> rules_in)
    : rules(rules_in ? std::move(rules_in) : std::make_shared<CGlobalRules>(settings_in)),
      fresh_rules_(rules),
      settings(settings_in) {
  // Recycle only fills this room, so that it cannot fail.
  spare_nodes_.reserve(kSpareNodes);
}

CGiCmdTree::~CGiCmdTree() = default;

std::unique_ptr<CGiCmdNode> CGiCmdTree::NewNode() {
  if (spare_nodes_.empty()) return std::make_unique<CGiCmdNode>();
  std::unique_ptr<CGiCmdNode> node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  return node;
}

void CGiCmdTree::Recycle(std::unique_ptr<CGiCmdNode> node) noexcept {
  if (!node) return;
  for (std::unique_ptr<CGiCmdNode>* child : {&node->left, &node->right, &node->operand,
                                             &node->phrase}) {
    if (*child) Recycle(std::move(*child));
  }
  if (spare_nodes_.size() == spare_nodes_.capacity()) return;  // freed
  // As made, with the room of its texts kept.
  node->kind = 0;
  node->op = 0;
  node->word.clear();
  node->indexName.clear();
  node->flags = 0;
  node->number = -1;
  spare_nodes_.push_back(std::move(node));
}

void CGiCmdTree::Reset(std::shared_ptr<CGlobalRules> rules_in) {
  rules = rules_in ? std::move(rules_in) : std::make_shared<CGlobalRules>(settings);
  fresh_rules_ = rules;
  repositories_ = nullptr;
  Recycle(std::move(root));
  treeBuilt = 0;
  wordCount = 0;
  scored = 0;
  score_marker_ = std::u16string::npos;
  sqlBefore.clear();
  sqlAfter.clear();
  after_comment_end_ = {};
  searchText.clear();
}

size_t CGiCmdTree::GetEQW(std::u16string_view masked, int32_t& flags, int32_t& number,
                          size_t& length) {
  const size_t equals = masked.find(u'=');
  if (equals == std::u16string_view::npos) {
    throw CGiCmdTreeException("Missing character \"=\"", "GetEQW", nullptr);
  }
  flags = kTermPlain;
  number = -1;
  size_t pos = equals + 1;
  while (pos < masked.size()) {
    const char16_t c = masked[pos];
    if (c == u'?') {
      flags |= kTermSoundAlike;
      ++pos;
      continue;
    }
    int32_t bit = 0;
    if (c == u'~') bit = kTermSimilarity;
    if (c == u'^') bit = kTermEditDistance;
    if (c == u'|') bit = kTermProximity;
    if (bit == 0) break;
    flags |= bit;
    ++pos;
    int32_t value = -1;
    for (int digit = 0; digit < 5 && pos < masked.size() && masked[pos] >= u'0' &&
                        masked[pos] <= u'9';
         ++digit, ++pos) {
      value = (value < 0 ? 0 : value * 10) + (masked[pos] - u'0');
    }
    number = value;
  }
  length = pos - equals;
  return equals;
}

void CGiCmdTree::ReplacePhraseBlankW(std::u16string_view text, std::u16string_view separators,
                                     std::u16string& out) {
  out.clear();
  if (text == u"''") {
    out.assign(text);
    return;
  }
  // The separators below 256 by table, the rest by search. The table is
  // kept for the next term: the terms of a statement, and of the statements
  // after it, mostly name findexes with the same separators.
  // Compared as bytes: the character-wise compare of UTF-16 text is slow.
  if (separators.size() != table_separators_.size() ||
      std::memcmp(separators.data(), table_separators_.data(),
                  separators.size() * sizeof(char16_t)) != 0) {
    table_separators_.assign(separators);
    low_separator_.fill(false);
    for (char16_t c : separators) {
      if (c < low_separator_.size()) low_separator_[c] = true;
    }
  }
  const std::array<bool, 256>& low_separator = low_separator_;
  // Wildcard characters separate words only when escaped by a backslash.
  // Every character of the set separates, on 8-bit findexes too: the
  // builder cuts text at it before it converts the words to the code page.
  auto is_separator = [&](char16_t c, bool escaped) {
    if (c < low_separator.size() ? !low_separator[c] : !IsOneOf(c, separators)) return false;
    return escaped || !IsOneOf(c, u"?*#");
  };
  out.reserve(text.size());
  bool in_phrase = false;
  bool have_word = false;   // a character of the current word was written
  bool joint_due = false;   // separators stood between it and what follows
  // Characters that stand as they are go out in runs: text from run up to
  // the place where something is left out or put in.
  size_t run = 0;
  const auto write_run = [&](size_t end) { out.append(text.data() + run, end - run); };
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char16_t c = text[pos];
    if (!in_phrase) {
      // A quote opens the phrase, also where a doubled quote follows it: the
      // phrase's first word begins with a quote.
      if (c == u'\'') {
        in_phrase = true;
        have_word = false;
        joint_due = false;
      } else if (c != u' ' && c != u'-' && (c < u'0' || c > u'9')) {
        throw CGiCmdTreeException("Illegal character outside phrase", "ReplacePhraseBlankW",
                                  nullptr);
      }
      continue;
    }
    const bool doubled = c == u'\'' && pos + 1 < text.size() && text[pos + 1] == u'\'';
    if (c == u'\'' && !doubled) {
      in_phrase = false;
      continue;
    }
    const bool escaped_separator =
        c == u'\\' && pos + 1 < text.size() && is_separator(text[pos + 1], true);
    const bool separator = escaped_separator || is_separator(c, false);
    if (separator || joint_due) {
      write_run(pos);
      if (separator) {
        // A doubled quote is one quote, a separator where the quote is one.
        if (escaped_separator || doubled) ++pos;
        run = pos + 1;
        joint_due = joint_due || have_word;
        continue;
      }
      out += u"' ## '";
      run = pos;
      joint_due = false;
    }
    have_word = true;
    if (doubled) ++pos;
  }
  write_run(text.size());
}

int CGiCmdTree::SplitSqlW(std::u16string_view statement) {
  return Guard("SplitSqlW", [&] {
    constexpr size_t npos = std::u16string_view::npos;
    // The brackets as the statement cutter reads them: in SQL text, outside
    // literals, identifiers and comments, the condition up to its "]"
    // outside its quoted texts and #...# spans.
    const CSearchTextReader read = ReadSearchText(statement);
    const auto [score_open, score_close] = read.ScoreMark();
    const auto [open, close] = read.Condition();
    const bool score = score_open != npos;
    // A search whose condition, a literal or a quoted name stays open at
    // its end is refused: where its condition or its SQL ends is unknown. A
    // text without a condition is a condition of its own, unless it is SQL.
    const bool sql = IsSearchStatement(statement);
    if (score || open != npos || sql) {
      const std::u16string open_region = read.OpenRegionMessage(statement);
      if (!open_region.empty()) {
        const CGiCmdTreeException cause("%s", "SplitSqlW", nullptr, open_region);
        throw CGiCmdTreeException(kErrSyntax, "SplitSqlW", &cause);
      }
    }
    if (sql && !score && open == npos) {
      throw CGiCmdTreeException(
          "The search has no condition: no \"[\" in its SQL text (outside its literals, quoted "
          "names and comments) opens one",
          "SplitSqlW", nullptr);
    }
    // The first bracketed part (the score mark or the condition); without
    // one the whole statement is the condition.
    const size_t first_open = score ? score_open : open;
    const size_t first_close = score ? score_close : close;
    std::u16string_view before;
    std::u16string_view condition = statement;
    std::u16string_view after;
    if (first_open != npos) {
      before = statement.substr(0, first_open);
      condition = statement.substr(first_open + 1,
                                   first_close == npos ? npos : first_close - first_open - 1);
      if (first_close != npos) after = statement.substr(first_close + 1);
    }
    if (condition.empty()) throw CGiCmdTreeException(kErrSyntax, "SplitSqlW", nullptr);
    // The condition upper-cased (up to a NUL, as the core's upper-casing
    // reads it) stays in searchText until RebuildSql. The tree is read from
    // the condition as written: a term's words are cut at its findex's
    // separators before they are upper-cased, as the builder cuts text.
    condition = TrimLimited(condition);
    searchText.assign(condition);
    UpperCondition(searchText);
    // "[SCORE]" stands for the score column; the condition follows in the
    // next pair of brackets. Everything up to it belongs to sqlBefore.
    std::u16string_view between;
    if (score) {
      if (open == npos) throw CGiCmdTreeException(kErrSyntax, "SplitSqlW", nullptr);
      between = statement.substr(score_close + 1, open - score_close - 1);
      condition = statement.substr(open + 1, close == npos ? npos : close - open - 1);
      searchText.assign(condition);
      UpperCondition(searchText);
      after = close == npos ? std::u16string_view() : statement.substr(close + 1);
      if (searchText.empty()) throw CGiCmdTreeException(kErrSyntax, "SplitSqlW", nullptr);
    }
    sqlBefore.assign(before);
    score_marker_ = std::u16string::npos;
    if (score) {
      score_marker_ = sqlBefore.size();
      sqlBefore += kScoreWord;
      sqlBefore += between;
    }
    sqlAfter.assign(after);
    // A comment that the statement ends inside ends with its part of the
    // SQL, before anything that is joined after it.
    after_comment_end_ = close == npos ? std::u16string_view() : read.CommentEnd();
    scored = score ? 1 : 0;
    StartBuildTreeW(condition);
    return 0;
  });
}

int CGiCmdTree::CheckJoinedSql() {
  return Guard("CheckJoinedSql", [&] {
    // The SQL as the database gets it, a key test in place of the
    // condition.
    std::u16string sent = sqlBefore;
    sent += u" 0 ";
    sent += sqlAfter;
    const CSqlTextReading read = ReadSqlText(sent);
    if (const std::optional<std::string> refused =
            RefusedJoinedSql(sent, read, "The search's SQL outside its condition")) {
      throw CGiCmdTreeException("%S", "CheckJoinedSql", nullptr, *refused);
    }
    after_comment_end_ = read.comment_end;
    return 0;
  });
}

int CGiCmdTree::StartBuildTreeW(std::u16string_view condition) {
  return Guard("StartBuildTreeW", [&] {
    if (settings.TraceFlag1 != 0) {
      WriteTrace(settings.TraceFlag1, "ZOZED.GiCmdTree.StartBuildTreeW",
                 "Executing search query: %s", WideToAnsi(condition));
    }
    Recycle(std::move(root));
    treeBuilt = 0;
    wordCount = 0;
    findexFailed_ = false;
    try {
      auto built = NewNode();
      BuildTreeW(*built, condition, 0);
      RewriteNot(*built);
      root = std::move(built);
    } catch (const CException& caught) {
      wordCount = 0;
      // A term's findex that cannot be opened (it does not exist, is locked
      // or damaged, its lock server or lock file cannot be reached) is no
      // fault of the syntax: it is reported as what it is.
      if (findexFailed_) throw;
      throw CGiCmdTreeException(kErrSyntax, "StartBuildTreeW", &caught);
    }
    treeBuilt = 1;
    return 0;
  });
}

void CGiCmdTree::BuildTreeW(CGiCmdNode& node, std::u16string_view text, int phraseMode) {
  text = RemoveParenthesesW(TrimSpaces(text));
  const Split split = SplitExpressionW(text, mask_);
  switch (split.op) {
    case kOpNot: {
      node.kind = kNodeNot;
      node.op = kOpNot;
      node.operand = NewNode();
      if (split.leading_not) {
        BuildTreeW(*node.operand, text.substr(split.length), phraseMode);
        return;
      }
      // The negated equality read as "=".
      std::u16string equality(text);
      equality.replace(split.at, split.length, u"=");
      BuildTreeW(*node.operand, equality, phraseMode);
      return;
    }
    case kOpTerm:
      break;
    default:
      node.kind = kNodeOperator;
      node.op = split.op;
      node.left = NewNode();
      BuildTreeW(*node.left, text.substr(0, split.at), phraseMode);
      node.right = NewNode();
      BuildTreeW(*node.right, text.substr(split.at + split.length), phraseMode);
      return;
  }
  if (phraseMode != 0) {
    node.kind = kNodePhraseWord;
    PhraseWord(text, node.word);
    UpperCondition(node.word);
    if (node.word.size() > kMaxNodeText) {
      throw CGiCmdTreeException("Search word longer than 199 characters: %s", "BuildTreeW",
                                nullptr, node.word);
    }
    ++wordCount;
    return;
  }
  node.kind = kNodeTerm;
  // The term's phrase is read from term_, or from phrase_ once its blanks
  // became joints; a phrase holds no term, so no deeper call reuses them
  // while it is read.
  ParseTermW(text, node);
  // A name that is no plain name is the statement's fault; what fails
  // after it, opening the findex, is not.
  CSTDFUN::CheckPlainName(WideToAnsi(node.indexName), "findex", "OpenRepository");
  std::optional<CGiRepository> own;
  int32_t type = 0;
  const CGiRepository* opened = nullptr;
  try {
    if (repositories_ == nullptr) own.emplace(settings).OpenRepository(node.indexName);
    opened = repositories_ != nullptr ? &repositories_->Open(node.indexName) : &*own;
    opened->GetFindexType(type);
  } catch (const CException&) {
    findexFailed_ = true;
    throw;
  }
  const CGiRepository& repository = *opened;
  std::u16string_view phrase = term_;
  if (type == 2 || type == 4) {
    ReplacePhraseBlankW(term_, repository.Separators(), phrase_);
    phrase = phrase_;
  }
  node.phrase = NewNode();
  BuildTreeW(*node.phrase, phrase, 1);
}

namespace {

// Refuses, naming what is wrong and what a term is, a term whose name is
// missing or starts with an operator, whose word is missing, or whose "="
// is doubled. text: the whole term; words: what follows "=" and its
// modifiers.
void CheckTermW(std::u16string_view text, std::u16string_view name, std::u16string_view words) {
  // The term as a message shows it: trimmed and upper-cased, as the
  // condition is shown.
  const auto shown = [text] {
    std::u16string term(TrimSpaces(text));
    UpperCondition(term);
    return term;
  };
  // An operator where a term should start: "A = x AND AND B = y" leaves
  // "AND B" before the "=".
  const size_t blank = name.find(u' ');
  if (blank != std::u16string_view::npos) {
    const std::u16string_view first = name.substr(0, blank);
    if (first == u"AND" || first == u"OR" || first == u"NOT" || first == u"FILTER") {
      throw CGiCmdTreeException(
          "The operator %s stands where a term is expected in \"%s\": a condition is terms "
          "(FINDEX = word, FINDEX = 'phrase') joined by AND, OR, FILTER, AND NOT or FILTER NOT",
          "ParseTermW", nullptr, first, shown());
    }
  }
  if (name.empty()) {
    throw CGiCmdTreeException(
        "The term \"%s\" has no findex name: a term is FINDEX = word or FINDEX = 'phrase'",
        "ParseTermW", nullptr, shown());
  }
  const std::u16string_view searched = TrimSpaces(words);
  if (searched.empty()) {
    throw CGiCmdTreeException(
        "The term \"%s\" has no word after \"=\": a term is FINDEX = word or "
        "FINDEX = 'phrase'",
        "ParseTermW", nullptr, shown());
  }
  if (searched.front() == u'=') {
    throw CGiCmdTreeException(
        "The term \"%s\" has a second \"=\": after \"=\" come the modifiers ?, ~n, ^n or "
        "|n, if any, and then the word or the 'phrase' (a phrase may hold \"=\")",
        "ParseTermW", nullptr, shown());
  }
}

}  // namespace

void CGiCmdTree::ParseTermW(std::u16string_view text, CGiCmdNode& term) {
  // mask_ holds text masked: the split found no operator in it.
  size_t length = 0;
  const size_t equals = GetEQW(mask_, term.flags, term.number, length);
  term.indexName.assign(TrimLimited(text.substr(0, equals)));
  UpperCondition(term.indexName);
  if (term.indexName.size() > kMaxNodeText) {
    throw CGiCmdTreeException("Findex name longer than 199 characters: %s", "ParseTermW",
                              nullptr, term.indexName);
  }
  std::u16string_view words = text.substr(equals + length);
  CheckTermW(text, term.indexName, words);
  if (rules->StopWordsLoaded() != 0) {
    RemoveStopWords(words, stopped_);
    words = stopped_;
  }
  NormalizePhraseW(words, term_);
}

void CGiCmdTree::RemoveStopWords(std::u16string_view source, std::u16string& out) {
  // The whole text: a word beyond the room of a node is refused by the
  // phrase words, as without stop words, never cut off here.
  out.clear();
  bool in_phrase = false;
  size_t pos = 0;
  while (pos < source.size()) {
    // A word runs up to a blank or a quote that opens or closes a phrase; a
    // doubled quote inside a phrase is one quote of the word.
    size_t end = pos;
    while (end < source.size() && source[end] != u' ') {
      if (source[end] == u'\'') {
        if (!in_phrase || end + 1 == source.size() || source[end + 1] != u'\'') break;
        ++end;
      }
      ++end;
    }
    const std::u16string_view word = source.substr(pos, end - pos);
    const bool has_end = end < source.size();
    // The rules read the word upper-cased, its quotes single, as a
    // terminated text.
    word_.clear();
    for (size_t at = 0; at < word.size(); ++at) {
      word_ += word[at];
      if (word[at] == u'\'') ++at;
    }
    UpperCondition(word_);
    if (!word.empty() && rules->IsStopWordW(word_.c_str()) != 0) {
      // The blank goes with the stop word; a quote stays.
      if (has_end && source[end] == u'\'') out += u'\'';
    } else {
      out += word;
      if (has_end) out += source[end];
    }
    if (has_end && source[end] == u'\'') in_phrase = !in_phrase;
    pos = end + 1;
  }
}

void CGiCmdTree::RewriteNot(CGiCmdNode& node) {
  if (node.kind == kNodeNot) {
    // NOT X becomes <first name> = '*' FILTER NOT X: every key of the findex
    // that X does not find.
    auto all = NewNode();
    all->kind = kNodeTerm;
    all->indexName = FindFirstIndexW(*node.operand);
    all->flags = kTermPlain;
    all->number = -1;
    all->phrase = NewNode();
    all->phrase->kind = kNodePhraseWord;
    all->phrase->word = u"*";
    node.kind = kNodeOperator;
    node.op = kOpFilterNot;
    node.left = std::move(all);
    node.right = std::move(node.operand);
    RewriteNot(*node.right);
    return;
  }
  if (node.kind != kNodeOperator) return;
  RewriteNot(*node.left);
  if (node.right->kind == kNodeNot && (node.op == kOpAnd || node.op == kOpFilter)) {
    node.op = node.op == kOpAnd ? kOpAndNot : kOpFilterNot;
    std::unique_ptr<CGiCmdNode> operand = std::move(node.right->operand);
    node.right = std::move(operand);
  }
  // Nested negations inside the operand are rewritten the same way, so the
  // evaluation never meets a node of kind 3.
  RewriteNot(*node.right);
}

std::u16string CGiCmdTree::FindFirstIndexW(const CGiCmdNode& node) {
  switch (node.kind) {
    case kNodeTerm:
      return node.indexName;
    case kNodeNot:
      return FindFirstIndexW(*node.operand);
    case kNodeOperator:
      return FindFirstIndexW(*node.left);
    default:
      throw CGiCmdTreeException::Wrap("FindFirstIndexW", nullptr);
  }
}

int CGiCmdTree::TreeToString(std::u16string& out) const {
  return Guard("TreeToString", [&] {
    if (treeBuilt == 0 || !root) {
      throw CGiCmdTreeException("Could not print statement. Statement has not been parsed",
                                "TreeToString", nullptr);
    }
    std::u16string text;
    NodeToString(*root, text);
    out.assign(RemoveParenthesesW(text));
    return 0;
  });
}

void CGiCmdTree::NodeToString(const CGiCmdNode& node, std::u16string& out) {
  switch (node.kind) {
    case kNodePhraseWord:
      out += node.word;
      return;
    case kNodeTerm:
      out += u'\'';
      NodeToString(*node.phrase, out);
      out += u'\'';
      return;
    case kNodeNot:
      out += u" NOT ";
      NodeToString(*node.operand, out);
      return;
    default:
      break;
  }
  const bool grouped = node.op == kOpAnd || node.op == kOpOr;
  if (grouped) out += u'(';
  NodeToString(*node.left, out);
  switch (node.op) {
    case kOpAnd:
      out += u" AND ";
      break;
    case kOpOr:
      out += u" OR ";
      break;
    case kOpFilter:
      out += u" FILTER ";
      break;
    case kOpPhraseJoint:
      out += u" ";
      break;
    default:
      out += u" OPERATOR ";
      break;
  }
  NodeToString(*node.right, out);
  if (grouped) out += u')';
}

namespace {

// The key column name, which must be a plain SQL name.
std::string_view CheckedKeyName(std::string_view key_name) {
  if (!IsPlainSqlIdentifier(key_name)) {
    throw CGiCmdTreeException("The key column name \"%S\" is not a plain SQL name",
                              "RebuildSql", nullptr, std::string(key_name));
  }
  return key_name;
}

}  // namespace

int CGiCmdTree::RebuildSql(std::string_view keys, int16_t scored_form,
                           std::string_view key_name) {
  return Guard("RebuildSql", [&] {
    std::u16string sql;
    if (scored_form == 0) {
      sql = RebuildPart(key_name, keys, nullptr);
    } else {
      const std::vector<std::string> tokens = SplitScoredKeys(keys);
      for (size_t index = 0; index < tokens.size(); index += 2) {
        if (tokens[index].empty()) break;
        const std::string& list = index + 1 < tokens.size() ? tokens[index + 1] : std::string();
        if (index > 0) sql += u" UNION ALL ";
        sql += RebuildPart(key_name, list, &tokens[index]);
      }
    }
    searchText = std::move(sql);
    return 0;
  });
}

std::u16string CGiCmdTree::KeyListHead(size_t list_chars, std::string_view key_name) const {
  bool scored_part = false;
  return PartHead(key_name, nullptr, list_chars, scored_part);
}

std::u16string CGiCmdTree::PartHead(std::string_view key_name, const std::string* score,
                                    size_t list_chars, bool& scored_part) const {
  key_name = CheckedKeyName(key_name);
  std::u16string sql =
      HeadBeforeCondition(score, key_name.size() + kKeyIn.size() + list_chars, scored_part);
  // A plain SQL name is ASCII: each character stands for itself in UTF-16.
  sql.append(key_name.begin(), key_name.end());
  sql += kKeyIn;
  return sql;
}

std::u16string CGiCmdTree::HeadBeforeCondition(const std::string* score, size_t condition_chars,
                                                bool& scored_part) const {
  // sqlBefore up to the score marker, what stands for the marker, the rest
  // of sqlBefore: the marker word is replaced by the score, or removed
  // with its comma.
  std::u16string_view before = sqlBefore;
  std::u16string_view before_rest;
  std::string_view marker_text;
  scored_part = false;
  if (score_marker_ != std::u16string::npos &&
      before.compare(score_marker_, kScoreWord.size(), kScoreWord) == 0) {
    const size_t end = score_marker_ + kScoreWord.size();
    if (score != nullptr) {
      before_rest = before.substr(end);
      before = before.substr(0, score_marker_);
      marker_text = *score;
      scored_part = true;
    } else if (const size_t comma = before.find_first_not_of(u" \t\r\n", end);
               comma != std::u16string_view::npos && before[comma] == u',') {
      // The marker with the comma after it, blanks between them or not.
      before_rest = before.substr(comma + 1);
      before = before.substr(0, score_marker_);
    } else {
      // The comma before the marker, blanks between them or not.
      size_t first = score_marker_;
      while (first > 0 && IsBlank(before[first - 1])) --first;
      if (first > 0 && before[first - 1] == u',') {
        before_rest = before.substr(end);
        before = before.substr(0, first - 1);
      }
    }
  }
  constexpr std::u16string_view kAsScore = u" as score";
  std::u16string sql;
  sql.reserve(before.size() + marker_text.size() + kAsScore.size() + before_rest.size() +
              condition_chars + 1 + sqlAfter.size() + after_comment_end_.size());
  sql += before;
  if (scored_part) {
    // Score characters are ASCII: each stands for itself in UTF-16.
    sql.append(marker_text.begin(), marker_text.end());
    sql += kAsScore;
  }
  sql += before_rest;
  return sql;
}

std::u16string CGiCmdTree::RebuildPart(std::string_view key_name, std::string_view key_list,
                                       const std::string* score) const {
  bool scored_part = false;
  std::u16string sql;
  if (key_list == kNoKeyList) {
    // The statement keeps its meaning without keys: COUNT counts none,
    // "OR other" and "NOT" leave the rows to the database.
    sql = HeadBeforeCondition(score, kNoKeyTest.size(), scored_part);
    sql += kNoKeyTest;
  } else {
    sql = PartHead(key_name, score, key_list.size(), scored_part);
    // Key list characters are ASCII: each stands for itself in UTF-16. They
    // are checked as they are copied, in one pass over a long list.
    const size_t list_at = sql.size();
    sql.resize(list_at + key_list.size());
    char16_t* out = sql.data() + list_at;
    for (char c : key_list) {
      if (!IsKeyListCharacter(c)) {
        throw CGiCmdTreeException("Malformed key list \"%S\"", "RebuildSql", nullptr,
                                  std::string(key_list));
      }
      *out++ = static_cast<char16_t>(c);
    }
  }
  // The score that stands for the marker is checked after the key list.
  if (scored_part) {
    for (char c : *score) {
      if (!IsScoreCharacter(c)) {
        throw CGiCmdTreeException("Malformed score \"%S\"", "RebuildSql", nullptr, *score);
      }
    }
  }
  sql += u' ';
  sql += sqlAfter;
  sql += after_comment_end_;
  return sql;
}
