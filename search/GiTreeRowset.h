// The "GiTreeRowset" unit: the result set of one search session: the
// command list, the stored result rows and the page that paging selects,
// with the key string of a page and the SQL of a page.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/storage/FreeItem.h"
#include "errors/Exception.h"
#include "search/GiCmdContainer.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiTreeRowset);

class CGiFIndex;
class CGiFIndexCache;
class CGiRepository;
class CGiRules;
class CGiTreeOrder;
class CGlobalDefs;
class CGlobalRules;
struct CSplit;
struct CGiCmdNode;

// CGiTreeRowset holds the rows of one result (BS): row 0 is the count row,
// whose id is the number of rows including itself; rows 1 to nTotal carry
// per key its id, then its score (c0), its word position (c1), its order
// values (c3) and, once the set holds several commands, the number of the
// command that found it (c2), last. The evaluation stores its rows with
// SetResult; paging selects rows nStart to nStart + nNum - 1; GetSortString
// writes the keys of that page as "(12,40,7)" or, ordered by score, as
// "96;(12,40);80;(7);", and GetPageSql turns the key strings of all
// commands into the caller's SQL.
//
// It owns the command list and the rows and borrows the settings, the
// session's findex readers (CGiFIndexCache; without them it keeps its own
// for its life) and the session's resolved term names (CGiTermRepositories,
// likewise), which must outlive it. One thread at a time. Public methods raise
// CGiTreeRowsetException (the general error of module "GiTreeRowset" around
// any other CException) or CGiTreeRowsetUnknownException.
class CGiTreeRowset {
 public:
  explicit CGiTreeRowset(const CGlobalDefs& settings, CGiFIndexCache* findexes = nullptr,
                         CGiTermRepositories* terms = nullptr);
  ~CGiTreeRowset();
  CGiTreeRowset(const CGiTreeRowset&) = delete;
  CGiTreeRowset& operator=(const CGiTreeRowset&) = delete;

  // Back to the state of a result set just made (no commands, rows, page,
  // order or rules); the command list keeps its cleared commands for the
  // next statement.
  void Clear() noexcept;
  // Takes the rows of a result; nTotal is the count row's id less one,
  // bounded by the rows present. A null array stores an empty result.
  int SetResult(std::unique_ptr<CItems> rows);
  // The rows, every one in its sorted place.
  const CItems* GetResult();
  // The page: from row start (a start below 1 starts at row 1) for count
  // rows, cut at the last row; a start beyond the last row gives an empty
  // page (of rows and of groups) and keeps nStart.
  int SetLimits(int32_t start, int32_t count);
  // Whether the last SetLimits asked for a page that starts beyond the
  // last row.
  bool PagePastEnd() const { return page_past_end_; }
  // The key string of the page for command (0 = the last command).
  int GetSortString(std::string& out, int32_t command);
  // The SQL of the page: one rebuilt statement per command with keys on
  // the page, joined by " UNION ALL ", then the ORDER BY clause when the
  // ordering asked for it. A command that found no key of its own gives
  // its statement as it runs alone, its condition a test that no row
  // passes, to the page that starts at row 1 only. Empty when no command
  // gives a statement (a page past the last row).
  int GetPageSql(std::u16string& out);
  // After ordering: the larger of the score of row 1 and 200 for every
  // phrase word of command 1; 0 without scores or rows.
  int UpdateMaxScore();

  // Evaluation (GiTreeRowsetSearch.cpp). Evaluates command (1-based, 0 the
  // last) and stores its rows: as the first result, as a further command
  // (addNewResultSet non-zero: rows tagged with the command number) or
  // united with the last command (a key already there keeps one row with
  // the scores added). Error 10 when the rows' layout differs from the
  // stored rows'. A failure keeps the former rows.
  int StartRowset(int32_t command, int32_t addNewResultSet);
  // The rows of one search word in every findex of repository and in each
  // findex's companions "<name>_ADD_<n>", minus the findexes' deleted keys;
  // an empty search leaves a count row of id 0.
  int GenerateOneResultset(std::u16string_view word, const CGiRepository& repository,
                           std::unique_ptr<CItems>& result, int32_t flags, int32_t number);
  // Merges right into left by operator (1 AND, 2 OR, 4 FILTER, 6 phrase,
  // 7 proximity, 8 AND NOT, 9 FILTER NOT) with the scores of the term's
  // modifiers; error 10 for different layouts, 57 for a phrase or
  // proximity without positions, naming findex (the term of the left side:
  // sides of one layout both lack them). A word count of 0 counts as 1.
  static int MergeTwoResultset(std::unique_ptr<CItems>& left, std::unique_ptr<CItems>& right,
                               int32_t op, int32_t flags, int32_t number, int32_t words,
                               std::string_view findex);
  // Folds the rows of each key into its last row, scored 200 / words +
  // occurrences + highest score.
  static int ReduceItems(CItems& rows, int32_t hasScore, int32_t words);

  int32_t GetTotal() const { return nTotal; }
  int32_t GetNum() const { return nNum; }
  int32_t GetStart() const { return nStart; }
  int32_t GetMaxScore() const { return nMaxScore; }
  CGiCmdContainer& Commands() { return *oCmdContainer; }
  // The ordering, groups and group cursor of this result set
  // (GiTreeOrder.h), made on first use.
  CGiTreeOrder& Ordering();

 private:
  friend class CGiTreeOrder;

  // The search forms of a phrase word: none when the word pipeline empties
  // the word (it takes no phrase slot); an empty list when it can match
  // nothing.
  using WordForms = std::optional<std::vector<std::u16string>>;

  // Evaluates a term, or an operator over terms.
  void EvaluateNode(const CGiCmdNode& node, std::unique_ptr<CItems>& result);
  // The rows of a term as its words found them, not yet reduced to one row
  // per id; returns the number of its kept words.
  int32_t EvaluateTerm(const CGiCmdNode& node, std::unique_ptr<CItems>& result);
  // One row per id for a term's rows with positions (ReduceItems).
  static void ReduceTerm(CItems& rows, int32_t term_words);
  // Evaluates the phrase of a term (its words joined by phrase operators)
  // with the forms of its words in order, from forms[next] on. A phrase
  // whose words were all emptied leaves result null.
  void EvaluatePhrase(const CGiCmdNode& node, const CGiRepository& repository, int32_t flags,
                      int32_t number, const std::vector<WordForms>& forms, size_t& next,
                      std::unique_ptr<CItems>& result, int32_t words);
  // Appends the search forms of the words of a phrase, in order.
  void CollectForms(const CGiCmdNode& node, const CGiRepository& repository, int32_t flags,
                    std::vector<WordForms>& forms);
  // The word as the findex stores it: cut, cased, stop words dropped,
  // translated, sound-alike variants with flag 2 on 8-bit text, stemmed. On
  // 8-bit text a character outside the code page is looked for as the "?"
  // that the builder stored for it (a literal, never a wildcard), and the
  // word is cased by the code page's table alone.
  // The forms of a word are kept for later searches of the session while
  // its word rules stay the same object (sound-alike forms, whose rules
  // each search reads, are not).
  WordForms SearchForms(std::u16string_view word, const CGiRepository& repository,
                        int32_t flags);
  // SearchForms without what is kept.
  WordForms CutForms(std::u16string_view word, int32_t type, bool stemming, bool sound);
  std::unique_ptr<CItems> SearchNext(const CGiRepository& repository, std::u16string_view word,
                                     int32_t flags, int32_t number);
  // single_run_start: where the run read begins for a single lookup, else -1.
  bool GetItems(CGiFIndex& findex, const CSplit& split, bool split_made, const CSortEntry& start,
                const CSortEntry& stop, std::u16string_view word, CItems& items, int32_t flags,
                int32_t number, int16_t single, bool append, int32_t& single_run_start);
  void AddResultset(const CItems& rows, CItems& output);
  // Appends rows, tagged with the last command, to the tagged rows held
  // (BS), and brings the totals and the keys per command up to date: in
  // time of the new rows, whatever the rows held. Error 10 when the rows'
  // width does not fit; a refused block leaves the rows held as they were.
  void AppendResultset(const CItems& rows);
  // The number of rows on the page.
  size_t PageRows() const;
  // Counts the keys of each command of tagged rows (command_keys_).
  void CountCommandKeys();
  // The keys that command found: every row when the rows carry no tag.
  int32_t CommandKeys(int32_t command) const;
  // Appends the key string of the page for command to out (std::string
  // or std::u16string); rows_seen is the row where the writing stopped,
  // keys_written the number of keys written. BS must be set.
  template <class String>
  void AppendPageKeys(String& out, int32_t command, bool scored_form, int32_t& rows_seen,
                      int32_t& keys_written);
  void UnionResultset(const CItems& rows, CItems& output);

  std::unique_ptr<CGiFIndexCache> own_findexes_;
  CGiFIndexCache* findexes_;
  std::unique_ptr<CGiRules> oSoundRules;
  std::shared_ptr<CGlobalRules> oLangRules;
  // The forms that SearchForms keeps: found under the word rules forms_rules_
  // (held, so that no other rules take their place), by 8-bit or UTF-16
  // findex and stemming, then by word; forms_kept_ counts them.
  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view word) const noexcept {
      return std::hash<std::u16string_view>{}(word);
    }
  };
  using FormsByWord = std::unordered_map<std::u16string, WordForms, WordHash, std::equal_to<>>;
  std::shared_ptr<CGlobalRules> forms_rules_;
  std::array<FormsByWord, 4> kept_forms_;
  size_t forms_kept_ = 0;
  int32_t nCommands = 0;
  int32_t bHasResult = 0;
  std::unique_ptr<CGiCmdContainer> oCmdContainer;
  const CGlobalDefs& oSettings;
  std::unique_ptr<CItems> BS;
  int32_t nNum = 0;
  int32_t nTotal = 0;
  int32_t nStart = 1;
  int32_t nMaxScore = 0;
  bool page_past_end_ = false;
  // Whether the last SetLimits asked for the page that starts at row 1.
  bool first_page_ = true;
  // Per command (from 1) the keys it found, while the rows carry tags.
  std::vector<int32_t> command_keys_;
  std::unique_ptr<CGiTreeOrder> ordering_;
};
