/*
 * Creates a system-services object on every call, asks it for the full home path and returns that
 * path as UTF-8. Failures throw std::runtime_error, using the last error record's description when
 * there is one.
 */
#include "codesample/HomeFolder.h"

#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/ComStatus.h"
#include "system/Idb.h"

std::string NorvexHomeFolder() {
  const auto system = CreateObject<kestrin::Idb>(kestrin::kKestrinProgId);
  if (!system) throw std::runtime_error("The system-services object cannot be created");
  std::u16string home;
  if (Failed(system->GetPath(patFullPathHome, &home))) {
    const auto record = TakeLastErrorRecord();
    throw std::runtime_error(record ? WideToUtf8(record->description)
                                    : "The home folder cannot be read");
  }
  return WideToUtf8(home);
}
