// The identity of a connection: what decides whose data a definition
// reads with it. A findex or an order records the identity of the
// connection it was last defined on, and a local update on a connection
// of another identity is refused, so that a definition one account wrote
// never runs with another account's credentials.
//
// The identity is taken from the pairs of the one reading of a connection
// string (CheckConnectionString, core/connection/ConnectionRules.h), the pairs from
// which the string that the driver manager receives is written: no other
// reading of the text decides it. It is written as a connection string of
// the pairs that name the data (never the password), in this order, each
// only when present and not empty: DSN=<data source, upper case>;
// DRIVER=<driver, upper case>; DATABASE=<database or DBQ, as written>;
// SERVER=<server or SERVERNAME, lower case>; PORT=<port>; UID=<UID or
// USERNAME, as written>. Pairs naming neither a data source nor a driver
// are the driver manager's default data source, DSN=DEFAULT. Values
// holding ";", "{" or "}" are braced. Stateless; any thread.
#pragma once

#include <span>
#include <string>

#include "core/connection/ConnectionRules.h"

class CGlobalDefs;

std::string ConnectionIdentity(std::span<const ConnectionPair> pairs);
// The identity of the connection that the settings connect with: the
// checked pairs of the connection string that CVadudDatabase::Connect
// checks (its folder placeholders expanded), or a data source with a
// user. "" when no data source is set, and when the connection string is
// refused (the connect that follows says why).
std::string ConnectionIdentity(CGlobalDefs& settings);
