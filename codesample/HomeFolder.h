// The product's home folder for the placeholder "[NORVEX_HOME]" of the code
// sample control, as a local system-services object ("Kestrin.db", made
// through the class registry) gives it with GetPath(8), ending in "/".
// Every call looks it up anew, so a changed setting applies to the next
// path that is set. Throws std::runtime_error
// with the engine's message when the object cannot be made or names no
// home folder.
#pragma once

#include <string>

std::string NorvexHomeFolder();
