/*
 * Parses package lists in the deb822 paragraph format into CPackage values, supplies a built-in
 * sample list, and loads parsed packages into the demo database table. ParsePackageList reads line
 * by line, with FieldOf and Trim sorting each line into a field. Its state (the package being
 * built, whether it has a name, which field was read last) is flushed by a blank line or by the
 * end of input. LoadPackages then recreates kCorpusTable and inserts one row per package,
 * numbering the IDs from 1 in list order.
 */
#include "tools/Corpus.h"

#include <strings.h>

namespace {

// A small list written for the demo, in the format of the package lists.
constexpr std::string_view kSample =
    "Package: vim\n"
    "Section: editors\n"
    "Description: Vi IMproved - enhanced vi editor\n"
    " A text editor that is upwards compatible to the classic Unix editor,\n"
    " with multi level undo, syntax highlighting and a command line history.\n"
    "\n"
    "Package: nano\n"
    "Section: editors\n"
    "Description: small, friendly text editor\n"
    " An easy text editor for the terminal with search and replace.\n"
    "\n"
    "Package: emacs\n"
    "Section: editors\n"
    "Description: extensible, customisable text editor\n"
    " A self-documenting display editor with a Lisp interpreter.\n"
    "\n"
    "Package: firefox-esr\n"
    "Section: web\n"
    "Description: web browser with extended support releases\n"
    " A graphical web browser with tabs, bookmarks and private browsing.\n"
    "\n"
    "Package: lynx\n"
    "Section: web\n"
    "Description: classic text-mode web browser\n"
    "\n"
    "Package: curl\n"
    "Section: web\n"
    "Description: command line tool for transferring data with URL syntax\n"
    "\n"
    "Package: wget\n"
    "Section: web\n"
    "Description: retrieves files from the web\n"
    " A network downloader for HTTP, HTTPS and FTP.\n"
    "\n"
    "Package: gcc\n"
    "Section: devel\n"
    "Description: GNU C compiler\n"
    " The GNU C compiler, a fairly portable optimizing compiler for C.\n"
    "\n"
    "Package: g++\n"
    "Section: devel\n"
    "Description: GNU C++ compiler\n"
    "\n"
    "Package: clang\n"
    "Section: devel\n"
    "Description: C, C++ and Objective-C compiler\n"
    "\n"
    "Package: python3\n"
    "Section: python\n"
    "Description: interactive high-level object-oriented language\n"
    "\n"
    "Package: sqlite3\n"
    "Section: database\n"
    "Description: command line interface for SQLite 3\n"
    " A small database engine in a single file, with an interactive shell.\n"
    "\n"
    "Package: postgresql\n"
    "Section: database\n"
    "Description: object-relational SQL database\n"
    "\n"
    "Package: unixodbc\n"
    "Section: database\n"
    "Description: basic ODBC tools\n"
    "\n"
    "Package: gimp\n"
    "Section: graphics\n"
    "Description: GNU Image Manipulation Program\n"
    " An image editor for photo retouching, image composition and authoring.\n"
    "\n"
    "Package: inkscape\n"
    "Section: graphics\n"
    "Description: vector-based drawing program\n"
    "\n"
    "Package: vlc\n"
    "Section: video\n"
    "Description: multimedia player and streamer\n"
    "\n"
    "Package: audacity\n"
    "Section: sound\n"
    "Description: fast, cross-platform audio editor\n"
    "\n"
    "Package: git\n"
    "Section: vcs\n"
    "Description: fast, scalable, distributed revision control system\n"
    "\n"
    "Package: openssh-client\n"
    "Section: net\n"
    "Description: secure shell (SSH) client, for secure access to remote machines\n"
    "\n"
    "Package: rsync\n"
    "Section: net\n"
    "Description: fast, versatile, remote (and local) file-copying tool\n"
    "\n"
    "Package: 0ad\n"
    "Section: games\n"
    "Description: Real-time strategy game of ancient warfare\n"
    "\n"
    "Package: bsdgames\n"
    "Section: games\n"
    "Description: collection of classic text based games\n";

// Which kept field a line names; kOther covers every other field and makes the parser skip that
// field's continuation lines.
enum class CField { kOther, kName, kSection, kDescription };

// The field name must match in full, ignoring case, so "package" counts as Package but "Packages"
// does not.
CField FieldOf(std::string_view name) {
  auto is = [&](const char* wanted) {
    // The length check comes first, so strncasecmp only compares names of equal length and a
    // prefix never matches.
    return name.size() == std::char_traits<char>::length(wanted) &&
           strncasecmp(name.data(), wanted, name.size()) == 0;
  };
  if (is("Package")) return CField::kName;
  if (is("Section")) return CField::kSection;
  if (is("Description")) return CField::kDescription;
  return CField::kOther;
}

// Removes only blanks and tabs at both ends; other whitespace, such as a form feed, stays.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Worked example: "Package: nano", "Description: small", " A b", " .", " C" then a blank line
// gives name "nano", empty section and description "small\nA b\n\nC".
std::vector<CPackage> ParsePackageList(std::istream& in) {
  std::vector<CPackage> packages;
  CPackage current;
  bool has_name = false;
  CField field = CField::kOther;
  // Resetting field here keeps a continuation line that follows a blank line from joining the
  // previous package's description.
  auto finish = [&] {
    // A paragraph with no non-empty Package value is dropped, whatever other fields it had.
    if (has_name) packages.push_back(std::move(current));
    current = CPackage();
    has_name = false;
    field = CField::kOther;
  };
  std::string line;
  while (std::getline(in, line)) {
    // Drops one carriage return of a CRLF line end before any other test, so such a line that is
    // otherwise blank still ends a paragraph.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line of only blanks and tabs ends the paragraph just as an empty line does.
    if (Trim(line).empty()) {
      finish();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // Only the description keeps its continuation lines.
      if (field != CField::kDescription) continue;
      // Only the first character is removed, so further indentation stays part of the description
      // line.
      std::string_view rest = std::string_view(line).substr(1);
      // A continuation line of just "." (blanks around it allowed) adds an empty line to the
      // description.
      if (Trim(rest) == ".") rest = std::string_view();
      current.description += '\n';
      current.description += rest;
      continue;
    }
    const size_t colon = line.find(':');
    // A line without a colon sets field to kOther, so the continuation lines after it are skipped.
    if (colon == std::string::npos) {
      field = CField::kOther;
      continue;
    }
    // The name before the colon is compared untrimmed, so "Package :x" counts as some other field.
    field = FieldOf(std::string_view(line).substr(0, colon));
    const std::string value(Trim(std::string_view(line).substr(colon + 1)));
    switch (field) {
      case CField::kName:
        current.name = value;
        // A Package field that appears again replaces the name, and an empty value clears
        // has_name.
        has_name = !value.empty();
        break;
      case CField::kSection:
        current.section = value;
        break;
      case CField::kDescription:
        // A second Description field replaces the first one together with its continuation lines.
        current.description = value;
        break;
      case CField::kOther:
        break;
    }
  }
  // Flushes the last paragraph when the input does not end with a blank line.
  finish();
  return packages;
}

// The view refers to a constant with static storage, so it stays valid for the whole program.
std::string_view SamplePackageList() { return kSample; }

// The table is dropped and created again first, so any rows from an earlier load are gone before
// the insert.
void LoadPackages(COdbcSession& database, const std::vector<CPackage>& packages) {
  const std::string table = kCorpusTable;
  database.Run("drop table if exists " + table);
  database.Run("create table " + table +
               " (ID INTEGER PRIMARY KEY, NAME VARCHAR(200), SECTION VARCHAR(100),"
               " DESCRIPTION TEXT)");
  std::vector<std::vector<std::string>> rows;
  rows.reserve(packages.size());
  for (size_t package_idx = 0; package_idx < packages.size(); ++package_idx) {
    const CPackage& package = packages[package_idx];
    // Every value goes in as a string; the ID is the package's position plus one, for example the
    // third package gets "3".
    rows.push_back({std::to_string(package_idx + 1), package.name, package.section,
                    package.description});
  }
  // One parameterised statement is run once for each row, in the order of packages.
  database.RunForEach("insert into " + table + " (ID, NAME, SECTION, DESCRIPTION)"
                      " values (?, ?, ?, ?)",
                      rows);
}
