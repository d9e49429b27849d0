/*
 * Resolves a definition name to a file in the group's definitions folder, checks that the file
 * opens, then reads its record field by field through CVadudRecordReader. Only the entry count is
 * kept. ReadDefinition runs OpenDefinition first, so a file that cannot be opened raises
 * CVadudDefinitionException with the open failure as its cause, before the record reader's own
 * errors can arise.
 */
#include "search/VadudDefinition.h"

#include "core/GlobalDefs.h"
#include "platform/CodePage.h"
#include "search/VadudRecordInternal.h"

CVadudDefinition::CVadudDefinition(const CGlobalDefs& settings) : settings_(settings) {}

std::string CVadudDefinition::PathOf(std::string_view name) const {
  std::string file(name);
  // The suffix test ignores case: "a.DEF" and "a.Def" stay as written, "a" becomes "a.def", and
  // any name shorter than four characters always gets ".def".
  if (file.size() < 4 || AnsiUpper(file.substr(file.size() - 4)) != ".DEF") file += ".def";
  if (!CSTDFUN::IsPlainName(file)) {
    // The plain-name check runs on the name with its suffix, and the reported method is
    // "OpenDefinition" even when ReadDefinition is the caller.
    throw CVadudDefinitionException("Invalid definition name \"%S\"", "OpenDefinition", nullptr,
                                    std::string(name));
  }
  return FindDataFile(RecordFolder(settings_, patFullPathDefinitions), file);
}

int CVadudDefinition::OpenDefinition(std::string_view name, int /*mode*/) {
  const std::string path = PathOf(name);
  CBFile file;
  try {
    file.OpenFile(path, 3, CVadudRecordReader::kUnits);
  } catch (const CException& caught) {
    throw CVadudDefinitionException("Cannot open definition file %S", "OpenDefinition", &caught,
                                    path);
  }
  return 0;
}

int CVadudDefinition::ReadDefinition(std::string_view name) {
  // The file object opened here is local and goes out of scope on return; the reader below opens
  // the same path again.
  OpenDefinition(name, 0);
  const std::string path = PathOf(name);
  CVadudRecordReader record;
  record.Open(path);
  record.Int();
  record.Text();
  record.Date();
  record.Texts(4);
  record.Ints(7);
  EntryCount = record.Count<CVadudDefinitionException>("ReadDefinition", path);
  // Each entry's text and three integers are read so that a count larger than the block holds
  // fails on the first entry that reaches past it.
  for (int32_t entry = 0; entry < EntryCount; ++entry) {
    record.Text();
    record.Ints(3);
  }
  record.Close();
  return 0;
}
