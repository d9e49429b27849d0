// An installation for the tests of findex files: a fresh temporary folder
// with the group PUBLIC and a lock folder of its own, settings on it, the
// names of the files of its Indexes folder, and sorted word files written
// by hand. Header-only; one thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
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

class IndexesFolder {
 public:
  IndexesFolder() {
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
  }
  IndexesFolder(const IndexesFolder&) = delete;
  IndexesFolder& operator=(const IndexesFolder&) = delete;

  CGlobalDefs& Settings() { return settings_; }
  std::string Indexes() const { return install_.Data() + "PUBLIC/Indexes/"; }
  std::string Path(const std::string& file) const { return Indexes() + file; }
  // The trace file of a library word written by this test program.
  std::string TraceFile(const std::string& word) const { return install_.TraceFile(word); }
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

  // Writes the entries (already in order) to WorkData/sorted.dat as the
  // word sort writes them: key, weight and position as the header keeps
  // them, then the word (an int for kValueInt, UTF-16 with its length for
  // kValueWStr, else bytes with their length). Returns the path.
  std::string WriteSorted(const CIndexHeader& header, const std::vector<SortedEntry>& entries) {
    const std::string path = Work("sorted.dat");
    CMFile out;
    out.GetFile(path, kMFileCreate);
    for (const SortedEntry& entry : entries) {
      out.WriteInt(entry.key);
      if (header.SupportWeight) out.WriteInt(entry.weight);
      if (header.SupportPhrases) out.WriteInt(entry.position);
      if (header.IndexType == kValueInt) {
        out.WriteInt(std::stoi(entry.word));
      } else if (header.IndexType == kValueWStr) {
        out.WriteStr(CWStr(AnsiToWide(entry.word).c_str()));
      } else {
        out.WriteStr(CStr(entry.word.c_str()));
      }
    }
    out.CloseFile();
    return path;
  }

 private:
  InstallFolder install_;
  CGlobalDefs settings_;
};

}  // namespace nvx_test
