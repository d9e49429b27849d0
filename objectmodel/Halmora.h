// The "Halmora" unit: the object model's classes in the class registry.
#pragma once

#include "platform/ComStatus.h"

// Registers the creatable classes under "Halmora.<class>": nvxConnection,
// nvxRecordset, nvxServer, nvxUtilities, nvxError; and the engine classes
// of the libraries the object model drives, so that loading the object
// model makes them creatable by their ProgIDs. Loading the library calls
// it; calling it again restores registrations that were replaced.
HRESULT RegisterObjectModelClasses();
