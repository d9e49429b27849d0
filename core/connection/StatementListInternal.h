// Shared within core/connection: the statement cutter's readings for the
// shown-line sink (core/connection/ShownLine.h), whose masking marks the
// pieces of CutStatements.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/connection/StatementList.h"

// Whether c may stand in the key of a connection-string pair: a letter, a
// digit or "_".
bool PairKeyCharacter(char16_t c);

// The pieces of CutStatements(text), in_password not set.
std::vector<CStatementPiece> CutStatementPieces(std::u16string_view text);

// The statement that CutStatements would read if one began at begin: to
// the end of the first statement that stands there, as if nothing before
// begin were read (no quote or brace open); in_password not set. For the
// sink, which reads a line's statements from every place where one may
// begin.
CStatementPiece StatementAt(std::u16string_view text, size_t begin);
