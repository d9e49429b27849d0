// The "VadudCollector" unit: the reader of a collector file ("<name>.col"
// in the group's Repositories folder).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/Exception.h"
#include "search/VadudDefinition.h"

NVX_EXCEPTION_CLASS(VadudCollector);

class CGlobalDefs;

// CVadudCollector reads the record of one collector file, whose sections
// depend on its CollectorKind, and then the definition it names; the search
// engine uses CollectorId, the number in the findex name
// "<name>_R_<CollectorId>". Layout: doc/repository_format.md. Borrows the
// settings; one thread reads, and the table of triples is filled under its
// own lock. A file that cannot be opened or a name that is not a plain name
// raises CVadudCollectorException (method "OpenCollector"), as does a
// negative count; a damaged field raises the block error; the definition's
// errors pass on.
class CVadudCollector {
 public:
  explicit CVadudCollector(const CGlobalDefs& settings);

  // 1 when "<name>.col" exists in the repositories folder, else 0.
  int Exists(std::string_view name) const;
  // Checks that the file can be opened read-only; mode is ignored.
  int OpenCollector(std::string_view name, int mode);
  int ReadCollector(std::string_view name);

  int32_t CollectorId = 0;
  std::string DefinitionName;
  int32_t CollectorKind = 0;

 private:
  std::string PathOf(std::string_view name, std::string_view method) const;

  const CGlobalDefs& settings_;
  CVadudDefinition definition_;
  // Section 13: triples keyed by their first text.
  std::mutex triples_lock_;
  std::map<std::string, std::pair<std::string, std::string>> triples_;
};
