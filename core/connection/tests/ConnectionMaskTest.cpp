// A connection string as traces, messages and answers show it: the values
// of the pairs that name a password masked, read as connections are read,
// and every other character as it was; and the same pairs among the other
// words of any line shown.
#include <gtest/gtest.h>

#include <string>

#include "core/connection/ConnectionRules.h"
#include "platform/CodePage.h"

namespace {

struct MaskCase {
  const char* name;
  const char* text;
  const char* expected;
};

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
  EXPECT_EQ(MaskConnectionString(std::string_view(GetParam().text)), GetParam().expected);
  EXPECT_EQ(WideToAnsi(MaskConnectionString(std::u16string_view(AnsiToWide(GetParam().text)))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ConnectionMaskTest, testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines that a person or a remote client reads: the pairs that name a
// password are read among the other words, and only their values change.
const MaskCase kLineCases[] = {
    {"ErrorText", "Unknown command PWD=s3 (Module:SaCmd,Method:TranslateW)\r\nNext level",
     "Unknown command PWD=***\r\nNext level"},
    {"LogLine", "4: PWD=s3", "4: PWD=***"},
    {"StatementInQuotes", "Statement \"SET CONNECTIONSTRING DSN=x;PWD=s3;UID=u\" failed",
     "Statement \"SET CONNECTIONSTRING DSN=x;PWD=***;UID=u\" failed"},
    {"SeveralPairsAndLines", "UID=u PWD=s1\r\nsslpassword=s2;Server=h",
     "UID=u PWD=***\r\nsslpassword=***;Server=h"},
    {"BlanksAndTabsAroundEquals", "Password = s3;PWD\t=\ts4", "Password = ***;PWD\t=\t***"},
    // A value runs as the driver manager reads it: to the next ";" or the
    // end of the line, whatever blanks and quotes it holds.
    {"BlankInsideTheValue", "The word DSN=MSRC;UID=u;PWD=open sesame9 is not expected here",
     "The word DSN=MSRC;UID=u;PWD=***"},
    {"TabInsideTheValue", "PWD=open\tsesame;UID=u", "PWD=***;UID=u"},
    {"QuoteInsideTheValue", "PWD=ab\"cd;UID=u", "PWD=***;UID=u"},
    {"DoubleQuotedValue", "password = \"s 3\" kept", "password = ***"},
    {"SingleQuotedValue", "DSN=x;PWD='my secret'", "DSN=x;PWD=***"},
    {"ClosingQuoteMaskedWithTheValue", "x.Frobnicate \"DSN=x;UID=u;PWD=my secret pass\"",
     "x.Frobnicate \"DSN=x;UID=u;PWD=***"},
    {"DoubledQuoteInside", "o.Execute \"SET CONNECTIONSTRING \"\"PWD=s3\"\"\", True",
     "o.Execute \"SET CONNECTIONSTRING \"\"PWD=***"},
    {"ValueAtTheEndOfALine", "PWD=s3\nUID=u\rPassword=s 4", "PWD=***\nUID=u\rPassword=***"},
    // A braced value runs to its closing brace ("}}" inside it is a brace)
    // and on to the next ";".
    {"BracedValue", "SSLPassword={a b}} c} and more;UID=u", "SSLPassword=***;UID=u"},
    {"BracedHoldingSemicolons", "SET\tCONNECTIONSTRING\tDSN=MSRC;UID=u;PWD={open;sesame};UID=v",
     "SET\tCONNECTIONSTRING\tDSN=MSRC;UID=u;PWD=***;UID=v"},
    {"BracedHoldingQuotesAndBraces", "PWD={a\"b;}};c'} x", "PWD=***"},
    {"TextAfterTheBrace", "FROBNICATE pwd={abc}Tail;x\nTail", "FROBNICATE pwd=***;x\nTail"},
    {"BracedNeverClosed", "x PWD={a b;c", "x PWD=***"},
    {"PairInsideAnotherValue", "GROUP=\"a PWD=s3\" UID=\"PWD\"", "GROUP=\"a PWD=***"},
    {"NoNameBeforeEquals", "(=) == PWD=s3", "(=) == PWD=***"},
    {"AlreadyMasked", "PWD=***; Password=***", "PWD=***; Password=***"},
    {"EmptyValuesStay", "PWD= ;Password=;x", "PWD= ;Password=;x"},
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

class LineMaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(LineMaskTest, OnlyPasswordValuesChange) {
  EXPECT_EQ(MaskPasswordPairs(std::string_view(GetParam().text)), GetParam().expected);
  EXPECT_EQ(WideToAnsi(MaskPasswordPairs(std::u16string_view(AnsiToWide(GetParam().text)))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineMaskTest, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
