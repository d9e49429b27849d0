// Helpers shared by the units of the code sample control.
#pragma once

#include <string>

// The bytes of a file; "" when it cannot be opened or read (a missing
// file, a folder, a read error).
std::string ReadWholeFile(const std::string& path);
