#include "core/text/Stemmer.h"

#include <cstring>
#include <string>

#include "core/Trace.h"

namespace {

constexpr std::string_view kTraceLocation = "ZOZED,SALIB,DRLIB.(ZirorUde)CStemmer.StripAffixes";

// Tried in this order; only the first prefix that begins the word goes.
constexpr std::string_view kPrefixes[] = {"kilo", "micro", "milli", "intra", "ultra",
                                          "mega", "nano",  "pico",  "pseudo"};

struct Rule {
  std::string_view suffix;
  std::string_view replacement;
};

// Porter's step 2 table plus "iser" and "isation"; tried in this order.
constexpr Rule kStep2[] = {
    {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"},    {"anci", "ance"},
    {"izer", "ize"},    {"iser", "ize"},    {"abli", "able"},    {"alli", "al"},
    {"entli", "ent"},   {"eli", "e"},       {"ousli", "ous"},    {"ization", "ize"},
    {"isation", "ize"}, {"ation", "ate"},   {"ator", "ate"},     {"alism", "al"},
    {"iveness", "ive"}, {"fulness", "ful"}, {"ousness", "ous"},  {"aliti", "al"},
    {"iviti", "ive"},   {"biliti", "ble"},
};

// Porter's step 3 table plus "alise"; tried in this order.
constexpr Rule kStep3[] = {
    {"icate", "ic"}, {"ative", ""}, {"alize", "al"}, {"alise", "al"},
    {"iciti", "ic"}, {"ical", "ic"}, {"ful", ""},    {"ness", ""},
};

// Porter's step 4 suffixes, with "sion" and "tion" removed whole and "ise".
constexpr std::string_view kStep4[] = {"al",  "ance", "ence", "er",  "ic",  "able", "ible",
                                       "ant", "ement", "ment", "ent", "sion", "tion", "ou",
                                       "ism", "ate",  "iti",  "ous", "ive", "ize",  "ise"};

bool IsVowelLetter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// One word under Porter's steps. b_ holds the word; stem_end_ is the end of
// the stem that the last successful EndsWith left before its suffix.
class CPorter {
 public:
  explicit CPorter(std::string& word) : b_(word) {}

  void Run() {
    if (b_.empty()) return;
    Step1ab();
    Step1c();
    Step2();
    Step3();
    Step4();
    Step5();
  }

 private:
  // y is a vowel at the start of the word and after a, e, i, o or u.
  bool IsConsonant(size_t i) const {
    const char c = b_[i];
    if (IsVowelLetter(c)) return false;
    if (c == 'y') return i != 0 && !IsVowelLetter(b_[i - 1]);
    return true;
  }

  // The number of vowel-consonant sequences in b_[0, end).
  int Measure(size_t end) const {
    int m = 0;
    size_t i = 0;
    while (i < end && IsConsonant(i)) ++i;
    while (i < end) {
      while (i < end && !IsConsonant(i)) ++i;
      if (i >= end) break;
      ++m;
      while (i < end && IsConsonant(i)) ++i;
    }
    return m;
  }

  bool VowelIn(size_t end) const {
    for (size_t i = 0; i < end; ++i) {
      if (!IsConsonant(i)) return true;
    }
    return false;
  }

  // b_[i - 1] and b_[i] are the same consonant.
  bool DoubleConsonant(size_t i) const {
    return i >= 1 && b_[i] == b_[i - 1] && IsConsonant(i);
  }

  // b_[i - 2], b_[i - 1], b_[i] are consonant, vowel, consonant and b_[i]
  // is not w, x or y.
  bool Cvc(size_t i) const {
    if (i < 2 || !IsConsonant(i) || IsConsonant(i - 1) || !IsConsonant(i - 2)) return false;
    const char c = b_[i];
    return c != 'w' && c != 'x' && c != 'y';
  }

  // Every suffix needs at least one letter before it.
  bool EndsWith(std::string_view suffix) {
    if (suffix.size() >= b_.size()) return false;
    if (std::string_view(b_).substr(b_.size() - suffix.size()) != suffix) return false;
    stem_end_ = b_.size() - suffix.size();
    return true;
  }

  void ReplaceSuffix(std::string_view replacement) {
    b_.resize(stem_end_);
    b_.append(replacement);
  }

  void Step1ab() {
    if (b_.back() == 's') {
      if (EndsWith("sses") || EndsWith("ies")) {
        b_.resize(b_.size() - 2);
      } else if (b_.size() >= 2 && b_[b_.size() - 2] != 's') {
        b_.pop_back();
      }
    }
    if (EndsWith("eed")) {
      if (Measure(stem_end_) > 0) b_.pop_back();
    } else if ((EndsWith("ed") || EndsWith("ing")) && VowelIn(stem_end_)) {
      b_.resize(stem_end_);
      if (EndsWith("at") || EndsWith("bl") || EndsWith("iz")) {
        b_.push_back('e');
      } else if (DoubleConsonant(b_.size() - 1)) {
        const char last = b_.back();
        if (last != 'l' && last != 's' && last != 'z') b_.pop_back();
      } else if (Measure(b_.size()) == 1 && Cvc(b_.size() - 1)) {
        b_.push_back('e');
      }
    }
  }

  void Step1c() {
    if (EndsWith("y") && VowelIn(stem_end_)) b_.back() = 'i';
  }

  template <size_t N>
  void ReplaceFirst(const Rule (&rules)[N]) {
    for (const Rule& rule : rules) {
      if (EndsWith(rule.suffix) && Measure(stem_end_) > 0) {
        ReplaceSuffix(rule.replacement);
        return;
      }
    }
  }

  void Step2() { ReplaceFirst(kStep2); }
  void Step3() { ReplaceFirst(kStep3); }

  void Step4() {
    for (std::string_view suffix : kStep4) {
      if (EndsWith(suffix) && Measure(stem_end_) > 1) {
        b_.resize(stem_end_);
        return;
      }
    }
  }

  void Step5() {
    if (b_.empty()) return;
    if (b_.back() == 'e') {
      const int m = Measure(b_.size());
      if (m > 1 || (m == 1 && !(b_.size() >= 2 && Cvc(b_.size() - 2)))) b_.pop_back();
    }
    if (b_.size() >= 2 && b_.back() == 'l' && DoubleConsonant(b_.size() - 1) &&
        Measure(b_.size()) > 1) {
      b_.pop_back();
    }
  }

  std::string& b_;
  size_t stem_end_ = 0;
};

}  // namespace

std::string CStemmer::StemText(std::string_view word) {
  const bool trailing_star = !word.empty() && word.back() == '*';
  if (trailing_star) word.remove_suffix(1);
  const bool leading_star = !word.empty() && word.front() == '*';
  if (leading_star) word.remove_prefix(1);
  word = word.substr(0, kMaxWordLength);

  std::string stem;
  stem.reserve(word.size() + 2);
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*') stem.push_back(c);
  }

  for (std::string_view prefix : kPrefixes) {
    if (stem.starts_with(prefix)) {
      stem.erase(0, prefix.size());
      break;
    }
  }

  CPorter(stem).Run();

  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (trailing_star) stem.push_back('*');
  if (leading_star) stem.insert(stem.begin(), '*');
  return stem;
}

void CStemmer::StripAffixes(CStr& word) const {
  const char* text = word.Text() ? word.Text() : "";
  WriteTrace(GlobalTraceFlag(3), kTraceLocation, "Stemming string %s", text);
  const std::string stem = StemText(text);
  word.SCopy(stem.c_str(), 0);
  WriteTrace(GlobalTraceFlag(3), kTraceLocation, "Stemmed string: %s", stem.c_str());
}

void CStemmer::Stem(char* buffer) const {
  CStr word(buffer);
  StripAffixes(word);
  const char* stem = word.Text() ? word.Text() : "";
  std::memcpy(buffer, stem, std::strlen(stem) + 1);
}
