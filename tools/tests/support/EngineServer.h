// Starts nvxserver for a test's installation on ports the system chooses,
// and points the installation's clients at its command, search, system and
// flex-data listeners (the settings client_saport, client_giport,
// client_keport, client_drport). The caller owns the server; it ends with
// the ChildProgram. A server that does not come up fails the test.
// Header-only; NVX_ENGINE_SERVER names the program, as the tests' build
// defines it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "builder/db.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

namespace nvx_test {

inline void StartEngineServer(std::unique_ptr<ChildProgram>& server) {
  static constexpr const char* kListeners[][2] = {{"client_giport", "search listening on"},
                                                  {"client_keport", "system listening on"},
                                                  {"client_drport", "flex listening on"}};
  for (const auto& listener : kListeners) RegistryWrite(listener[0], "0");
  server = std::make_unique<ChildProgram>(NVX_ENGINE_SERVER,
                                          std::vector<std::string>{"--port", "0"},
                                          ChildProgram::Output::kListening);
  ASSERT_GT(server->PortOf("listening on"), 0);
  RegistryWrite(kSettingClientSaPort, std::to_string(server->PortOf("listening on")));
  for (const auto& listener : kListeners) {
    RegistryWrite(listener[0], std::to_string(server->PortOf(listener[1])));
  }
}

}  // namespace nvx_test
