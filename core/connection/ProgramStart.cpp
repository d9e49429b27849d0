/*
 * Both entry points share one once_flag, so the first call, whichever it is, sets the character
 * type and the ShownLine error filter, and every later call does nothing.
 */
#include "core/connection/ProgramStart.h"

#include <mutex>

#include "core/connection/ShownLine.h"
#include "platform/CharacterType.h"
#include "platform/ComStatus.h"

namespace {

std::once_flag started;

void Start(CharacterTypeEnvironment environment) {
  std::call_once(started, [environment] {
    UseUtf8CharacterType(environment);
    SetErrorTextFilter([](std::u16string_view text) { return ShownLine(text); });
  });
}

}  // namespace

void StartProgram() { Start(CharacterTypeEnvironment::kFollow); }

void StartInUserProgram() { Start(CharacterTypeEnvironment::kLeave); }
