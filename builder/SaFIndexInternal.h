// File-name helpers shared by the findex and deleted-key builders: names in
// the Indexes folder match whatever their case (core/CaselessPath.h).
// Pure functions on paths; they never throw beyond std::bad_alloc. Used only
// inside the builder library.
#pragma once

#include "core/CaselessPath.h"

namespace safindex_internal {

using caseless_path::CaselessPath;
using caseless_path::FindCaseless;
using caseless_path::PathExists;

}  // namespace safindex_internal
