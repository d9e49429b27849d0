// Helpers shared by the units of the code sample control.
#pragma once

#include <string>
#include <string_view>

// The bytes of a file; "" when it cannot be opened or read (a missing
// file, a folder, a read error).
std::string ReadWholeFile(const std::string& path);

// Whether two names are the same but for letter case (the code page's
// casing table): how syntax-file names and keywords compare.
bool SameNameAnyCase(std::u16string_view a, std::u16string_view b);
