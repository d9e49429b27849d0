// The "GiCmdTree" unit: one search statement cut into the SQL before its
// bracketed search condition, the condition and the SQL after it, the
// condition parsed into a tree of terms, phrase words and operators, and the
// rebuilt SQL of one page of keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiCmdTree);

class CGiTermRepositories;
class CGlobalDefs;
class CGlobalRules;

// Node kinds of the condition tree.
inline constexpr int32_t kNodePhraseWord = 1;
inline constexpr int32_t kNodeTerm = 2;
inline constexpr int32_t kNodeNot = 3;
inline constexpr int32_t kNodeOperator = 4;

// Operator codes. kOpTerm is only the splitter's answer "no operator here";
// kOpProximity is set by the evaluation, never by the parser.
inline constexpr int32_t kOpAnd = 1;
inline constexpr int32_t kOpOr = 2;
inline constexpr int32_t kOpNot = 3;
inline constexpr int32_t kOpFilter = 4;
inline constexpr int32_t kOpTerm = 5;
inline constexpr int32_t kOpPhraseJoint = 6;
inline constexpr int32_t kOpProximity = 7;
inline constexpr int32_t kOpAndNot = 8;
inline constexpr int32_t kOpFilterNot = 9;

// Modifier bits of a term.
inline constexpr int32_t kTermPlain = 1;
inline constexpr int32_t kTermSoundAlike = 2;   // '?'
inline constexpr int32_t kTermSimilarity = 4;   // '~'
inline constexpr int32_t kTermEditDistance = 8; // '^'
inline constexpr int32_t kTermProximity = 16;   // '|'

// The room of a node for an index name or a phrase word, in characters.
inline constexpr size_t kMaxNodeText = 199;

// One node of a condition tree. It owns its children: a negation its
// operand, an operator its two sides, a term its phrase subtree. Only the
// fields of its kind carry meaning. After a finished build no node of kind 3
// is left: every negation has been rewritten into operator 8 or 9.
struct CGiCmdNode {
  int32_t kind = 0;
  // Kinds 3 and 4.
  int32_t op = 0;
  std::unique_ptr<CGiCmdNode> left;
  std::unique_ptr<CGiCmdNode> right;
  std::unique_ptr<CGiCmdNode> operand;
  // Kind 1: the word, upper case, without quotes.
  std::u16string word;
  // Kind 2: the findex or repository name, its modifier bits, the modifier
  // number (-1 for none) and the root of its phrase (kinds 1 and 4/op 6).
  std::u16string indexName;
  int32_t flags = 0;
  int32_t number = -1;
  std::unique_ptr<CGiCmdNode> phrase;
};

// CGiCmdTree is one parsed search statement. SplitSqlW cuts the statement at
// its bracketed condition (an optional leading "[SCORE]" asks for the score
// column) where the statement cutter finds it, by the one reader of a
// search's text (core/connection/SearchText.h), StartBuildTreeW parses the condition into the tree under root,
// resolving every term's name through a CGiRepository for its separators and
// key type, and RebuildSql writes the statement back as SQL for a list of
// keys. It owns its tree and its word rules (which the evaluation of its
// statement may share, TakeFreshRules) and borrows the settings, which must
// outlive it. One thread at a time.
//
// Every public method rethrows CGiCmdTreeException, wraps any other
// CException with its method name and turns anything else into
// CGiCmdTreeUnknownException. Any failure while a tree is built becomes
// catalogue error 52 (kErrSyntax) with the failure as its cause, and leaves
// no tree. RebuildSql refuses a key column name that is not a plain SQL
// identifier.
class CGiCmdTree {
 public:
  // The longest condition text that SplitSqlW trims.
  static constexpr size_t kMaxConditionLength = 1999;

  // The tree uses rules as its word rules; without them it reads its own.
  explicit CGiCmdTree(const CGlobalDefs& settings, std::shared_ptr<CGlobalRules> rules = nullptr);
  ~CGiCmdTree();
  CGiCmdTree(const CGiCmdTree&) = delete;
  CGiCmdTree& operator=(const CGiCmdTree&) = delete;

  // Back to the state of a tree just made with rules: no statement, no
  // tree, no repositories. Its working room is kept.
  void Reset(std::shared_ptr<CGlobalRules> rules);

  // The word rules taken when the tree was made, once: the evaluation of
  // the statement parsed right after uses them instead of taking them again.
  // Null after the first call.
  std::shared_ptr<CGlobalRules> TakeFreshRules() { return std::move(fresh_rules_); }
  // Terms are resolved through repositories (which must outlive this tree)
  // instead of afresh for each term.
  void UseRepositories(CGiTermRepositories* repositories) { repositories_ = repositories; }
  int SplitSqlW(std::u16string_view statement);
  // Reads the SQL that the statement just split sends (the SQL before and
  // after its condition, a key test between them) as a database reads it,
  // before sets and an ORDER BY are joined after it: refuses it when it
  // ends inside a literal or an identifier, or holds a quoting form that a
  // database may read otherwise (core/connection/OneStatement.h); else
  // takes what ends the comment that it ends inside.
  int CheckJoinedSql();
  // Frees the old tree, parses condition, rewrites its negations. The
  // condition is read as written: operators in any case, names and phrase
  // words upper-cased in the tree, words cut before they are upper-cased.
  int StartBuildTreeW(std::u16string_view condition);
  // The condition as " AND " / " OR " / " FILTER " text of its phrases.
  int TreeToString(std::u16string& out) const;
  // Writes the SQL of keys (plain "(1,2)" or scored "200;(1,2);100;(3);")
  // into searchText; key_name names the key column.
  int RebuildSql(std::string_view keys, int16_t scored, std::string_view key_name);
  // RebuildSql for a plain key list ("(1,2)") that write_list appends to
  // the text it gets, at most most_chars characters. The list is taken as
  // it is written, unchecked.
  template <class WriteList>
  void RebuildSqlWith(size_t most_chars, std::string_view key_name, WriteList&& write_list) {
    searchText = KeyListHead(most_chars, key_name);
    write_list(searchText);
    searchText += u' ';
    searchText += sqlAfter;
    searchText += after_comment_end_;
  }

  // The position of the first "=" of a masked term and its modifiers;
  // length counts "=", the modifier characters and their digits.
  static size_t GetEQW(std::u16string_view masked, int32_t& flags, int32_t& number,
                       size_t& length);

  const CGiCmdNode* Root() const { return treeBuilt ? root.get() : nullptr; }
  // The name of the first term (the leftmost) under node.
  static std::u16string FindFirstIndexW(const CGiCmdNode& node);

  std::u16string sqlBefore;
  std::u16string sqlAfter;
  int32_t treeBuilt = 0;
  std::u16string searchText;
  int32_t scored = 0;
  int32_t wordCount = 0;

 private:
  // text must stay unchanged until the call returns.
  void BuildTreeW(CGiCmdNode& node, std::u16string_view text, int phraseMode);
  // Reads the name and modifiers of term and leaves its phrase text in
  // term_.
  void ParseTermW(std::u16string_view text, CGiCmdNode& term);
  // Writes words without their stop words into out. A word runs up to a
  // blank or a quote that opens or closes a phrase.
  void RemoveStopWords(std::u16string_view words, std::u16string& out);
  // Writes text into out with the separators inside its quoted phrases
  // turned into joints ("'" " ## " "'"), leaving no empty phrase word; out
  // must not share text's characters. A quote outside a phrase opens one,
  // also before a doubled quote (a word's first character); inside, a
  // doubled quote is one quote of a word. text is cut as written, before
  // it is upper-cased, as the builder cuts stored text: at every character
  // of separators, whatever the findex's kind.
  void ReplacePhraseBlankW(std::u16string_view text, std::u16string_view separators,
                           std::u16string& out);
  void RewriteNot(CGiCmdNode& node);
  std::unique_ptr<CGiCmdNode> NewNode();
  // Keeps node and its children as spare nodes (as many as there is room
  // for; the rest are freed).
  void Recycle(std::unique_ptr<CGiCmdNode> node) noexcept;
  static void NodeToString(const CGiCmdNode& node, std::u16string& out);
  // sqlBefore with the score marker replaced (score given) or removed,
  // the key test and sqlAfter. The empty list "()" gives a test that no
  // row passes instead of the key test.
  std::u16string RebuildPart(std::string_view key_name, std::string_view key_list,
                             const std::string* score) const;
  // sqlBefore with the score marker replaced (score given) or removed, with
  // room reserved for condition_chars characters and the rest; scored
  // tells whether score stands for the marker.
  std::u16string HeadBeforeCondition(const std::string* score, size_t condition_chars,
                                     bool& scored) const;
  // The same up to its key list ("... WHERE id in "), with room reserved
  // for list_chars characters of the list; refuses a key column name that
  // is not a plain SQL name.
  std::u16string PartHead(std::string_view key_name, const std::string* score,
                          size_t list_chars, bool& scored) const;
  // The plain part up to its key list, with room reserved for list_chars
  // characters and the rest (RebuildSqlWith).
  std::u16string KeyListHead(size_t list_chars, std::string_view key_name) const;

  std::shared_ptr<CGlobalRules> rules;
  // The rules as read by the constructor, until the evaluation takes them.
  std::shared_ptr<CGlobalRules> fresh_rules_;
  const CGlobalDefs& settings;
  CGiTermRepositories* repositories_ = nullptr;
  // The tree build under way failed while it opened a term's findex.
  bool findexFailed_ = false;
  std::unique_ptr<CGiCmdNode> root;
  // Nodes of former trees, cleared (their texts' room kept), which NewNode
  // hands out before it makes one; at most kSpareNodes.
  static constexpr size_t kSpareNodes = 32;
  std::vector<std::unique_ptr<CGiCmdNode>> spare_nodes_;
  // Where SplitSqlW put the word SCORE into sqlBefore; npos when the
  // statement has no score marker. Only this word is replaced or removed
  // by RebuildSql, never "SCORE" inside another name.
  size_t score_marker_ = std::u16string::npos;
  // What ends the SQL comment that sqlAfter ends inside (a line feed, or
  // "*/" for a block comment left open), written after sqlAfter in every
  // SQL rebuilt from it, so that the next set of a UNION ALL or an ORDER BY
  // joined after it stands outside the comment; empty when sqlAfter ends
  // outside any comment. SplitSqlW takes it from the statement's reading,
  // CheckJoinedSql from the reading of the SQL sent.
  std::u16string_view after_comment_end_;
  // Working room of a parse, kept for the next one: a masked text, a term's
  // phrase before and after its blanks became joints, the phrase without
  // stop words, one stop-word candidate.
  std::u16string mask_;
  std::u16string term_;
  std::u16string phrase_;
  std::u16string stopped_;
  std::u16string word_;
  // The separators that low_separator_ was made for (ReplacePhraseBlankW);
  // low_separator_[c]: whether c, below 256, is one of them.
  std::u16string table_separators_;
  std::array<bool, 256> low_separator_{};
};

// The part of text inside the parentheses that enclose the whole text,
// removed pair by pair.
std::u16string_view RemoveParenthesesW(std::u16string_view text);

// True for a name that may stand in generated SQL as it is: letters,
// digits and "_", not starting with a digit, optionally qualified by ".".
bool IsPlainSqlIdentifier(std::string_view name);
