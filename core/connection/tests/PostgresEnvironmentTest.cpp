// The PG* variables and a string read back from the data folder: what the
// installed PostgreSQL client library reads is never left alone, and the
// server's own variables do not refuse a string.
#include "core/connection/PostgresEnvironment.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// The installed client library's own reading of a connection text
// (PQconninfoParse, found at run time): each keyword given with its value
// (the last of a keyword given twice), or nullopt where it refuses the
// text.
class CClientLibraryReading {
 public:
  CClientLibraryReading() {
    // Kept loaded after dlclose: what the library set up for itself stays
    // reachable.
    library_ = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library_ == nullptr) return;
    parse_ = reinterpret_cast<Parse>(::dlsym(library_, "PQconninfoParse"));
    free_ = reinterpret_cast<Free>(::dlsym(library_, "PQconninfoFree"));
    free_message_ = reinterpret_cast<FreeMessage>(::dlsym(library_, "PQfreemem"));
  }
  ~CClientLibraryReading() {
    if (library_ != nullptr) ::dlclose(library_);
  }
  CClientLibraryReading(const CClientLibraryReading&) = delete;
  CClientLibraryReading& operator=(const CClientLibraryReading&) = delete;

  bool Found() const { return parse_ != nullptr && free_ != nullptr && free_message_ != nullptr; }

  std::optional<std::vector<std::pair<std::string, std::string>>> Read(const std::string& text) {
    char* message = nullptr;
    Option* options = parse_(text.c_str(), &message);
    if (message != nullptr) free_message_(message);
    if (options == nullptr) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> given;
    for (const Option* option = options; option->keyword != nullptr; ++option) {
      if (option->value != nullptr) given.emplace_back(option->keyword, option->value);
    }
    free_(options);
    return given;
  }

 private:
  // PQconninfoOption, as the client library's header lays it out.
  struct Option {
    char* keyword;
    char* environment;
    char* compiled;
    char* value;
    char* label;
    char* display;
    int display_size;
  };
  using Parse = Option* (*)(const char*, char**);
  using Free = void (*)(Option*);
  using FreeMessage = void (*)(void*);
  void* library_ = nullptr;
  Parse parse_ = nullptr;
  Free free_ = nullptr;
  FreeMessage free_message_ = nullptr;
};

// The pass-through options are read as the client library reads them, so
// that the user and password checked are the ones it sends: where it reads
// a text, ReadClientOptions gives every keyword the same last value; where
// ReadClientOptions refuses one, the library refuses it too, but for the
// URI form, which is not read here at all. (A keyword that the library does
// not know, "" included, is read here and refused there: nothing is sent.)
TEST(PostgresEnvironmentTest, PassThroughOptionsAreReadAsTheClientLibraryReadsThem) {
  CClientLibraryReading library;
  if (!library.Found()) GTEST_SKIP() << "no PostgreSQL client library is installed";
  const std::string texts[] = {
      "user=nvx password=s3cr3t",
      "user='nv\tl' password='s3\tcr3t'",
      "  user = nvx\tpassword\n=\v'a b'\f",
      "user=nv\\\tl password=p\\'q\\\\",
      "user='it\\'s' password='a\\\\b\\'",
      "user='x'password='y'",
      "user=first user=second password=",
      "user=",
      "password=ends\\",
      "user='nvx",
      "user='nvx\\'",
      "user nvx",
      "=nvx",
      "user",
      "",
      "postgresql://nvx:s3cr3t@127.0.0.1/shop",
      "postgres://nvx@127.0.0.1",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const ClientOptions ours = ReadClientOptions(text);
    const auto theirs = library.Read(text);
    if (text.starts_with("postgres")) {
      EXPECT_TRUE(ours.refusal.has_value());
      continue;
    }
    if (ours.refusal) {
      EXPECT_EQ(theirs, std::nullopt) << *ours.refusal;
      continue;
    }
    if (!theirs) continue;
    std::vector<std::pair<std::string, std::string>> last;
    for (const ClientOption& option : ours.options) {
      const auto same = std::find_if(last.begin(), last.end(), [&](const auto& each) {
        return each.first == option.keyword;
      });
      if (same != last.end()) {
        same->second = option.value;
      } else {
        last.emplace_back(option.keyword, option.value);
      }
    }
    // The library leaves out a value given empty.
    std::erase_if(last, [](const auto& each) { return each.second.empty(); });
    std::vector<std::pair<std::string, std::string>> given = *theirs;
    std::erase_if(given, [](const auto& each) { return each.second.empty(); });
    std::sort(last.begin(), last.end());
    std::sort(given.begin(), given.end());
    EXPECT_EQ(last, given);
  }
}

}  // namespace
