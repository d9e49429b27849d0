// A connection string as traces, messages and answers show it: the values
// of the pairs that name a password masked, read as connections are read,
// and every other character as it was; and the same pairs among the other
// words of any line shown.
#include <gtest/gtest.h>

#include <optional>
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

namespace {

// A user name, a password or a connection string beyond Windows-1252 is
// refused, naming the value, where it was given and the character's
// position; a character is shown only where it cannot be a password's.
struct LoginCase {
  const char* name;
  std::u16string text;
  LoginValue value;
  const char* expected;        // part of the refusal; "" for none
  std::u16string never_shown;  // what the refusal must not hold; u"" for nothing
};

const LoginCase kLoginCases[] = {
    {"User", u"nvx\u0141", LoginValue::kUser,
     "The user name given to CONNECT holds the character '\xC5\x81' (U+0141) at position 4",
     u""},
    {"UserBeyondTheBasicPlane", u"a\U0001F600b\u0141", LoginValue::kUser,
     "(U+1F600) at position 2", u""},
    {"Password", u"p\u0101ss", LoginValue::kPassword,
     "The password given to CONNECT holds a character that Windows-1252 cannot hold at "
     "position 2 (the character is not shown)",
     u"\u0101"},
    {"PasswordCodeNotShownEither", u"\U0001F600", LoginValue::kPassword, "at position 1",
     u"1F600"},
    {"StringPassword", u"DSN=PGU8;UID=nvx;PWD={p\u0101;ss}", LoginValue::kConnectionString,
     "The connection string given to CONNECT holds a character that Windows-1252 cannot hold "
     "at position 24, in the value of PWD (the character is not shown)",
     u"\u0101"},
    {"StringUser", u"DSN=PGU8;uid=nvx\u0141;PWD=x", LoginValue::kConnectionString,
     "at position 17, in the value of UID", u"\u0141"},
    {"StringKey", u"DSN=PGU8;U\u0141D=x", LoginValue::kConnectionString,
     "at position 11, outside the value of any pair", u"\u0141"},
    // A control character: refused wherever it stands in a data source,
    // a user name or a password, showing none of the value; in a
    // connection string, in the value of a user's or a password's pair,
    // while a tab around a key or a value is a blank there.
    {"UserTab", u"usr\ts3cr3t", LoginValue::kUser,
     "The user name given to CONNECT holds a tab at position 4 (the value is not shown): no "
     "login is tried with a user name that holds a control character; CONNECT's words are "
     "separated by blanks, never by tabs",
     u"s3cr3t"},
    {"PasswordTab", u"\ts3cr3t", LoginValue::kPassword,
     "The password given to CONNECT holds a tab at position 1 (the value is not shown)",
     u"s3cr3t"},
    {"DataSourceTab", u"PGU8\ts3cr3t", LoginValue::kDataSource,
     "The data source name given to CONNECT holds a tab at position 5", u"s3cr3t"},
    {"PasswordLineFeed", u"s3\ncr3t", LoginValue::kPassword, "holds a line feed at position 3",
     u"cr3t"},
    {"UserDelete", u"\U0001F600a\u007fs3cr3t", LoginValue::kUser,
     "holds a control character at position 3", u"s3cr3t"},
    {"StringUserTab", u"DSN=PGU8;UID=usr\ts3cr3t;PWD=x", LoginValue::kConnectionString,
     "The connection string given to CONNECT holds a tab at position 17, in the value of UID "
     "(the value is not shown)",
     u"s3cr3t"},
    {"StringPasswordControl", u"DSN=PGU8;UID=nvx;Password={s3\u0001cr3t}",
     LoginValue::kConnectionString, "holds a control character at position 30, in the value "
     "of PASSWORD", u"cr3t"},
    {"StringTabsAsBlanks", u"DSN=PGU8;\tUID=\tnvx\t;PWD=\ts3cr3t\t", LoginValue::kConnectionString,
     "", u""},
    {"StringTabInAnotherValue", u"DSN=PGU8;UID=nvx;ConnSettings={a\tb}",
     LoginValue::kConnectionString, "", u""},
    // Every character of 1252, "?" and the euro sign among them, is kept.
    {"CodePageText", u"p\u20ac?\u00e9\u0081\u00ff", LoginValue::kPassword, "", u""},
};

class LoginTextRefusalTest : public testing::TestWithParam<LoginCase> {};

TEST_P(LoginTextRefusalTest, RefusalNamesTheValueAndShowsNoPassword) {
  const LoginCase& c = GetParam();
  const std::optional<std::u16string> refused = LoginTextRefusal(c.text, c.value, "CONNECT");
  if (*c.expected == '\0') {
    EXPECT_EQ(refused, std::nullopt);
    return;
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(WideToUtf8(*refused).find(c.expected), std::string::npos) << WideToUtf8(*refused);
  if (!c.never_shown.empty()) {
    EXPECT_EQ(refused->find(c.never_shown), std::u16string::npos) << WideToUtf8(*refused);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, LoginTextRefusalTest, testing::ValuesIn(kLoginCases),
                         [](const testing::TestParamInfo<LoginCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
