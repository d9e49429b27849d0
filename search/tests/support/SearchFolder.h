// A throw-away installation for the search tests: the InstallFolder of the
// core tests (settings file through NORVEX_REGISTRY, home and data
// folders), the folders of group PUBLIC, findex block files with a header
// only, and the stop words of the group. Not copyable; one thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/storage/BFile.h"
#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/tests/support/InstallFolder.h"

namespace nvx_test {

class SearchFolder {
 public:
  SearchFolder() {
    install_.MakeGroup("PUBLIC");
    for (const char* sub : {"Repositories", "Definitions"}) {
      std::filesystem::create_directories(Group() + sub);
    }
  }

  std::string Group() const { return install_.Data() + "PUBLIC/"; }
  std::string Indexes() const { return Group() + "Indexes/"; }
  std::string Repositories() const { return Group() + "Repositories/"; }
  std::string Definitions() const { return Group() + "Definitions/"; }

  // A findex "<name>.sdx" whose block 0 holds a header of this key type
  // and these separators.
  void MakeFindex(const std::string& name, int32_t type, const std::u16string& separators,
                  const std::string& key_name = "ID") const {
    CIndexHeader header;
    header.IntVersion = kHeaderFormatWritten;
    header.Version = kHeaderVersionText;
    header.IndexType = type;
    header.IndexName = name;
    header.KeyName = key_name;
    header.Separators = separators;
    CBFile file;
    file.OpenFile(Indexes() + name + ".sdx", 1, 64);
    header.WriteInfo(file);
    file.CloseFile();
  }

  // stops.txt of the group: UTF-16LE with its mark, one word a line.
  void WriteStopWords(const std::string& words) const {
    std::ofstream out(Group() + "Config/stops.txt", std::ios::binary);
    out.put(static_cast<char>(0xFF));
    out.put(static_cast<char>(0xFE));
    for (char c : words) {
      out.put(c);
      out.put('\0');
    }
  }

  CGlobalDefs settings;

 private:
  InstallFolder install_;
};

}  // namespace nvx_test
