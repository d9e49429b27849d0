// The package-list reader on a small fixed sample, and the built-in list.
#include "tools/Corpus.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Lets googletest show a package in a failed comparison as its name, section and description
// between braces, so a mismatch in the vectors below names the fields that differ.
void PrintTo(const CPackage& package, std::ostream* out) {
  *out << "{" << package.name << " | " << package.section << " | " << package.description
       << "}";
}

namespace {

// Wraps the text in a stream because ParsePackageList reads from a stream, so each test can pass a
// literal.
std::vector<CPackage> Parse(const std::string& text) {
  std::istringstream in(text);
  return ParsePackageList(in);
}

// Three paragraphs as `apt-cache dumpavail` prints them, with the fields in
// their usual places, a folded Tag field and a long description.
constexpr char kDumpavail[] =
    "Package: 0ad\n"
    "Version: 0.0.26-3\n"
    "Depends: 0ad-data (>= 0.0.26), libc6 (>= 2.34)\n"
    "Description: Real-time strategy game of ancient warfare\n"
    "Homepage: https://play0ad.com/\n"
    "Description-md5: d943033bedada21853d2ae54a2578a7b\n"
    "Tag: game::strategy, interface::graphical, interface::x11, role::program,\n"
    " uitoolkit::sdl, uitoolkit::wxwidgets, use::gameplaying,\n"
    " x11::application\n"
    "Section: games\n"
    "Priority: optional\n"
    "\n"
    "Package: nano\n"
    "Section: editors\n"
    "Description: small, friendly text editor\n"
    " GNU nano is an easy-to-use text editor.\n"
    " .\n"
    " It has search and replace.\n"
    "SHA256: 0a40074c844a304688e503dd0c3f8b04e10e40f6f81b8bad260e07c54aa37864\n"
    "\n"
    "Package: caf\xc3\xa9-tools\n"
    "Description: tools with a UTF-8 name\n";

// The expected values show the rules. 0ad keeps only its one-line description, and its folded Tag
// lines never reach it. nano's continuation lines lose their leading space, and the " ." line
// becomes an empty line, hence "\n\n". The third paragraph has no Section, so its section is
// empty. It is still read although the text ends without a blank line.
TEST(CorpusTest, ReadsNameSectionAndDescriptionOfEachParagraph) {
  const std::vector<CPackage> expected = {
      {"0ad", "games", "Real-time strategy game of ancient warfare"},
      {"nano", "editors",
       "small, friendly text editor\nGNU nano is an easy-to-use text editor.\n\n"
       "It has search and replace."},
      {"caf\xc3\xa9-tools", "", "tools with a UTF-8 name"},
  };
  EXPECT_EQ(Parse(kDumpavail), expected);
}

// Puts a CR before every LF and adds blank lines before and after. The parse must equal the plain
// one, so CRs are stripped and runs of blank lines never make empty packages.
TEST(CorpusTest, CarriageReturnsAndBlankRunsChangeNothing) {
  std::string with_cr;
  for (char c : std::string(kDumpavail)) {
    if (c == '\n') with_cr += "\r";
    with_cr += c;
  }
  EXPECT_EQ(Parse("\n\n" + with_cr + "\n\n\n"), Parse(kDumpavail));
}

// One text and the packages it must give. The name is both the test's suffix and what a failure
// prints.
struct ParseCase {
  const char* name;
  const char* text;
  std::vector<CPackage> packages;
};

// The first case traces the trimming. "description:  first  " keeps "first", with spaces cut on
// both sides. "  second" loses only one leading space, leaving " second", so the joined
// description is "first\n second".
const ParseCase kParseCases[] = {
    {"FieldNamesMatchInAnyCase", "package: a\nSECTION: x\ndescription:  first  \n  second\n",
     {{"a", "x", "first\n second"}}},
    {"ParagraphWithoutPackageIsSkipped", "Section: lost\nDescription: no name\n\nPackage: b\n",
     {{"b", "", ""}}},
    // A continuation line of another field must not reach the description.
    {"ContinuationOfOtherFieldIsDropped", "Package: c\nDescription: one\nTag: x,\n y\n",
     {{"c", "", "one"}}},
    {"LineWithoutColonEndsTheField", "Package: d\nDescription: one\nstray\n two\n",
     {{"d", "", "one"}}},
    {"EmptyInputGivesNoPackage", "", {}},
};

// Prints only the case's name, so a failed case is identified without dumping its whole text.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsThePackages) {
  EXPECT_EQ(Parse(GetParam().text), GetParam().packages);
}

// The generator turns each case's name into the test's name. googletest accepts only letters,
// digits and underscores there, so every name above is one word.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The built-in list must give at least 20 packages, each with a section and a description. Putting
// the names into a set and comparing sizes shows that no name appears twice.
TEST(CorpusTest, BuiltInListHasDistinctDescribedPackages) {
  std::istringstream in{std::string(SamplePackageList())};
  const std::vector<CPackage> packages = ParsePackageList(in);
  ASSERT_GE(packages.size(), 20u);
  std::set<std::string> names;
  for (const CPackage& package : packages) {
    EXPECT_FALSE(package.section.empty()) << package.name;
    EXPECT_FALSE(package.description.empty()) << package.name;
    names.insert(package.name);
  }
  EXPECT_EQ(names.size(), packages.size());
}

}  // namespace
