// The product's settings file, standing in for the registry key
// HKLM SOFTWARE\NORVEX: lines "name=value", one value per name. The file is
// NORVEX_REGISTRY when that is set, else /etc/norvex/registry.conf, and is
// seen as it stands at every call (parsed again whenever it has changed);
// inside a statement (change_watch::Scope) as the statement's change checks
// see it, and the environment is looked at once per statement. A
// missing file or name reads as missing; names compare case-insensitively,
// as registry value names do. Writes go to a
// temporary file in the same folder that is renamed over the old one, so a
// reader sees the old file or the new one. Lines starting with "#" and
// blank lines are kept as they are; blanks around a name, and blanks
// between "=" and the value, are no part of them. Values are 8-bit text (Windows-1252)
// and may not contain line breaks; writing one throws std::invalid_argument.
// Thread-safe; concurrent writers of different processes may lose each
// other's values (the last rename wins), as concurrent registry writers of
// one value do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The settings file's path as it stands now; the text is this thread's and
// stays valid until its next call.
const std::string& RegistryFilePath();
// When the settings file does not exist, a text that names it and where its
// name comes from, for a program that cannot go on without it; nullopt when
// it exists (or cannot be examined: its reader then says why).
std::optional<std::string> MissingRegistryFile();
std::optional<std::string> RegistryRead(std::string_view name);
// A positive whole number (decimal digits only, at most 2^40); fallback
// when the value is missing, not such a number, or 0.
int64_t RegistryReadPositive(std::string_view name, int64_t fallback);
// While a CRegistryHold lives, RegistryRead on its thread reads the
// settings as they stood at the first read under it, without looking at the
// file again, so that what one statement reads of the settings is looked up
// once and agrees with itself. Holds nest; the file is looked at again once
// the outermost ends. A write or delete on the thread ends the held reading
// (the next read sees the file as written). Other threads are not affected.
class CRegistryHold {
 public:
  CRegistryHold();
  ~CRegistryHold();
  CRegistryHold(const CRegistryHold&) = delete;
  CRegistryHold& operator=(const CRegistryHold&) = delete;
};

// Throws std::runtime_error when the file cannot be written.
void RegistryWrite(std::string_view name, std::string_view value);
void RegistryDelete(std::string_view name);
