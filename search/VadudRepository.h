// The "VadudRepository" unit: the reader of a repository file
// ("<name>.rep" in the group's Repositories folder).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Exception.h"
#include "search/VadudDefinition.h"

NVX_EXCEPTION_CLASS(VadudRepository);

class CGlobalDefs;

// CVadudRepository reads the record of one repository file and then the
// definition it names; the search engine uses the definition name and the
// collector names. Layout: doc/repository_format.md. Borrows the settings;
// one thread. A file that cannot be opened, a name that is not a plain name
// or a negative collector count raises CVadudRepositoryException; a damaged
// field raises the block error; the definition's errors pass on.
class CVadudRepository {
 public:
  explicit CVadudRepository(const CGlobalDefs& settings);

  // 1 when "<name>.rep" exists in the repositories folder, else 0.
  int Exists(std::string_view name) const;
  int ReadRepository(std::string_view name);

  std::string DefinitionName;
  // The collectors in record order; replaced by every read.
  std::vector<std::string> CollectorNames;

 private:
  std::string PathOf(std::string_view name, std::string_view method) const;

  const CGlobalDefs& settings_;
  CVadudDefinition definition_;
};
