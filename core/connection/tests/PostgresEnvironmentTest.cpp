// The PG* variables and a string read back from the data folder: what the
// installed PostgreSQL client library reads is never left alone, and the
// server's own variables do not refuse a string.
#include "core/connection/PostgresEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SharedLibrary.h"

namespace {

using testing::HasSubstr;

// Sets variables while it lives; they get their old values back after.
class CVariables {
 public:
  explicit CVariables(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const auto& [name, value] : variables) {
      const char* held = std::getenv(name.c_str());
      held_.emplace_back(name, held ? std::optional<std::string>(held) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~CVariables() {
    for (const auto& [name, value] : held_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  CVariables(const CVariables&) = delete;
  CVariables& operator=(const CVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> held_;
};

// The texts of the client library's file that name a PG* variable: every
// run of letters, digits and "_" starting with "PG" and ending at a NUL
// (the form in which getenv's argument is stored), but the result codes.
std::vector<std::string> VariablesNamedIn(const std::string& bytes) {
  std::vector<std::string> names;
  for (size_t at = bytes.find("PG"); at != std::string::npos; at = bytes.find("PG", at + 1)) {
    size_t end = at;
    while (end < bytes.size() && (std::isupper(static_cast<unsigned char>(bytes[end])) ||
                                  std::isdigit(static_cast<unsigned char>(bytes[end])) ||
                                  bytes[end] == '_')) {
      ++end;
    }
    const bool starts = at == 0 || bytes[at - 1] == '\0';
    const std::string name = bytes.substr(at, end - at);
    if (starts && end < bytes.size() && bytes[end] == '\0' && !name.starts_with("PGRES_")) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(PostgresEnvironmentTest, WhatTheClientLibraryReadsIsNeverLeftAlone) {
  const std::optional<std::string> library = FindLibraryAlongLoaderPath("libpq.so.5");
  if (!library) GTEST_SKIP() << "no PostgreSQL client library is installed";
  std::ifstream in(*library, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> read = VariablesNamedIn(bytes);
  EXPECT_THAT(read, testing::Contains("PGPASSWORD"));
  for (const std::string& name : read) {
    EXPECT_NE(PostgresVariableRule(name), PgVariableRule::kIgnored) << name;
  }
  // No variable left alone is a text of the library at all.
  for (const PgVariable& variable : PostgresVariables()) {
    if (variable.rule != PgVariableRule::kIgnored) continue;
    EXPECT_EQ(bytes.find(std::string(variable.name) + '\0'), std::string::npos) << variable.name;
  }
}

TEST(PostgresEnvironmentTest, OnlyWhatTheClientLibraryReadsRefusesASavedString) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<ConnectionPair> pairs;
    const char* refusal;  // nullptr: not refused
  };
  const Case cases[] = {
      {"ServerAndPackaging",
       {{"PGDATA", "/var/lib/postgresql/15/main"}, {"PGCLUSTER", "15/main"},
        {"PGCTLTIMEOUT", "60"}, {"PG_COLOR", "always"}},
       {},
       nullptr},
      {"FixedByOptions", {{"PGAPPNAME", "owners"}, {"PGPORT", "6543"}}, {}, nullptr},
      {"PasswordGivenByTheString", {{"PGPASSWORD", "owners"}}, {{"PWD", "given"}}, nullptr},
      {"PasswordBesideTheServers",
       {{"PGDATA", "/var/lib/postgresql/15/main"}, {"PGPASSWORD", "owners"}},
       {},
       "the environment holds PGPASSWORD, which"},
      {"NameNoTableKnows", {{"PGNEWSETTING", "x"}}, {}, "the environment holds PGNEWSETTING,"},
  };
  for (const Case& c : cases) {
    const CVariables set(c.variables);
    const std::optional<std::string> refusal = PostgresEnvironmentRefusal(c.pairs, "");
    if (c.refusal == nullptr) {
      EXPECT_EQ(refusal, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.name;
      EXPECT_THAT(*refusal, HasSubstr(c.refusal)) << c.name;
    }
  }
}

}  // namespace
