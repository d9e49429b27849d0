// The product's home folder for the placeholder "[NORVEX_HOME]" of the code
// sample control: the folder that the installation's settings name as its
// home ("home"), ending in "/". Every call looks it up anew, so a changed
// setting applies to the next path that is set. Throws std::runtime_error
// with the engine's message when the installation names no home folder.
#pragma once

#include <string>

std::string NorvexHomeFolder();
