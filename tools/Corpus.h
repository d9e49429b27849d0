// The "Corpus" unit: the demo's documents, the package descriptions of
// Debian's package lists as `apt-cache dumpavail` prints them, and the
// table of the demo database that holds them.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/OdbcSession.h"

// One package of the list: its name, its section and its description.
struct CPackage {
  std::string name;
  std::string section;
  std::string description;

  bool operator==(const CPackage&) const = default;
};

// Reads the package list format (deb822 paragraphs): paragraphs are
// separated by blank lines; a field is "Name: value" (names in any case); a
// line that starts with a blank or a tab continues the field before it.
// Only Package, Section and Description are kept. The description is its
// first line (the synopsis) followed, one line each, by its continuation
// lines without their first blank; a continuation line " ." stands for an
// empty line. A paragraph without a Package field is skipped; missing
// Section or Description fields read as empty. Carriage returns before line
// ends are ignored. Text is kept as bytes (the lists are UTF-8).
std::vector<CPackage> ParsePackageList(std::istream& in);

// A small fixed list in the same format, for machines without package
// lists.
std::string_view SamplePackageList();

// The demo table: ID INTEGER PRIMARY KEY (1, 2, ... in list order), NAME,
// SECTION and DESCRIPTION. Keep in step with the statements of nvxdemo.
inline constexpr char kCorpusTable[] = "PACKAGES";

// Replaces the table with the packages, in one transaction. Raises
// COdbcSessionException when the database refuses.
void LoadPackages(COdbcSession& database, const std::vector<CPackage>& packages);
