// The "VadudDefinition" unit: the reader of a definition file
// ("<name>.def" in the group's Definitions folder).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(VadudDefinition);

class CGlobalDefs;

// CVadudDefinition reads the record of one definition file completely; the
// search engine uses none of its fields, but a repository or collector
// whose definition is missing or damaged cannot be opened. Layout:
// doc/repository_format.md. Borrows the settings; one thread. A file that
// cannot be opened, or a name that is not a plain name, raises
// CVadudDefinitionException (method "OpenDefinition"); a damaged field
// raises the block error.
class CVadudDefinition {
 public:
  explicit CVadudDefinition(const CGlobalDefs& settings);

  // Checks that "<name>.def" (or name itself when it ends in ".def") can be
  // opened read-only; mode is ignored.
  int OpenDefinition(std::string_view name, int mode);
  int ReadDefinition(std::string_view name);

  // The number of entries of the record's list (field 15).
  int32_t EntryCount = 0;

 private:
  std::string PathOf(std::string_view name) const;

  const CGlobalDefs& settings_;
};
