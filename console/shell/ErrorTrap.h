#pragma once
// The console's one error trap. Every handler of the console runs through
// Trap: a failure stops the handler where it happened (steps done stay
// done) and shows a box "Unexpected Error: " and the error's description,
// with an OK button, no icon and the title "Tolvaren"; password values in
// the description are masked. The console then goes on.
#include "console/shell/ConsoleServices.h"

#include <exception>
#include <functional>

namespace console {

// The description of a caught failure: the object model's or the console's
// text, else what() of a standard exception, else a generic text.
QString ErrorDescription(const std::exception_ptr& error);

// Runs handler; true when it ended without a failure.
bool Trap(IConsoleUi& ui, const std::function<void()>& handler);

}  // namespace console
