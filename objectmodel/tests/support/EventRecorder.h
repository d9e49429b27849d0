// A listener that writes the events of a connection as text, in order:
// "Percent(10)", "Done(1,<command>)", "Error(<message>,<command>)",
// "Connection(<string>,<name>)", "Server(<host>)", "Group(<name>)".
#pragma once

#include <string>
#include <vector>

#include "objectmodel/nvxConnection.h"
#include "platform/CodePage.h"

namespace nvx_test {

// Turns each connection callback into one line of text in events, so a test can compare the whole
// sequence with one expected vector.
class EventRecorder : public nvxConnectionEvents {
 public:
  void ExecutionPercentDone(int16_t Percent) override {
    events.push_back("Percent(" + std::to_string(Percent) + ")");
  }
  void ExecutionDone(bool Successful, const std::u16string& Command) override {
    // std::to_string has no bool overload; the bool is promoted to int, so the entry reads
    // "Done(1,...)" or "Done(0,...)".
    events.push_back("Done(" + std::to_string(Successful) + "," + WideToAnsi(Command) + ")");
  }
  void ExecutionError(const std::u16string& ErrorMessage, const std::u16string& Command) override {
    events.push_back("Error(" + WideToAnsi(ErrorMessage) + "," + WideToAnsi(Command) + ")");
  }
  void ConnectionChange(const std::u16string& NewConnectionString,
                        const std::u16string& NewConnectionDisplayName) override {
    events.push_back("Connection(" + WideToAnsi(NewConnectionString) + "," +
                     WideToAnsi(NewConnectionDisplayName) + ")");
  }
  void ServerChange(const std::u16string& NewServer) override {
    events.push_back("Server(" + WideToAnsi(NewServer) + ")");
  }
  void GroupChange(const std::u16string& NewGroup) override {
    events.push_back("Group(" + WideToAnsi(NewGroup) + ")");
  }

  // Appended in callback order and never cleared here; a test reads or clears it directly.
  std::vector<std::string> events;
};

}  // namespace nvx_test
