// Helpers of the findex and deleted-key tests: an installation with its
// Indexes folder (core/storage/tests/support/IndexesFolder.h) and findexes built by
// the builder's own writer from hand-made sorted entries. Header-only; one
// thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/SaFIndex.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/Value.h"
#include "core/storage/tests/support/IndexesFolder.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace nvx_test {

class FindexFolder : public IndexesFolder {
 public:
  static std::string Read(const std::string& path) { return InstallFolder::ReadFile(path); }

  // A header of findex name on table ARTICLES, keyed by ID.
  static CIndexHeader NewHeader(const std::string& name, int16_t weight = 0, int16_t phrases = 0,
                                int32_t type = kValueStr) {
    CIndexHeader header;
    header.IndexName = name;
    header.TableName = "ARTICLES";
    header.KeyName = "ID";
    header.IndexType = type;
    header.SupportWeight = weight;
    header.SupportPhrases = phrases;
    return header;
  }

  // Builds the findex of header with the builder's own findex writer from
  // the entries (already in order; see WriteSorted).
  void Build(CIndexHeader& header, const std::vector<SortedEntry>& entries, int rebuild = 0) {
    const std::string path = WriteSorted(header, entries);
    CMFile sorted;
    sorted.GetFile(path, kMFileReadOnly, kMFileDeleteOnClose);
    CSaFIndex builder(Settings());
    builder.BuildRowFindex(header, sorted, rebuild);
  }

};

}  // namespace nvx_test
