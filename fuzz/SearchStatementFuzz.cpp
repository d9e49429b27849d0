// Fuzz target: the search-statement parser. The input is a search
// statement as UTF-16LE, optionally followed by the part separator and an
// ORDER BY list (8-bit). The statement is split and its condition parsed
// into a tree against a group that holds the findexes A, B and NUM and a
// stop word (CGiCmdContainer::ParseCommand); a parsed tree is printed back
// and rebuilt into SQL for a plain and a scored key list, and the order
// list is checked and rebuilt both ways. Every failure must be a
// CException.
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
#include "search/GiCmdContainer.h"
#include "search/GiCmdTree.h"

namespace {

// A findex of the group with a header only: what the parser reads of it.
void MakeFindex(const std::string& name, int32_t type, const std::u16string& separators) {
  CIndexHeader header;
  header.IntVersion = kHeaderFormatWritten;
  header.Version = kHeaderVersionText;
  header.IndexType = type;
  header.IndexName = name;
  header.KeyName = "ID";
  header.Separators = separators;
  CBFile file;
  file.OpenFile(nvx_fuzz::FuzzFolder::Instance().Indexes() + name + ".sdx", 1, 64);
  header.WriteInfo(file);
  file.CloseFile();
}

// The group's findexes and stop words, made once per process.
bool MakeGroup() {
  const nvx_fuzz::FuzzFolder& folder = nvx_fuzz::FuzzFolder::Instance();
  MakeFindex("A", 2, u" ");
  MakeFindex("B", 4, u", ");
  MakeFindex("NUM", 1, u" ");
  nvx_fuzz::WriteFile(folder.Config() + "stops.txt", std::string("\xFF\xFET\0H\0E\0", 8));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = MakeGroup();
  (void)made;
  const std::vector<std::string_view> parts = nvx_fuzz::SplitParts(
      {reinterpret_cast<const char*>(data), size}, nvx_fuzz::kPartSeparator);
  const std::u16string statement = nvx_fuzz::Utf16Of(parts[0]);

  CGlobalDefs settings;
  CGiCmdContainer commands(settings);
  commands.AddCommand();
  try {
    commands.ParseCommand(1, statement);
    CGiCmdTree* tree = commands.GetCommand(1);
    std::u16string text;
    tree->TreeToString(text);
    CIndexHeader header;
    header.KeyName = "ID";
    commands.CopyFirstHeader(header);
    commands.RebuildCommandSql(1, "(1,2,3)");
    commands.scoreActive = 1;
    commands.RebuildCommandSql(1, "200;(1,2);100;(3);");
  } catch (const CException&) {
  }
  if (parts.size() > 1) {
    commands.orderClause = std::string(parts[1]);
    for (int32_t single : {0, 1}) {
      try {
        commands.BuildOrderClause(single);
      } catch (const CException&) {
      }
    }
  }
  return 0;
}
