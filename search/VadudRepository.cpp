/*
 * Locates "<name>.rep" in the group's repositories folder and reads its record, keeping the
 * definition name and the collector names. It then reads the named definition through the member
 * CVadudDefinition, whose errors pass on unchanged. The method argument of PathOf names the caller
 * in any invalid-name exception.
 */
#include "search/VadudRepository.h"

#include <filesystem>

#include "core/GlobalDefs.h"
#include "search/VadudRecordInternal.h"

CVadudRepository::CVadudRepository(const CGlobalDefs& settings)
    : settings_(settings), definition_(settings) {}

std::string CVadudRepository::PathOf(std::string_view name, std::string_view method) const {
  const std::string file = std::string(name) + ".rep";
  // Both the bare name and the name with ".rep" must be plain names.
  if (!CSTDFUN::IsPlainName(name) || !CSTDFUN::IsPlainName(file)) {
    throw CVadudRepositoryException("Invalid repository name \"%S\"", method, nullptr,
                                    std::string(name));
  }
  return FindDataFile(RecordFolder(settings_, patFullPathRepositories), file);
}

int CVadudRepository::Exists(std::string_view name) const {
  std::error_code error;
  // The error_code overload makes a missing or unreadable path give 0 instead of throwing; an
  // invalid name still throws from PathOf.
  return std::filesystem::is_regular_file(PathOf(name, "Exists"), error) ? 1 : 0;
}

int CVadudRepository::ReadRepository(std::string_view name) {
  const std::string path = PathOf(name, "ReadRepository");
  CVadudRecordReader record;
  try {
    record.Open(path);
  } catch (const CException& caught) {
    throw CVadudRepositoryException("Cannot read repository file %S", "ReadRepository", &caught,
                                    path);
  }
  record.Int();
  record.Text();
  record.Date();
  record.Text();
  // DefinitionName is replaced here, before the count is checked, so a read that fails later
  // leaves the new definition name beside the previous collector names.
  DefinitionName = record.Text();
  record.Date();
  record.Int();
  const int32_t count = record.Count<CVadudRepositoryException>("ReadRepository", path);
  CollectorNames.clear();
  for (int32_t collector = 0; collector < count; ++collector) {
    CollectorNames.push_back(record.Text());
    record.Int();
  }
  record.Close();
  // The definition is read only after the repository file is closed, with the name just stored.
  definition_.ReadDefinition(DefinitionName);
  return 0;
}
