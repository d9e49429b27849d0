// A connection string as traces, messages and answers show it: the values
// of the pairs that name a password masked, read as connections are read,
// and every other character as it was.
#include <gtest/gtest.h>

#include <string>

#include "core/ConnectionRules.h"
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

}  // namespace
