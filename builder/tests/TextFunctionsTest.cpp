/*
 * Tests the text functions that a CGlobalDefs keeps per scope. A function is added with a scope, a
 * type and two parameters. CallFunctionW or CallFunction then rewrites a string in place with the
 * function of that scope and returns a status. Ignore-text cuts each span from its start mark
 * through its end mark. Other cases leave the text as it was.
 */
#include "builder/TextFunctions.h"

#include <string>

#include <gtest/gtest.h>

#include "core/GlobalDefs.h"

namespace {

// The wide-string type is set after the text; the ignore-text tests below pass both marks this
// way.
CValue Text(const char16_t* text) {
  CValue value;
  value.SetStrW(text);
  value.type = kValueWStr;
  return value;
}

CValue Number(int32_t number) {
  CValue value;
  value.ival = number;
  value.type = kValueInt;
  return value;
}

class TextFunctionsTest : public testing::Test {
 protected:
  // Only slots 0 and 1 are filled. The functions live in this test's own settings_.
  void Add(const char* scope, int32_t type, CValue first, CValue second) {
    CTextFunctions::Parameters parameters;
    parameters[0] = first;
    parameters[1] = second;
    CTextFunctions::AddFunction(settings_, scope, type, parameters);
  }
  void AddIgnore(const char* scope, const char16_t* start, const char16_t* end) {
    Add(scope, CTextFunctions::kIgnoreText, Text(start), Text(end));
  }
  // Works on a copy of text and returns it rewritten. The status must match: 0 by default, 1 where
  // the parameter types are wrong.
  std::u16string ApplyW(const char* scope, std::u16string text, int expected_result = 0) {
    EXPECT_EQ(CTextFunctions::CallFunctionW(settings_, scope, text), expected_result);
    return text;
  }

  CGlobalDefs settings_;
};

// Ignore-text: start text, end text, text -> result.
struct IgnoreCase {
  const char* name;
  const char16_t* start;
  const char16_t* end;
  const char16_t* text;
  const char16_t* result;
};

// Traced: "a<b>c<d>e" loses "<b>" and "<d>", giving "ace". A start mark with no end cuts to the
// end of the text. An end mark alone, an empty mark or empty text changes nothing.
const IgnoreCase kIgnoreCases[] = {
    {"TwoSpans", u"<", u">", u"a<b>c<d>e", u"ace"},
    {"StartWithoutEnd", u"<", u">", u"ab<cd", u"ab"},
    {"NoStart", u"<", u">", u"plain > text", u"plain > text"},
    {"LongMarks", u"/*", u"*/", u"x/* y */z/**/", u"xz"},
    {"WholeText", u"[", u"]", u"[all]", u""},
    {"EmptyStart", u"", u">", u"a>b", u"a>b"},
    {"EmptyEnd", u"<", u"", u"a<b", u"a<b"},
    {"EmptyText", u"<", u">", u"", u""},
};

class IgnoreTextTest : public TextFunctionsTest, public testing::WithParamInterface<IgnoreCase> {};

TEST_P(IgnoreTextTest, RemovesMarkedSpans) {
  const IgnoreCase& c = GetParam();
  AddIgnore("T", c.start, c.end);
  EXPECT_EQ(ApplyW("T", c.text), c.result);
}

INSTANTIATE_TEST_SUITE_P(Spans, IgnoreTextTest, testing::ValuesIn(kIgnoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two numbers for ignore-text, two texts for sub-text, and a number as the second replace-text
// parameter each give status 1 and unchanged text.
TEST_F(TextFunctionsTest, WrongParameterTypesLeaveTextUnchanged) {
  Add("IGN", CTextFunctions::kIgnoreText, Number(1), Number(2));
  Add("SUB", CTextFunctions::kSubText, Text(u"<"), Text(u">"));
  Add("REP", CTextFunctions::kReplaceText, Text(u"<"), Number(2));
  EXPECT_EQ(ApplyW("IGN", u"a<b>", 1), u"a<b>");
  EXPECT_EQ(ApplyW("SUB", u"a<b>", 1), u"a<b>");
  EXPECT_EQ(ApplyW("REP", u"a<b>", 1), u"a<b>");
}

// With these parameter types, sub-text, replace-text and the unknown type 7 return 0 and still
// change nothing. All three stay stored.
TEST_F(TextFunctionsTest, SubTextReplaceTextAndUnknownTypesLeaveTextUnchanged) {
  Add("SUB", CTextFunctions::kSubText, Number(1), Number(2));
  Add("REP", CTextFunctions::kReplaceText, Text(u"a"), Text(u"b"));
  Add("SEVEN", 7, Text(u"a"), Text(u"b"));
  EXPECT_EQ(ApplyW("SUB", u"abc"), u"abc");
  EXPECT_EQ(ApplyW("REP", u"abc"), u"abc");
  EXPECT_EQ(ApplyW("SEVEN", u"abc"), u"abc");
  EXPECT_EQ(settings_.TextFunctions.GetCount(), 3);
}

// Only the first function of a scope acts. RemoveFunction drops that one, so the second then cuts
// "[c]", and the flag stays set while a function remains.
TEST_F(TextFunctionsTest, FirstFunctionOfAScopeActsUntilRemoved) {
  AddIgnore("T", u"<", u">");
  AddIgnore("T", u"[", u"]");
  EXPECT_EQ(ApplyW("T", u"a<b>[c]"), u"a[c]");
  CTextFunctions::RemoveFunction(settings_, "T");
  EXPECT_EQ(ApplyW("T", u"a<b>[c]"), u"a<b>");
  EXPECT_EQ(settings_.TextFunctionsPresent, 1);
}

// "articles" and "Articles" match nothing registered as "ARTICLES", so neither the call nor the
// removal acts.
TEST_F(TextFunctionsTest, ScopeMatchesByteForByte) {
  AddIgnore("ARTICLES", u"<", u">");
  EXPECT_EQ(ApplyW("articles", u"a<b>"), u"a<b>");
  CTextFunctions::RemoveFunction(settings_, "Articles");
  EXPECT_EQ(settings_.TextFunctions.GetCount(), 1);
  EXPECT_EQ(settings_.TextFunctionsPresent, 1);
}

TEST_F(TextFunctionsTest, FlagFollowsTheList) {
  EXPECT_EQ(settings_.TextFunctionsPresent, 0);
  AddIgnore("A", u"<", u">");
  EXPECT_EQ(settings_.TextFunctionsPresent, 1);
  CTextFunctions::RemoveFunction(settings_, "A");
  EXPECT_EQ(settings_.TextFunctionsPresent, 0);
  AddIgnore("A", u"<", u">");
  AddIgnore("B", u"<", u">");
  CTextFunctions::RemoveAllFunctions(settings_);
  EXPECT_EQ(settings_.TextFunctionsPresent, 0);
  EXPECT_EQ(settings_.TextFunctions.GetCount(), 0);
}

TEST_F(TextFunctionsTest, AddedValuesAreCopies) {
  CValue start = Text(u"<");
  Add("T", CTextFunctions::kIgnoreText, start, Text(u">"));
  start.SetStrW(u"a");
  EXPECT_EQ(ApplyW("T", u"a<b>c"), u"ac");
}

// For 8-bit text, byte 0x80 must come out as U+20AC for the span through "!" to be cut, and byte
// 0xE9 must come back unchanged.
TEST_F(TextFunctionsTest, EightBitTextGoesThroughTheCodePage) {
  AddIgnore("T", u"\u20ac", u"!");
  std::string text = "caf\xe9 \x80skip! end";
  EXPECT_EQ(CTextFunctions::CallFunction(settings_, "T", text), 0);
  EXPECT_EQ(text, "caf\xe9  end");
}

// Each scope keeps its own function, so calling both scopes in turn applies both to one string.
TEST_F(TextFunctionsTest, TableThenColumnFunctionBothAct) {
  AddIgnore("NEWS", u"<", u">");
  AddIgnore("NEWS.BODY", u"[", u"]");
  std::string text = "a<b>c[d]e";
  CTextFunctions::CallFunction(settings_, "NEWS", text);
  CTextFunctions::CallFunction(settings_, "NEWS.BODY", text);
  EXPECT_EQ(text, "ace");
}

}  // namespace
