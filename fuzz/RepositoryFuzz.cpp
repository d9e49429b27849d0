// Fuzz target: the repository, collector and definition readers. The input
// is three files kept apart by the part separator: the repository "R.rep",
// the collector "C.col" and the definition "D.def" of group PUBLIC (seed
// records name each other: R lists C, both name D). The term names R and C
// are resolved (CGiRepository::OpenRepository, which reads the repository,
// its collectors, their definitions and the findex headers they name) and
// the definition is read alone. The findexes R_R_12 and C_R_12 that the
// seed collector (CollectorId 12) leads to exist, so that resolution goes
// on to their headers. Every failure must be a CException; a
// crash or a read out of bounds is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/BFile.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "errors/Exception.h"
#include "fuzz/FuzzFolder.h"
#include "search/GiRepository.h"
#include "search/VadudDefinition.h"

namespace {

// The findexes of the seed collector, made once per process.
bool MakeFindexes() {
  for (const char* name : {"R_R_12", "C_R_12"}) {
    CIndexHeader header;
    header.IntVersion = kHeaderFormatWritten;
    header.Version = kHeaderVersionText;
    header.IndexType = 2;
    header.IndexName = name;
    header.KeyName = "ID";
    header.Separators = u" ,";
    CBFile file;
    file.OpenFile(nvx_fuzz::FuzzFolder::Instance().Indexes() + name + ".sdx", 1, 64);
    header.WriteInfo(file);
    file.CloseFile();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  static const bool made = MakeFindexes();
  (void)made;
  const std::vector<std::string_view> parts = nvx_fuzz::SplitParts(
      {reinterpret_cast<const char*>(data), size}, nvx_fuzz::kPartSeparator);
  const std::string paths[] = {folder.Repositories() + "R.rep", folder.Repositories() + "C.col",
                               folder.Definitions() + "D.def"};
  for (size_t index = 0; index < 3; ++index) {
    nvx_fuzz::WriteFile(paths[index], index < parts.size() ? parts[index] : std::string_view());
  }
  CGlobalDefs settings;
  for (const char16_t* name : {u"R", u"C"}) {
    try {
      CGiRepository repository(settings);
      repository.OpenRepository(name);
      std::u16string separators;
      repository.GetSeparators(separators);
    } catch (const CException&) {
    }
  }
  try {
    CVadudDefinition definition(settings);
    definition.ReadDefinition("D");
  } catch (const CException&) {
  }
  return 0;
}
