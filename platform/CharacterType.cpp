#include "platform/CharacterType.h"

#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstdlib>

namespace {

constexpr char kUtf8CharacterType[] = "C.UTF-8";

// The categories that an LC_ALL of the environment sets besides LC_CTYPE
// (the C library's and the GNU ones).
constexpr const char* kOtherCategories[] = {
    "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC",   "LC_TIME",        "LC_MESSAGES",
    "LC_PAPER",   "LC_NAME",     "LC_ADDRESS",   "LC_TELEPHONE",   "LC_MEASUREMENT",
    "LC_IDENTIFICATION"};

std::string CurrentCharacterType() {
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name ? name : "";
}

// The environment names C.UTF-8 as its character type; the values that an
// LC_ALL gave the other categories stay theirs.
void EnvironmentFollows() {
  const char* all = std::getenv("LC_ALL");
  if (all != nullptr && *all != '\0') {
    const std::string value = all;
    for (const char* category : kOtherCategories) ::setenv(category, value.c_str(), 1);
    ::unsetenv("LC_ALL");
  }
  ::setenv("LC_CTYPE", kUtf8CharacterType, 1);
}

}  // namespace

bool CharacterTypeIsUtf8() {
  const char* code_set = ::nl_langinfo(CODESET);
  return code_set != nullptr &&
         (::strcasecmp(code_set, "UTF-8") == 0 || ::strcasecmp(code_set, "UTF8") == 0);
}

std::string UseUtf8CharacterType(CharacterTypeEnvironment environment) {
  if (CharacterTypeIsUtf8()) return CurrentCharacterType();
  const std::string before = CurrentCharacterType();
  if (std::setlocale(LC_CTYPE, "") != nullptr && CharacterTypeIsUtf8()) {
    return CurrentCharacterType();
  }
  if (std::setlocale(LC_CTYPE, kUtf8CharacterType) == nullptr) {
    std::setlocale(LC_CTYPE, before.c_str());
    return CurrentCharacterType();
  }
  if (environment == CharacterTypeEnvironment::kFollow) EnvironmentFollows();
  return CurrentCharacterType();
}
