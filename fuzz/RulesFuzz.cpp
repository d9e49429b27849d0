// Fuzz target: the rule files of a group. The input is stops.txt, the part
// separator, lang.txt and optionally the separator and a word (UTF-16LE);
// both files are written to the group's Config folder, the rules are
// loaded (CGlobalRules) and the word, or a fixed one, is checked as a stop
// word and translated in its 8-bit and UTF-16 forms. Every failure must be
// a CException; a crash or a write past the word's room is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"
#include "platform/CodePage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  const std::vector<std::string_view> parts = nvx_fuzz::SplitParts(
      {reinterpret_cast<const char*>(data), size}, nvx_fuzz::kPartSeparator);
  nvx_fuzz::WriteFile(folder.Config() + "stops.txt", parts[0]);
  if (parts.size() > 1) {
    nvx_fuzz::WriteFile(folder.Config() + "lang.txt", parts[1]);
  } else {
    std::remove((folder.Config() + "lang.txt").c_str());
  }
  std::u16string word = parts.size() > 2 ? nvx_fuzz::Utf16Of(parts[2]) : u"STRASSE";
  word.resize(std::min(word.size(), CGlobalRules::kMaxTextLength));
  word.erase(std::find(word.begin(), word.end(), u'\0'), word.end());

  CGlobalDefs settings;
  try {
    CGlobalRules rules(settings);
    rules.IsStopWordW(word.c_str());
    std::u16string wide = word;
    wide.resize(CGlobalRules::kMaxTextLength + 1);
    rules.ApplyCharacterTranslationW(wide.data());
    std::string narrow = WideToAnsi(word);
    rules.IsStopWord(narrow.c_str());
    narrow.resize(CGlobalRules::kMaxTextLength + 1);
    rules.ApplyCharacterTranslation(narrow.data());
  } catch (const CException&) {
  }
  return 0;
}
