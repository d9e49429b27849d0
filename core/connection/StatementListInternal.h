// Shared within core/connection: the cut of a statement list before its
// pieces are marked, for the shown-line sink, whose masking marks them.
#pragma once

#include <string_view>
#include <vector>

#include "core/connection/StatementList.h"

// The pieces of CutStatements(text), in_password not set.
std::vector<CStatementPiece> CutStatementPieces(std::u16string_view text);
