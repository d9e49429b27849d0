#include "core/text/GlobalRules.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/MemoryBudget.h"
#include "core/STDFUN.h"
#include "core/StringFuncU.h"
#include "core/Value.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace {

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGlobalRulesException, CGlobalRulesUnknownException>(
      method, std::forward<Body>(body));
}

// The tokens of a rule file, or nothing when the file does not exist.
// Another failure to open it raises error 70 naming method.
std::optional<std::vector<std::u16string>> ReadTokens(const CGlobalDefs& settings,
                                                      std::string_view name, const char* method) {
  FileOpenStatus status = FileOpenStatus::kOpened;
  auto tokens = ReadRuleTokens(settings, name, &status);
  if (!tokens && status != FileOpenStatus::kNotFound) {
    throw CGlobalRulesException(kErrRules, method, nullptr);
  }
  return tokens;
}

}  // namespace

std::optional<std::vector<std::u16string>> ReadRuleTokens(const CGlobalDefs& settings,
                                                          std::string_view name,
                                                          FileOpenStatus* status) {
  std::string path = CSTDFUN::DataFolderText(settings, patFullPathConfig);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  File file;
  const FileOpenResult opened = file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead);
  if (status != nullptr) *status = opened.status;
  if (!opened.Opened()) return std::nullopt;
  // Refused before a byte is read: a rule file comes from the data folder,
  // which clients of the servers may write.
  const uint64_t size = file.Size();
  if (size > kMaxRuleFileBytes) {
    throw CGlobalRulesException(
        "The rule file %S holds %S bytes, more than the %S bytes a rule file may hold",
        "ReadRuleTokens", nullptr, path, std::to_string(size), std::to_string(kMaxRuleFileBytes));
  }
  // What reading and cutting it holds at most, counted against the
  // budget of the work that reads it (a search's "search_max_bytes").
  const CMemoryBudget::Hold held(static_cast<int64_t>(size) * kRuleBytesPerFileByte,
                                 "ReadRuleTokens");
  std::string bytes;
  bytes.reserve(size);
  char piece[4000];
  // At most the bound: a file that grows while it is read is cut there.
  while (bytes.size() <= kMaxRuleFileBytes) {
    const size_t got = file.Read(piece, sizeof piece);
    bytes.append(piece, got);
    if (got < sizeof piece) break;
  }
  if (bytes.size() > kMaxRuleFileBytes) bytes.resize(kMaxRuleFileBytes);
  return CStringFuncU::RuleTokensW(TextFileToWide(bytes));
}

CGlobalRules::CGlobalRules(const CGlobalDefs& settings) {
  LoadStopWords(settings);
  LoadCharacterTranslations(settings);
}

void CGlobalRules::LoadStopWords(const CGlobalDefs& settings) {
  Guard("LoadStopWords", [&] {
    auto tokens = ReadTokens(settings, "stops.txt", "LoadStopWords");
    if (!tokens) return;
    for (std::u16string& token : *tokens) {
      // A longer token could never equal a word that the rules keep.
      if (token.size() > kMaxTextLength) continue;
      stop_words_.push_back(WideUpper(token));
      // A stop word with a character outside the code page, or with a NUL,
      // matches no 8-bit word (an 8-bit word ends at its first NUL).
      std::string narrow = WideToAnsi(stop_words_.back());
      if (AnsiToWide(narrow) == stop_words_.back() && narrow.find('\0') == std::string::npos) {
        narrow_stop_words_.insert(std::move(narrow));
      }
    }
    stop_words_loaded_ = 1;
  });
}

void CGlobalRules::LoadCharacterTranslations(const CGlobalDefs& settings) {
  Guard("LoadCharacterTranslations", [&] {
    auto tokens = ReadTokens(settings, "lang.txt", "LoadCharacterTranslations");
    if (!tokens) return;
    const auto fail = [this]() {
      from_texts_.clear();
      to_texts_.clear();
      throw CGlobalRulesException(kErrRules, "LoadCharacterTranslations", nullptr);
    };
    bool both_ways = false;
    size_t next = 0;
    while (next < tokens->size()) {
      const std::u16string& from = (*tokens)[next++];
      if (next >= tokens->size()) fail();
      const std::u16string& op = (*tokens)[next++];
      const std::u16string* to = &op;
      if (op == u"=" || op == u"-") {
        both_ways = op == u"=";
        if (next >= tokens->size()) fail();
        to = &(*tokens)[next++];
      }
      const std::u16string to_text = *to == u"#" ? std::u16string() : *to;
      if (from.size() > kMaxTextLength || to_text.size() > kMaxTextLength) fail();
      from_texts_.push_back(from);
      to_texts_.push_back(to_text);
      if (both_ways) {
        from_texts_.push_back(to_text);
        to_texts_.push_back(from);
      }
    }
    translations_loaded_ = 1;
  });
}

int CGlobalRules::IsStopWordW(const char16_t* word) {
  return Guard("IsStopWord", [&] {
    const std::u16string_view text = word ? word : u"";
    return std::find(stop_words_.begin(), stop_words_.end(), text) != stop_words_.end() ? 1 : 0;
  });
}

int CGlobalRules::IsStopWord(const char* word) {
  return IsStopWord(std::string_view(word ? word : "")) ? 1 : 0;
}

int CGlobalRules::ApplyCharacterTranslationW(char16_t* word) {
  if (from_texts_.empty()) return 0;  // nothing to replace
  return Guard("ApplyCharacterTranslationW", [&] {
    const size_t length = std::char_traits<char16_t>::length(word);
    if (length > kMaxTextLength) return 0;
    char16_t area[CStringFuncU::kReplaceAllSize] = {};
    std::copy(word, word + length, area);
    for (size_t pair = 0; pair < from_texts_.size(); ++pair) {
      const size_t current = std::char_traits<char16_t>::length(area);
      if (current + to_texts_[pair].size() >= from_texts_[pair].size() + kMaxTextLength + 1) {
        continue;
      }
      CStringFuncU::ReplaceAllW(area, from_texts_[pair].c_str(), to_texts_[pair].c_str());
    }
    const size_t result_length = std::char_traits<char16_t>::length(area);
    std::copy(area, area + result_length + 1, word);
    return 0;
  });
}

int CGlobalRules::ApplyCharacterTranslationW(CWStr& word) {
  if (from_texts_.empty() || word.Text() == nullptr || word.Length() > kMaxTextLength) return 0;
  char16_t area[kMaxTextLength + 1] = {};
  std::copy(word.Text(), word.Text() + word.Length(), area);
  ApplyCharacterTranslationW(area);
  word.SCopy(area, 0);
  return 0;
}

int CGlobalRules::ApplyCharacterTranslation(CStr& word) {
  if (from_texts_.empty() || word.Text() == nullptr) return 0;
  CWStr wide(AnsiToWide(word.Text()).c_str());
  ApplyCharacterTranslationW(wide);
  word.SCopy(WideToAnsi(wide.Text()).c_str(), 0);
  return 0;
}

int CGlobalRules::ApplyCharacterTranslation(char* word) {
  // Without pairs the word stays as it is (every 1252 byte survives the
  // round trip through UTF-16), so the conversions are skipped.
  if (from_texts_.empty()) return 0;
  return Guard("ApplyCharacterTranslation", [&] {
    std::u16string wide = AnsiToWide(word);
    if (wide.size() > kMaxTextLength) return 0;
    wide.resize(kMaxTextLength + 1, u'\0');
    ApplyCharacterTranslationW(wide.data());
    const std::string translated = WideToAnsi(wide.c_str());
    std::memcpy(word, translated.c_str(), translated.size() + 1);
    return 0;
  });
}
