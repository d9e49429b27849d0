#pragma once
// The console's object model over the object-model library (Halmora): thin
// forwarding classes that implement the interfaces of ObjectModel.h.
//
// Texts travel as UTF-16 both ways; every failure of the library (its own
// numbers, run-time numbers and engine failures) reaches the console as
// CObjectModelError with the same number and text. A connection's polling
// timer is a QTimer on the window thread, and its listener calls become the
// signals of its CConnectionSignals.
//
// The installation is the one the engines find through the environment
// (NORVEX_REGISTRY, and ODBCSYSINI/ODBCINI for the data sources).
// Ownership: the objects handed out share the library's objects; the model
// itself holds nothing. Window thread only (a QCoreApplication must exist
// before a connection's background statement is polled).
#include "console/shell/ObjectModel.h"

#include <memory>

namespace console {

std::unique_ptr<IObjectModel> OpenHalmoraObjectModel();

}  // namespace console
