// Lookups of existing files and folders of the data tree whatever the case
// of their names: names match as on the original file system (the exact
// spelling first, then any spelling that the 1252 upper-casing makes
// equal), and a name that matches nothing keeps the spelling given, so that
// a new file or folder takes it. One rule for the builder, the search
// engine and the folder functions of CSTDFUN.
//
// Functions on paths: they read directories but never change them, never
// throw beyond std::bad_alloc (an unreadable folder holds nothing), and may
// be called from any thread. `folder` ends in "/". A name that a complete
// scan found in no spelling is remembered with its folder's device, inode
// and modification time, taken before the scan: while the folder keeps
// them, the next lookup of that name answers "none" without a scan. Only
// folders unchanged for some seconds before the scan are remembered, so
// that a change within one tick of the file-system clock cannot pass
// unseen; any entry added, removed or renamed in the folder later changes
// its time and ends the memory. Inside a statement (change_watch::Scope),
// whose change checks answer as of its start, a scan lists the whole
// folder once: the statement's later lookups of names that do not exist
// in their exact spelling answer from that list (one folder per thread).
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

// As FindCaseless, asked of the folder as it stands: never of a
// statement's kept listing or answers, nor of the memory of names not
// found. For a reader that holds its lock and must see what is there now.
std::optional<std::string> FindCaselessNow(const std::string& folder, std::string_view name);

}  // namespace caseless_path
