/*
 * Tests CCodeSample against FakeView, which records every page, path, caption, navigation change
 * and message in call order, so that each test can compare whole sequences. The fixture fills a
 * temporary application folder with the default syntax file, a sample page and a second syntax
 * file. The tests then drive the sample through its setters, Run and ReadProperties. GetVBScript
 * is tested on its own with a table of named pages.
 */
#include "codesample/CodeSample.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "codesample/tests/support/TestSyntax.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/TempFolder.h"

namespace {

using codesample_test::WriteFile;

// Records what the control shows.
class FakeView : public ICodeSampleView {
 public:
  // Pages and captions are turned into UTF-8 so that they compare to narrow literals and failures
  // print readable text.
  void ShowPage(const std::u16string& html, const std::string& page_path) override {
    pages.push_back(WideToUtf8(html));
    page_paths.push_back(page_path);
  }
  void SetRunCaption(std::u16string_view caption) override { captions.push_back(WideToUtf8(caption)); }
  void SetNavigationVisible(bool visible) override { navigation.push_back(visible); }
  void ShowCritical(const std::string& message) override { messages.push_back(message); }

  std::vector<std::string> pages;
  std::vector<std::string> page_paths;
  std::vector<std::string> captions;
  std::vector<bool> navigation;
  std::vector<std::string> messages;
};

// The script block ends its lines with LF alone; the expected pages below show how these lines
// come out.
constexpr char kPage[] =
    "<html><body><p>Sample</p><script language=\"VBScript\"><!--\n"
    "Dim x\n"
    "--></script></body></html>\n";

// An application folder holding the default syntax file and a page.
class CodeSampleTest : public testing::Test {
 protected:
  CodeSampleTest() {
    WriteFile(app_ / "vbscript.syn", codesample_test::kTestSyntax);
    WriteFile(app_ / "page.htm", kPage);
    WriteFile(app_ / "other.syn", codesample_test::OtherSyntax());
  }
  TempFolder app_;
  FakeView view_;
};

struct ScriptCase {
  const char* name;
  std::u16string page;
  std::u16string script;
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

// Only a lowercase "<script" is found, it must be followed by "<!--", and the block needs a
// closing "-->"; in every other case the script is empty.
const ScriptCase kScriptCases[] = {
    {"Normal", u"<p>a</p><script type=x><!--\r\nDim a\r\n--></script>", u"\r\nDim a\r\n"},
    {"NoScript", u"<p><!-- x --></p>", u""},
    {"NoCommentAfterScript", u"<!-- x --><script>x</script>", u""},
    {"UpperCaseScriptNotFound", u"<SCRIPT><!-- x --></SCRIPT>", u""},
    {"NoCommentEnd", u"<script><!-- x </script>", u""},
    {"TabsBecomeBlanks", u"<script><!--\ta\t\tb--></script>", u" a  b"},
    // Positions are not limited to 16 bits.
    {"BeyondCharacter32767",
     std::u16string(40000, u'p') + u"<script><!--" + std::u16string(40000, u'x') + u"--></script>",
     std::u16string(40000, u'x')},
};

class GetVBScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(GetVBScriptTest, FindsTheScriptBlock) {
  EXPECT_EQ(WideToUtf8(GetVBScript(GetParam().page)), WideToUtf8(GetParam().script));
}

INSTANTIATE_TEST_SUITE_P(Pages, GetVBScriptTest, testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodeSampleTest, CodeViewAndRunningViewOfAPage) {
  CCodeSample sample(view_, app_.Path());
  EXPECT_TRUE(view_.pages.empty());
  sample.SetHTMLFilePath(app_ / "page.htm");
  ASSERT_EQ(view_.pages.size(), 1u);
  // Lines that end in LF alone are lines all the same.
  EXPECT_EQ(view_.pages[0],
            "<!doctype html public \"-//W3C//DTD HTML 4.0 //EN\"> "
            "<html><head><title>Title here!</title></head><body bgcolor=\"#FFFFF0\">"
            "<font size=\"-1\" face=\"Tahoma, Arial\"><table>\r\n\r\n"
            "<tr><td nowrap><font size=-1></td></tr><tr>\r\n"
            "<td nowrap><font size=-1></font><font size=-1 color=\"#0000FF\"><b>Dim</b></font>"
            "<font size=-1> x</td></tr><tr>\r\n"
            "<td nowrap><font size=-1></td></tr><tr>\r\n</tr>"
            "\r\n\r\n</table></font></body></html>");
  EXPECT_EQ(view_.page_paths[0], app_ / "page.htm");
  // Run switches between the views, and each caption names the view the next Run leads to, so two
  // Runs come back to the code view and to the same page.
  sample.Run();
  sample.Run();
  EXPECT_EQ(view_.captions, (std::vector<std::string>{"Run", "View Code", "Run"}));
  ASSERT_EQ(view_.pages.size(), 3u);
  // In the running view, LF line ends come out as CR LF, the final newline included.
  EXPECT_EQ(view_.pages[1], "<html><body><p>Sample</p><script language=\"VBScript\"><!--\r\n"
                            "Dim x\r\n--></script></body></html>\r\n");
  EXPECT_EQ(view_.pages[2], view_.pages[0]);
  EXPECT_TRUE(sample.ShowsCode());

  // A page that cannot be read gives an empty table and no message.
  sample.SetHTMLFilePath(app_ / "missing.htm");
  EXPECT_NE(view_.pages.back().find("<table>\r\n\r\n<tr></tr>\r\n\r\n</table>"), std::string::npos);
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(CodeSampleTest, GeneratedPageRunsTheScript) {
  CCodeSample sample(view_, app_.Path());
  EXPECT_EQ(WideToUtf8(sample.GenerateHTMLWithScript(u"MsgBox 1")),
            "<!doctype html public \"-//W3C//DTD HTML 4.0 //EN\"> "
            "<html><head><title>Title here!</title></head><body bgcolor=\"#FFFFF0\">"
            "<script language=\"VBScript\" type=\"text/vbscript\"><!--MsgBox 1"
            "--></script><noscript></noscript></body></html>");
}

TEST_F(CodeSampleTest, UnreadableSyntaxFileFallsBackToTheDefault) {
  CCodeSample sample(view_, app_.Path());
  EXPECT_EQ(sample.GetSyntaxFilePath(), app_ / "vbscript.syn");
  // A page coloured by other.syn is recognised by its colour #123456.
  sample.SetSyntaxFilePath(app_ / "other.syn");
  sample.SetHTMLFilePath(app_ / "page.htm");
  EXPECT_NE(view_.pages.back().find("#123456"), std::string::npos);
  // The message names the file and why it could not serve.
  WriteFile(app_ / "plain.syn", "Keywords without a section\n");
  const struct {
    const char* file;
    const char* reason;
  } unusable[] = {
      {"missing.syn", ": No such file or directory"},
      {"plain.syn", " holds no section"},
      {".", ": Is a directory"},
  };
  for (const auto& c : unusable) {
    view_.messages.clear();
    // Each case starts again from other.syn, so falling back to the default path shows up as a
    // change.
    sample.SetSyntaxFilePath(app_ / "other.syn");
    sample.SetSyntaxFilePath(app_ / c.file);
    EXPECT_EQ(view_.messages, (std::vector<std::string>{
                                  "Error loading syntax file... Using default syntax.\n" +
                                  (app_ / c.file) + c.reason}));
    EXPECT_EQ(sample.GetSyntaxFilePath(), app_ / "vbscript.syn");
    sample.SetHTMLFilePath(app_ / "page.htm");
    EXPECT_NE(view_.pages.back().find("#FFFFF0"), std::string::npos) << c.file;
  }
}

// With no default syntax file, the failures are reported in this order: the default, then the
// requested file, then the default again; no page is ever shown.
TEST(CodeSampleNoDefaultTest, NoDefaultSyntaxShowsNothing) {
  TempFolder app;
  WriteFile(app / "page.htm", kPage);
  FakeView view;
  CCodeSample sample(view, app.Path());
  sample.SetSyntaxFilePath(app / "missing.syn");
  sample.SetHTMLFilePath(app / "page.htm");
  const std::string no_default =
      "Default syntax file does not exist\n" + (app / "vbscript.syn") + ": No such file or directory";
  EXPECT_EQ(view.messages,
            (std::vector<std::string>{no_default,
                                      "Error loading syntax file... Using default syntax.\n" +
                                          (app / "missing.syn") + ": No such file or directory",
                                      no_default}));
  EXPECT_TRUE(view.pages.empty());
}

TEST_F(CodeSampleTest, PlaceholdersBecomeFolders) {
  nvx_test::InstallFolder install;
  CCodeSample sample(view_, app_.Path());
  // Only the uppercase names are replaced, and every occurrence in the text is. The install home
  // already ends with a separator, so the backslash after [NORVEX_HOME] is absorbed, and
  // "[NORVEX_HOME]y" gives the home followed by "y".
  EXPECT_EQ(sample.ReplacePlaceholders("[APPLICATION]\\vbscript.syn"), app_ / "vbscript.syn");
  EXPECT_EQ(sample.ReplacePlaceholders("[APPLICATION]"), app_.Path());
  EXPECT_EQ(sample.ReplacePlaceholders("[NORVEX_HOME]\\x.htm|[NORVEX_HOME]y|[application]"),
            install.Home() + "x.htm|" + install.Home() + "y|[application]");
  sample.SetSyntaxFilePath("[APPLICATION]\\other.syn");
  EXPECT_EQ(sample.GetSyntaxFilePath(), app_ / "other.syn");
  WriteFile(install.Home() + "page.htm", kPage);
  sample.SetHTMLFilePath("[NORVEX_HOME]\\page.htm");
  EXPECT_EQ(sample.GetHTMLFilePath(), install.Home() + "page.htm");
  EXPECT_NE(view_.pages.back().find("<b>Dim</b>"), std::string::npos);

  // Once the registry value for the home is gone, only [NORVEX_HOME] fails; [APPLICATION] still
  // resolves.
  RegistryDelete("home");
  EXPECT_THROW(sample.ReplacePlaceholders("[NORVEX_HOME]\\x"), std::runtime_error);
  EXPECT_EQ(sample.ReplacePlaceholders("[APPLICATION]\\x"), app_ / "x");
}

TEST_F(CodeSampleTest, PersistedPropertiesInOrderEachOnItsOwn) {
  std::vector<std::string> asked;
  CCodeSample sample(view_, app_.Path());
  sample.ReadProperties([&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    if (name == "HTMLFilePath") return app_ / "page.htm";
    // An unrecognised truth value leaves the bar hidden and never reaches the view.
    if (name == "NavigationVisible") return "maybe";
    return "[APPLICATION]\\other.syn";
  });
  // Properties are read in this fixed order, whatever the reader returns.
  EXPECT_EQ(asked, (std::vector<std::string>{"HTMLFilePath", "NavigationVisible", "SyntaxFilePath"}));
  EXPECT_TRUE(view_.navigation.empty());
  EXPECT_FALSE(sample.GetNavigationVisible());
  // The first view shown after loading is coloured by the given syntax file.
  EXPECT_NE(view_.pages.back().find("#123456"), std::string::npos);
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(CodeSampleTest, FailingPropertyIsSkipped) {
  CCodeSample sample(view_, app_.Path());
  sample.ReadProperties([&](std::string_view name) -> std::optional<std::string> {
    // A reader that throws costs only that property: no page is shown, yet NavigationVisible is
    // still applied.
    if (name == "HTMLFilePath") throw std::runtime_error("cannot be read");
    if (name == "NavigationVisible") return "True";
    return std::nullopt;
  });
  EXPECT_EQ(view_.navigation, (std::vector<bool>{true}));
  EXPECT_TRUE(view_.pages.empty());

  // A syntax file that lacks a section is reported; the next property is
  // still read.
  WriteFile(app_ / "broken.syn", "[Syntax]\nSingleComment='\n");
  // broken.syn has a [Syntax] section but no Colors, so it loads, and the missing section comes to
  // light only when the page is coloured.
  CCodeSample broken(view_, app_.Path());
  broken.SetSyntaxFilePath(app_ / "broken.syn");
  view_.navigation.clear();
  broken.ReadProperties([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTMLFilePath") return app_ / "page.htm";
    if (name == "NavigationVisible") return "-1";
    return std::nullopt;
  });
  EXPECT_EQ(view_.messages, (std::vector<std::string>{"The syntax file has no section \"Colors\""}));
  // "-1" counts as true, as "True" did above.
  EXPECT_EQ(view_.navigation, (std::vector<bool>{true}));
}

}  // namespace
