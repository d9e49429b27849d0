// A connection string as traces, messages and answers show it: the values
// of the pairs that name a password masked, read as connections are read,
// and every other character as it was; and the same pairs among the other
// words of any line shown.
#include <gtest/gtest.h>

#include <string>

#include "core/ConnectionRules.h"
#include "platform/CodePage.h"

namespace {

// One masking case: a name for the test, the input text and the text expected after masking.
struct MaskCase {
  const char* name;
  const char* text;
  const char* expected;
};

// Sample traces: in "{a;b}}c}" the "}}" stands for a brace inside the value, so the value runs to
// the last "}" and all of it becomes ***. Text after a closing brace, up to the next ';', is
// masked as well ("PWD={a} b;c" keeps ";c"). An empty value is left empty. Keys ending in PWD or
// Password are masked, while PwdFile and passwords_are are not.
const MaskCase kMaskCases[] = {
    {"PwdItem", "DSN=shop;UID=sa;PWD=secret;", "DSN=shop;UID=sa;PWD=***;"},
    {"AnyCaseAtEnd", "dsn=shop;pwd=secret", "dsn=shop;pwd=***"},
    {"PasswordItem", "Server=x;Password = s3cr;et", "Server=x;Password = ***;et"},
    {"BracedWithSemicolon", "PWD={a;b}}c};UID=u", "PWD=***;UID=u"},
    {"BracedNeverClosed", "UID=u;PWD={a;b", "UID=u;PWD=***"},
    {"TextAfterTheBrace", "PWD={a} b;c;UID=u", "PWD=***;c;UID=u"},
    {"EmptyPasswordStays", "PWD=;UID=u", "PWD=;UID=u"},
    {"KeysEndingInSecretWords", "UPWD=x;MyPassword=y;host=h;sslpassword = {z}",
     "UPWD=***;MyPassword=***;host=h;sslpassword = ***"},
    {"OtherKeysUntouched", "PwdFile=/k;passwords_are=fine", "PwdFile=/k;passwords_are=fine"},
    {"QuoteIsPartOfThePassword", "DSN=x;PWD=se\"cret;UID=u", "DSN=x;PWD=***;UID=u"},
    {"LineBreakInsideAPassword", "DSN=x;PWD=a\r\nb;UID=u", "DSN=x;PWD=***;UID=u"},
    // A piece that is no pair stays as it stands; the pairs after it are read.
    {"PieceThatIsNoPair", "My shop; PWD=s3", "My shop; PWD=***"},
    {"DisplayName", "SHOP", "SHOP"},
    {"DisplayNameWithAPair", "Items PWD=hidden", "Items PWD=***"},
    {"FreeText",
     "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
     "files are sent again",
     "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
     "files are sent again"},
    {"PasswordWords", "the password is wrong: connect files pwd",
     "the password is wrong: connect files pwd"},
};

class ConnectionMaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(ConnectionMaskTest, OnlyPasswordValuesChange) {
  // Each case runs through both the narrow and the UTF-16 overload. The wide result is converted
  // back with WideToAnsi and compared with the same expected text.
  EXPECT_EQ(MaskConnectionString(std::string_view(GetParam().text)), GetParam().expected);
  EXPECT_EQ(WideToAnsi(MaskConnectionString(std::u16string_view(AnsiToWide(GetParam().text)))),
            GetParam().expected);
}

// The lambda takes each case's name field as the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Texts, ConnectionMaskTest, testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines that a person or a remote client reads: the pairs that name a
// password are read among the other words, and only their values change.
const MaskCase kLineCases[] = {
    {"ErrorText", "Unknown command PWD=s3 (Module:SaCmd,Method:TranslateW)",
     "Unknown command PWD=*** (Module:SaCmd,Method:TranslateW)"},
    {"LogLine", "4: PWD=s3", "4: PWD=***"},
    {"StatementInQuotes", "Statement \"SET CONNECTIONSTRING DSN=x;PWD=s3\" failed: no",
     "Statement \"SET CONNECTIONSTRING DSN=x;PWD=***\" failed: no"},
    {"SeveralPairsAndLines", "UID=u PWD=s1\r\nsslpassword=s2;Server=h",
     "UID=u PWD=***\r\nsslpassword=***;Server=h"},
    {"BlanksAndTabsAroundEquals", "Password = s3 and\tPWD\t=\ts4\tkept",
     "Password = *** and\tPWD\t=\t***\tkept"},
    {"QuotedValue", "password = \"s 3\" kept", "password = \"***\" kept"},
    {"BracedValue", "SSLPassword={a b}} c} and more", "SSLPassword=*** and more"},
    {"BracedNeverClosed", "x PWD={a b", "x PWD=***"},
    {"DoubledQuoteInside", "PWD=a\"\"b\" x", "PWD=***\" x"},
    {"DoubledQuoteEndsAQuotedWord", "o.Execute \"SET CONNECTIONSTRING \"\"PWD=s3\"\"\", True",
     "o.Execute \"SET CONNECTIONSTRING \"\"PWD=***\"\"\", True"},
    {"PairInsideAnotherValue", "GROUP=\"a PWD=s3\" UID=\"PWD\"",
     "GROUP=\"a PWD=***\" UID=\"PWD\""},
    {"NoNameBeforeEquals", "(=) == PWD=s3", "(=) == PWD=***"},
    {"AlreadyMasked", "PWD=***; Password=\"***\" x", "PWD=***; Password=\"***\" x"},
    {"EmptyValuesStay", "PWD= ;Password=\"\" x", "PWD= ;Password=\"\" x"},
    {"OtherKeysUntouched", "PwdFile=/k passwords_are=fine UID=pwd",
     "PwdFile=/k passwords_are=fine UID=pwd"},
    {"FreeText",
     "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
     "files are sent again",
     "The change made here stands, but the replica lags for G/F: cannot connect socket). Its "
     "files are sent again"},
    {"PasswordWords", "the password is wrong: connect files pwd; CONNECT shop ann s3",
     "the password is wrong: connect files pwd; CONNECT shop ann s3"},
};

// The line cases run MaskPasswordPairs over free text. A quoted value is masked inside its quotes,
// which stay. In "PWD=a\"\"b\" x" the value stops at the doubled quote and the rest is kept. A
// pair inside another pair's quoted value is still masked, and values that are empty or already
// *** are left as they are.
class LineMaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(LineMaskTest, OnlyPasswordValuesChange) {
  EXPECT_EQ(MaskPasswordPairs(std::string_view(GetParam().text)), GetParam().expected);
  EXPECT_EQ(WideToAnsi(MaskPasswordPairs(std::u16string_view(AnsiToWide(GetParam().text)))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineMaskTest, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
