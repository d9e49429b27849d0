// Helpers of the findex and deleted-key tests: an installation in a fresh
// temporary folder with the group PUBLIC and a lock folder of its own,
// settings on it, the names of the files in the Indexes folder, and
// findexes built by the builder's own writer from hand-made sorted
// entries. Header-only; one thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/SaFIndex.h"
#include "core/GlobalDefs.h"
#include "core/HighStructures.h"
#include "core/MFile.h"
#include "core/Value.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace nvx_test {

// One entry of a sorted file as the word sort writes it. The weight and
// the position are written only when the findex keeps them.
struct SortedEntry {
  std::string word;
  int32_t key = 0;
  int32_t weight = 1;
  int32_t position = 0;
};

class FindexFolder {
 public:
  FindexFolder() {
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
  }
  FindexFolder(const FindexFolder&) = delete;
  FindexFolder& operator=(const FindexFolder&) = delete;

  CGlobalDefs& Settings() { return settings_; }
  std::string Indexes() const { return install_.Data() + "PUBLIC/Indexes/"; }
  std::string Path(const std::string& file) const { return Indexes() + file; }
  std::string Work(const std::string& file) const {
    return install_.Data() + "PUBLIC/WorkData/" + file;
  }

  // The file names of the Indexes folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Indexes())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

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
  // the entries (already in order), written to WorkData/sorted.dat as the
  // word sort writes them: key, weight and position as the header keeps
  // them, then the word (an int for kValueInt, UTF-16 with its length for
  // kValueWStr, else bytes with their length).
  void Build(CIndexHeader& header, const std::vector<SortedEntry>& entries, int rebuild = 0) {
    const std::string path = Work("sorted.dat");
    {
      CMFile out;
      out.GetFile(path, kMFileCreate);
      for (const SortedEntry& entry : entries) {
        out.WriteInt(entry.key);
        if (header.SupportWeight) out.WriteInt(entry.weight);
        if (header.SupportPhrases) out.WriteInt(entry.position);
        if (header.IndexType == kValueInt) {
          out.WriteInt(std::stoi(entry.word));
        } else if (header.IndexType == kValueWStr) {
          const std::u16string wide = AnsiToWide(entry.word);
          out.WriteShort(static_cast<int16_t>(wide.size()));
          out.WriteStrW(wide.data(), static_cast<int32_t>(wide.size()));
        } else {
          out.WriteShort(static_cast<int16_t>(entry.word.size()));
          out.WriteStr(entry.word.data(), static_cast<int32_t>(entry.word.size()));
        }
      }
      out.CloseFile();
    }
    CMFile sorted;
    sorted.GetFile(path, kMFileReadOnly, kMFileDeleteOnClose);
    CSaFIndex builder(settings_);
    builder.BuildRowFindex(header, sorted, rebuild);
  }

 private:
  InstallFolder install_;
  CGlobalDefs settings_;
};

}  // namespace nvx_test
