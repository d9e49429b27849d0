// GuardMethod: the guard of the public methods of units that own an unknown
// exception class, written once. It runs body and passes on what it
// returns. The unit's own exception passes unchanged; any other CException
// is wrapped behind a "General Error (Module:<unit>,Method:<method>)" entry
// of level 200; anything else is traced with the constant switch at the
// unit's catch-all location and turned into the unit's unknown exception.
//
//   return GuardMethod<CSaCmdException, CSaCmdUnknownException>(
//       "TranslateW", [&] { return Translate(statement); });
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/Trace.h"
#include "errors/Exception.h"

// The library words of every catch-all trace line.
inline constexpr std::string_view kCatchAllLibraries = "ZIRORUDE,SALIB,ZOZED,DRLIB.";

template <class OwnException, class UnknownException, class Body>
decltype(auto) GuardMethod(std::string_view method, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const OwnException&) {
    throw;
  } catch (const CException& caught) {
    throw OwnException::Wrap(method, &caught);
  } catch (...) {
    WriteTrace(1, std::string(kCatchAllLibraries) + std::string(UnknownException::kClassName),
               "*** UNKNOWN EXCEPTION *** (Method:%s)", method);
    throw UnknownException(method);
  }
}
