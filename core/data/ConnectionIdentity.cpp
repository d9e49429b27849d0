/*
 * Writes the connection identity from checked pairs, or from the settings' data source and user.
 * kParts fixes both the order of the output and the key aliases read for each part. The first
 * overload does the work, and the settings overload only gathers pairs for it. Example: the pairs
 * SERVER=Db1 and UID=sa give "DSN=DEFAULT;SERVER=db1;UID=sa".
 */
#include "core/data/ConnectionIdentity.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
#include "platform/CodePage.h"

namespace {

enum class Spelling { kUpper, kLower, kAsWritten };

struct IdentityPart {
  const char* name;                               // the key of the identity
  std::initializer_list<std::string_view> keys;  // the keys that give it (the rules admit one)
  Spelling spelling;
};

// The order of these rows is the order of the identity. Within a row, the first key holding a
// non-empty value wins, so DATABASE outranks DBQ.
const IdentityPart kParts[] = {
    {"DSN", {"DSN"}, Spelling::kUpper},
    {"DRIVER", {"DRIVER"}, Spelling::kUpper},
    {"DATABASE", {"DATABASE", "DBQ"}, Spelling::kAsWritten},
    {"SERVER", {"SERVER", "SERVERNAME"}, Spelling::kLower},
    {"PORT", {"PORT"}, Spelling::kAsWritten},
    {"UID", {"UID", "USERNAME"}, Spelling::kAsWritten},
};

}  // namespace

std::string ConnectionIdentity(std::span<const ConnectionPair> pairs) {
  std::string identity;
  for (const IdentityPart& part : kParts) {
    for (const std::string_view key : part.keys) {
      const std::optional<std::string_view> found = PairValue(pairs, key);
      if (!found || found->empty()) continue;
      std::string value(*found);
      if (part.spelling == Spelling::kUpper) value = AnsiUpper(value);
      if (part.spelling == Spelling::kLower) value = AnsiLower(value);
      identity += std::string(part.name) + "=" + QuoteConnectionValue(value) + ";";
      break;
    }
  }
  // DSN can only be the first part, so it is tested at position 0. DRIVER may follow nothing, so
  // it is searched anywhere.
  if (identity.find("DSN=") != 0 && identity.find("DRIVER=") == std::string::npos) {
    identity.insert(0, "DSN=DEFAULT;");
  }
  // Drops the ";" that ends the last part.
  if (!identity.empty()) identity.pop_back();
  return identity;
}

std::string ConnectionIdentity(CGlobalDefs& settings) {
  if (settings.UseConnectionString == 0) {
    const std::string source = settings.DataSourceName.Text() ? settings.DataSourceName.Text() : "";
    if (source.empty()) return std::string();
    // As CVadudDatabase::Connect reads the user: "empty" stands for none.
    std::string user = settings.User.Text() ? settings.User.Text() : "";
    // Clearing the user lets the first overload skip UID, since it drops empty values.
    if (user == "empty") user.clear();
    const ConnectionPair pairs[] = {{"DSN", source}, {"UID", user}};
    return ConnectionIdentity(pairs);
  }
  // A refused string gives "", as an unset data source does.
  const CheckedConnection checked = CVadudDatabase(&settings).CheckedConnectionString();
  return checked.refusal ? std::string() : ConnectionIdentity(checked.pairs);
}
