/*
 * Keeps one table of PG* variables and their rules, and derives from it the pass-through options,
 * the mark that recognises a string from the data folder, and the refusal of a set environment.
 * FixedOptions writes the kOptionFixes options in table order. PostgresPassThroughOptions and
 * IsDataFolderMark both rebuild that text, so the order and option texts of those entries are
 * shared by the writer and the recogniser: changing them makes strings written before stop reading
 * as marked. Given checks the string's pairs first, then the data source's odbc.ini entry.
 * ReadClientOptions stands apart, parsing a libpq keyword=value text in one pass.
 */
#include "core/connection/PostgresEnvironment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/connection/OdbcDrivers.h"
#include "platform/CodePage.h"

namespace {

using R = PgVariableRule;

// Every PG* variable that the PostgreSQL client library reads, and those of
// the server and its packaging that it does not. Options are written in this order; a string written with
// them before is known by them (IsDataFolderMark), so their text stays.
constexpr PgVariable kTable[] = {
    {"PGPASSFILE", R::kOptionFixes, "passfile", {}, {}, "the password file"},
    {"PGSSLCERT", R::kOptionFixes, "sslcert", {}, {}, "the client certificate"},
    {"PGSSLKEY", R::kOptionFixes, "sslkey", {}, {}, "the client key"},
    {"PGSSLROOTCERT", R::kOptionFixes, "sslrootcert", {}, {},
     "the root certificates"},
    {"PGSSLCRL", R::kOptionFixes, "sslcrl", {}, {}, "the revocation list"},
    {"PGSSLCRLDIR", R::kOptionFixes, "sslcrldir", {}, {},
     "the folder of revocation lists"},
    {"PGGSSENCMODE", R::kOptionFixes, "gssencmode=disable", {}, {},
     "encryption negotiated with the account's Kerberos tickets: none"},
    {"PGKRBSRVNAME", R::kOptionFixes, "krbsrvname=postgres", {}, {},
     "the Kerberos service name: the library's default"},
    {"PGCHANNELBINDING", R::kOptionFixes, "channel_binding=prefer", {}, {},
     "channel binding: the library's default"},
    {"PGSSLCOMPRESSION", R::kOptionFixes, "sslcompression=0", {}, {},
     "compression of the encrypted channel: the library's default"},
    {"PGSSLMINPROTOCOLVERSION", R::kOptionFixes, "ssl_min_protocol_version=TLSv1.2", {}, {},
     "the oldest protocol of the encrypted channel: the library's default"},
    {"PGSSLMAXPROTOCOLVERSION", R::kOptionFixes, "ssl_max_protocol_version=TLSv1.3", {}, {},
     "the newest protocol of the encrypted channel"},
    {"PGTARGETSESSIONATTRS", R::kOptionFixes, "target_session_attrs=any", {}, {},
     "the kind of server accepted: the library's default"},
    {"PGCONNECT_TIMEOUT", R::kOptionFixes, "connect_timeout=0", {}, {},
     "the time-out of connecting: the library's default"},
    {"PGCLIENTENCODING", R::kOptionFixes, "client_encoding=UTF8", {}, {},
     "the session's encoding"},
    {"PGAPPNAME", R::kOptionFixes, "application_name=norvex", {}, {},
     "the application name that the server shows"},
    {"PGOPTIONS", R::kOptionFixes, "options=' '", {}, {},
     "settings of the session: none"},
    {"PGPORT", R::kOptionFixesUnlessGiven, "port=5432", {"PORT", {}}, "Port",
     "the port: the driver's fixed default where neither the string nor its data source "
     "gives one"},
    {"PGSSLMODE", R::kDriverPasses, {}, {}, {}, "the SSL mode: the driver always passes one"},
    {"PGREQUIRESSL", R::kDriverPasses, {}, {}, {},
     "the old form of the SSL mode, which the driver's SSL mode overrides"},
    {"PGHOST", R::kGivenOrRefused, {}, {"SERVER", "SERVERNAME"}, "Servername",
     "the server to reach"},
    {"PGDATABASE", R::kGivenOrRefused, {}, {"DATABASE", {}}, "Database", "the database"},
    {"PGPASSWORD", R::kGivenOrRefused, {}, {"PWD", "PASSWORD"}, "Password", "the password"},
    {"PGUSER", R::kAlwaysGiven, {}, {}, {}, "the user: every such string names one"},
    {"PGSERVICEFILE", R::kNoSetting, {}, {}, {}, "where the service file lies"},
    {"PGSYSCONFDIR", R::kNoSetting, {}, {}, {}, "where the system's service file lies"},
    {"PGLOCALEDIR", R::kNoSetting, {}, {}, {}, "where the library's message texts lie"},
    {"PGSERVICE", R::kRefused, {}, {}, {}, "a named service, whose file gives any setting"},
    {"PGHOSTADDR", R::kRefused, {}, {}, {}, "an address reached instead of the host named"},
    {"PGTZ", R::kRefused, {}, {}, {}, "the session's time zone, set after connecting"},
    {"PGDATESTYLE", R::kRefused, {}, {}, {}, "the session's date style, set after connecting"},
    {"PGGEQO", R::kRefused, {}, {}, {}, "the session's query planning, set after connecting"},
    {"PGGSSLIB", R::kRefused, {}, {}, {}, "the library of Kerberos authentication"},
    {"PGREQUIREPEER", R::kRefused, {}, {}, {}, "the account a local server must run as"},
    {"PGREQUIREAUTH", R::kRefused, {}, {}, {}, "the authentication methods accepted"},
    {"PGSSLCERTMODE", R::kRefused, {}, {}, {}, "whether the client certificate is sent"},
    {"PGSSLSNI", R::kRefused, {}, {}, {}, "the host name sent in the encrypted handshake"},
    {"PGSSLNEGOTIATION", R::kRefused, {}, {}, {}, "how the encrypted channel is begun"},
    {"PGGSSDELEGATION", R::kRefused, {}, {}, {}, "the account's Kerberos credentials delegated"},
    {"PGLOADBALANCEHOSTS", R::kRefused, {}, {}, {}, "the order in which hosts are tried"},
    {"PGMINPROTOCOLVERSION", R::kRefused, {}, {}, {}, "the oldest protocol spoken"},
    {"PGMAXPROTOCOLVERSION", R::kRefused, {}, {}, {}, "the newest protocol spoken"},
    {"PGDATA", R::kIgnored, {}, {}, {}, "the server's data folder (server, pg_ctl, initdb)"},
    {"PGCTLTIMEOUT", R::kIgnored, {}, {}, {}, "how long pg_ctl waits"},
    {"PGCLUSTER", R::kIgnored, {}, {}, {}, "the cluster that Debian's wrappers choose"},
    {"PG_CLUSTER_CONF_ROOT", R::kIgnored, {}, {}, {},
     "where Debian's cluster settings lie"},
    {"PGDATAOLD", R::kIgnored, {}, {}, {}, "pg_upgrade's old data folder"},
    {"PGDATANEW", R::kIgnored, {}, {}, {}, "pg_upgrade's new data folder"},
    {"PGBINOLD", R::kIgnored, {}, {}, {}, "pg_upgrade's old programs"},
    {"PGBINNEW", R::kIgnored, {}, {}, {}, "pg_upgrade's new programs"},
    {"PGPORTOLD", R::kIgnored, {}, {}, {}, "pg_upgrade's old port"},
    {"PGPORTNEW", R::kIgnored, {}, {}, {}, "pg_upgrade's new port"},
    {"PGSOCKETDIR", R::kIgnored, {}, {}, {}, "pg_upgrade's socket folder"},
    {"PGSETUP_INITDB_OPTIONS", R::kIgnored, {}, {}, {}, "options of a packaging's initdb"},
    {"PGSETUP_PGUPGRADE_OPTIONS", R::kIgnored, {}, {}, {},
     "options of a packaging's pg_upgrade"},
    {"PGSETUP_DEBUG", R::kIgnored, {}, {}, {}, "a packaging's set-up tracing"},
    {"PG_COLOR", R::kIgnored, {}, {}, {}, "colours of the tools' messages"},
    {"PG_COLORS", R::kIgnored, {}, {}, {}, "colours of the tools' messages"},
    {"PG_OOM_ADJUST_FILE", R::kIgnored, {}, {}, {}, "the server's out-of-memory setting"},
    {"PG_OOM_ADJUST_VALUE", R::kIgnored, {}, {}, {}, "the server's out-of-memory setting"},
};

// Linear scan of the table, returning the first entry whose name matches exactly (case counts), or
// nullptr when none does.
const PgVariable* Find(std::string_view name) {
  const auto found = std::find_if(std::begin(kTable), std::end(kTable),
                                  [&](const PgVariable& variable) { return variable.name == name; });
  return found == std::end(kTable) ? nullptr : found;
}

// The options of kOptionFixes, in the table's order.
std::string FixedOptions() {
  std::string options;
  for (const PgVariable& variable : kTable) {
    if (variable.rule != R::kOptionFixes) continue;
    if (!options.empty()) options += ' ';
    options += variable.option;
    // A bare file option becomes a path that cannot exist, so the first entries give
    // "passfile=/dev/null/none sslcert=/dev/null/none ...", while entries like
    // "gssencmode=disable" are written as they stand.
    if (variable.option.find('=') == std::string_view::npos) {
      options += std::string("=") + kNoFilePath;
    }
  }
  return options;
}

// Whether the string (one of keys) or its data source (source_entry) gives
// the variable's value (not empty).
bool Given(std::span<const ConnectionPair> pairs, const std::string& source,
           const PgVariable& variable) {
  // An empty slot of keys is skipped (PGPORT has only "PORT"). A key present with an empty value,
  // such as "PWD=", does not count as given, so the search goes on to the other key and the data
  // source.
  for (const std::string_view key : variable.keys) {
    if (key.empty()) continue;
    const std::optional<std::string_view> given = PairValue(pairs, key);
    if (given && !given->empty()) return true;
  }
  // With no data source the configuration is not read at all; an entry that is missing or empty
  // reads as "" and so is not given.
  return !source.empty() &&
         !OdbcEntry(source, std::string(variable.source_entry).c_str(), "odbc.ini").empty();
}

}  // namespace

std::span<const PgVariable> PostgresVariables() { return kTable; }

PgVariableRule PostgresVariableRule(std::string_view name) {
  const PgVariable* variable = Find(name);
  // Any name the table lacks reads as kRefused, not only PG* names; the environment walk below
  // applies the "PG" prefix itself.
  return variable != nullptr ? variable->rule : R::kRefused;
}

std::string PostgresPassThroughOptions(std::span<const ConnectionPair> pairs,
                                       const std::string& source) {
  // Fixed options come first, then the unless-given ones, then the source's pqopt. For example,
  // with no PORT pair, no Port entry and no pqopt, the result is the fixed text plus " port=5432".
  std::string options = FixedOptions();
  for (const PgVariable& variable : kTable) {
    if (variable.rule == R::kOptionFixesUnlessGiven && !Given(pairs, source, variable)) {
      options += " " + std::string(variable.option);
    }
  }
  const std::string source_options =
      source.empty() ? std::string() : OdbcEntry(source, "pqopt", "odbc.ini");
  if (!source_options.empty()) options += " " + source_options;
  return options;
}

// The fixed text is rebuilt here rather than stored, and the value must equal it or continue after
// it with a blank. The key is compared after upper-casing, so "pqopt" matches "PQOPT", but a value
// whose fixed options are reordered or respelled is not a mark.
bool IsDataFolderMark(const ConnectionPair& pair) {
  const std::string options = FixedOptions();
  return AnsiUpper(pair.key) == kPostgresPassThroughKey &&
         (pair.value == options || pair.value.starts_with(options + " "));
}

ClientOptions ReadClientOptions(std::string_view text) {
  ClientOptions read;
  // Every refusal returns with options emptied, so a caller never gets both options and a refusal.
  const auto refuse = [&](std::string why) {
    read.options.clear();
    read.refusal = std::move(why);
    return read;
  };
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    return refuse("it is given in the URI form of the PostgreSQL client library; give its "
                  "options as keyword=value");
  }
  // The client library's blanks: isspace in the C locale.
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t at = 0;
  while (at < text.size()) {
    if (blank(text[at])) {
      ++at;
      continue;
    }
    // The keyword runs up to "=" or a blank; a text that opens with "=" gives an empty keyword,
    // which is read like any other.
    ClientOption option;
    while (at < text.size() && text[at] != '=' && !blank(text[at])) option.keyword += text[at++];
    while (at < text.size() && blank(text[at])) ++at;
    // For "host x", the keyword "host" is followed by blanks and then "x", so the text is refused
    // as "the option host has no "=""; a keyword at the very end of the text is refused the same
    // way.
    if (at == text.size() || text[at] != '=') {
      return refuse("the option " + option.keyword + " has no \"=\"");
    }
    ++at;
    while (at < text.size() && blank(text[at])) ++at;
    if (at < text.size() && text[at] == '\'') {
      ++at;
      bool closed = false;
      while (at < text.size()) {
        // Inside quotes a backslash takes the next character as it is, so 'a\'b' gives a'b. A
        // backslash as the last character adds nothing, and the quote is then reported as never
        // closed.
        if (text[at] == '\\') {
          ++at;
          if (at < text.size()) option.value += text[at++];
          continue;
        }
        if (text[at] == '\'') {
          closed = true;
          ++at;
          break;
        }
        option.value += text[at++];
      }
      if (!closed) return refuse("the quoted value of " + option.keyword + " is never closed");
    } else {
      // An unquoted value ends at the first blank. A quote inside it is kept as a plain character,
      // so x=a'b gives a'b; a trailing lone backslash is dropped.
      while (at < text.size() && !blank(text[at])) {
        if (text[at] == '\\') {
          ++at;
          if (at < text.size()) option.value += text[at++];
          continue;
        }
        option.value += text[at++];
      }
    }
    read.options.push_back(std::move(option));
  }
  return read;
}

std::optional<std::string> PostgresEnvironmentRefusal(std::span<const ConnectionPair> pairs,
                                                      const std::string& source) {
  std::string found;
  // A variable counts as set even when its value is empty, since only getenv's null result is
  // tested. For example, PGHOST set with no SERVER or SERVERNAME pair and no Servername entry is
  // reported.
  for (const PgVariable& variable : kTable) {
    if (variable.rule == R::kGivenOrRefused &&
        std::getenv(std::string(variable.name).c_str()) != nullptr &&
        !Given(pairs, source, variable)) {
      found += std::string(variable.name) + " ";
    }
  }
  // Each entry's name runs up to its first "=". Unknown PG* names fall under kRefused here, while
  // names with another rule, including kGivenOrRefused, are never reported a second time by this
  // loop.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    if (name.starts_with("PG") && PostgresVariableRule(name) == R::kRefused) {
      found += std::string(name) + " ";
    }
  }
  if (found.empty()) return std::nullopt;
  // Drops the blank left after the last name. With PGHOST and PGTZ reported, this gives "PGHOST
  // PGTZ": the table's order first, then the environment's.
  found.pop_back();
  return "the environment holds " + found +
         ", which the PostgreSQL client library would use for a connection read back from the "
         "data folder (a password, a service's settings, a place to reach or a setting of the "
         "session, of this account); unset it to use this connection";
}
