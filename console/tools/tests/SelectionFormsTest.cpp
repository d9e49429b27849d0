// The checks of the server, group and folder dialogs.
#include "console/tools/SelectionForms.h"

#include <gtest/gtest.h>

using namespace console;

namespace {

// One row per text. Each flag says whether that check refuses the text, and a non-empty error text
// means refused.
struct NameCase {
  const char* name;
  QString text;
  bool alias_refused;
  bool group_refused;
};

// Display names refuse empty text, "#", double quotes and line breaks. Group names refuse "/",
// "\", ".." and control characters such as NUL, tab, CR and LF, but accept empty text. The NUL row
// is built from QChar(0) because a char literal would end at the NUL.
const NameCase kNameCases[] = {
    {"Plain", "Night Jobs", false, false},
    {"Empty", "", true, false},  // an empty group name means "choose from the list"
    {"Hash", "a#b", true, false},
    {"Quote", "a\"b", true, false},
    {"LineBreak", "a\nb", true, true},
    {"CarriageReturn", "a\rb", true, true},
    {"Slash", "a/b", false, true},
    {"Backslash", "a\\b", false, true},
    {"DotDot", "..", false, true},
    {"Nul", QString("a") + QChar(0) + "b", false, true},
    {"Tab", "a\tb", false, true},
};

class SelectionNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(SelectionNameTest, RefusesWhatCannotBeStored) {
  EXPECT_EQ(!ServerAliasError(GetParam().text).isEmpty(), GetParam().alias_refused);
  EXPECT_EQ(!GroupNameError(GetParam().text).isEmpty(), GetParam().group_refused);
}

// The row's name becomes the test name's suffix, so each name must be unique.
INSTANTIATE_TEST_SUITE_P(Names, SelectionNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SelectionFormsTest, RefusalsNameTheText) {
  EXPECT_EQ(ServerAliasError("a#b"),
            "The display name \"a#b\" cannot be used: it holds \"#\", a double quote or a line "
            "break");
  EXPECT_EQ(GroupNameError("../x"),
            "The group name \"../x\" cannot be used: a group name holds no \"/\", \"\\\", \"..\" "
            "or control character");
}

// A slash is added only when missing, so "/" and "/data/" come back unchanged and empty text stays
// empty.
TEST(SelectionFormsTest, ChosenFolderEndsInOneSlash) {
  EXPECT_EQ(ChosenFolder("/data"), "/data/");
  EXPECT_EQ(ChosenFolder("/"), "/");
  EXPECT_EQ(ChosenFolder("/data/"), "/data/");
  EXPECT_EQ(ChosenFolder(""), "");
}

}  // namespace
