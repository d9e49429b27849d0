// Fuzz target: the sound rules of a group. The input is sound.txt,
// optionally followed by the part separator and a word (UTF-16LE); the
// file is written to the group's Config folder, loaded (CGiRules) and the
// word, or a fixed one, is turned into its sound-alike variants
// (ApplySound2). Every failure must be a CException; a crash, a read out
// of bounds or a hang (variants without end) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/GlobalDefs.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"
#include "search/GiRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  const std::vector<std::string_view> parts = nvx_fuzz::SplitParts(
      {reinterpret_cast<const char*>(data), size}, nvx_fuzz::kPartSeparator);
  nvx_fuzz::WriteFile(folder.Config() + "sound.txt", parts[0]);
  std::u16string word = parts.size() > 1 ? nvx_fuzz::Utf16Of(parts[1]) : u"SCHMIDT";
  CGlobalDefs settings;
  try {
    CGiRules rules(settings);
    rules.LoadRules("sound.txt");
    rules.ApplySound2(word);
  } catch (const CException&) {
  }
  return 0;
}
