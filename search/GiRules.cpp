/*
 * Loads a group's sound rules into an ordered list of entries and expands a word into sound-alike
 * variants. LoadRules parses the tokens from ReadRuleTokens into entries, adding a reversed entry
 * for each two-way rule; a missing or truncated file leaves no entries and isLoaded at 0.
 * ApplySound2 builds the blank-separated list in the variants member through the recursive
 * DoSound2, which places each entry with FindAt, then moves that list into the word.
 */
#include "search/GiRules.h"

#include <optional>

#include "core/text/GlobalRules.h"
#include "core/Guard.h"

namespace {

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiRulesException, CGiRulesUnknownException>(method,
                                                                  std::forward<Body>(body));
}

// Checked only when DoSound2 is entered, so the list can end past this length by the texts
// appended in the last call.
constexpr size_t kMaxVariantText = 4000;

}  // namespace

CGiRules::CGiRules(const CGlobalDefs& settings) : settings(settings) {}

int CGiRules::LoadRules(const std::string& fileName) {
  return Guard("LoadRules", [&] {
    entries_.clear();
    isLoaded = 0;
    const std::optional<std::vector<std::u16string>> read = ReadRuleTokens(settings, fileName);
    if (!read) return 1;
    const std::vector<std::u16string>& tokens = *read;
    // Carried across rules: tokens "A = B C D" give A->B, B->A, C->D, D->C.
    bool both_ways = false;
    size_t next = 0;
    while (next < tokens.size()) {
      std::u16string from = tokens[next++];
      // A rule cut short by the end of the file loads nothing.
      if (next >= tokens.size()) {
        entries_.clear();
        return 1;
      }
      const std::u16string* to = &tokens[next++];
      if (*to == u"=" || *to == u"-") {
        both_ways = *to == u"=";
        if (next >= tokens.size()) {
          entries_.clear();
          return 1;
        }
        to = &tokens[next++];
      }
      Entry entry;
      // The size check keeps a lone "|" as literal text. "|AB|" becomes "AB" with both ties.
      if (from.size() > 1 && from.front() == u'|') {
        entry.start_tie = true;
        from.erase(0, 1);
      }
      if (from.size() > 1 && from.back() == u'|') {
        entry.end_tie = true;
        from.pop_back();
      }
      entry.from = from;
      entry.to = *to == u"#" ? std::u16string() : *to;
      entries_.push_back(entry);
      if (both_ways) {
        // Built from the stored texts: "# = ES" yields {"#","ES"} and {"ES","#"}, and the
        // reverse's "#" to-text then means removing a final ES. "A = #" yields an empty reverse
        // from-text, which DoSound2 never applies.
        Entry reverse = entry;
        reverse.from = entry.to;
        reverse.to = entry.from;
        entries_.push_back(std::move(reverse));
      }
    }
    isLoaded = 1;
    return 0;
  });
}

int CGiRules::ClearRules() {
  entries_.clear();
  isLoaded = 0;
  return 0;
}

int CGiRules::ApplySound2(std::u16string& word) {
  return Guard("ApplySound2", [&] {
    if (isLoaded == 0) return 0;
    variants.clear();
    DoSound2(word, 0);
    // The list replaces the word, and variants is cleared so the next call starts empty.
    word = std::move(variants);
    variants.clear();
    return 0;
  });
}

size_t CGiRules::FindAt(const Entry& entry, std::u16string_view word, size_t position) {
  // A start-tied entry matches only at position 0, so never again after a replacement.
  if (entry.start_tie) {
    return position == 0 && word.substr(0, entry.from.size()) == entry.from
               ? 0
               : std::u16string_view::npos;
  }
  if (entry.end_tie) {
    if (word.size() < entry.from.size()) return std::u16string_view::npos;
    const size_t at = word.size() - entry.from.size();
    // End-tied: word "ABAB", entry "AB|" from position 0 gives 2.
    return at >= position && word.substr(at) == entry.from ? at : std::u16string_view::npos;
  }
  return word.find(entry.from, position);
}

void CGiRules::DoSound2(const std::u16string& word, size_t position) {
  Guard("DoSound2", [&] {
    if (variants.size() > kMaxVariantText) return;
    variants += word;
    variants += u' ';
    const bool has_star = word.find(u'*') != std::u16string::npos;
    for (const Entry& entry : entries_) {
      // With "# = ES", word "BOX" adds "BOXES"; word "BOXES" adds "BOXESES" and "BOX". A word
      // containing '*' skips both end-of-word branches.
      if (entry.from == u"#" && !has_star) {
        variants += word + entry.to + u' ';
      } else if (entry.to == u"#" && !has_star) {
        if (word.size() >= entry.from.size() &&
            word.compare(word.size() - entry.from.size(), entry.from.size(), entry.from) == 0) {
          variants += word.substr(0, word.size() - entry.from.size()) + u' ';
        }
      } else if (!entry.from.empty()) {
        const size_t at = FindAt(entry, word, position);
        if (at == std::u16string::npos) continue;
        const std::u16string variant =
            word.substr(0, at) + entry.to + word.substr(at + entry.from.size());
        // Recursing from the end of the replacement keeps the inserted text from being rescanned;
        // a growing rule such as A to AA stops only at the length cap.
        DoSound2(variant, at + entry.to.size());
      }
    }
  });
}
