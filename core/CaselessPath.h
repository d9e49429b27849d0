// Lookups of existing files and folders of the data tree whatever the case
// of their names: names match as on the original file system (the exact
// spelling first, then any spelling that the 1252 upper-casing makes
// equal), and a name that matches nothing keeps the spelling given, so that
// a new file or folder takes it. One rule for the builder, the search
// engine and the folder functions of CSTDFUN.
//
// Pure functions on paths: they read directories but never change them,
// never throw beyond std::bad_alloc (an unreadable folder holds nothing),
// and may be called from any thread. `folder` ends in "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace caseless_path {

// Whether an entry of that path exists (a dangling symbolic link counts).
bool PathExists(const std::string& path);

// The path of the entry of folder whose name equals name in any case; the
// exact spelling wins, else the first match in directory order. nullopt
// when there is none.
std::optional<std::string> FindCaseless(const std::string& folder, std::string_view name);

// The existing entry of that name in any case, else folder + name as given.
std::string CaselessPath(const std::string& folder, std::string_view name);

}  // namespace caseless_path
