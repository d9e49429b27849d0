// A copy of a real library as a rebuild of it under other names would be:
// each text `from` of its string tables that stands alone between NULs
// (its own name, a library it needs) written as `to`, a text of the same
// length, so that no offset of the file moves. Throws std::runtime_error
// when the texts differ in length, when the library holds no such text or
// when the copy cannot be written.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nvx_test {

inline std::string PatchedLibraryCopy(const std::string& library, const std::string& copy,
                                      std::string_view from, std::string_view to) {
  if (from.size() != to.size()) throw std::runtime_error("a patched text keeps its length");
  std::ifstream in(library, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string old_text = '\0' + std::string(from) + '\0';
  const std::string new_text = '\0' + std::string(to) + '\0';
  size_t patched = 0;
  for (size_t at = bytes.find(old_text); at != std::string::npos;
       at = bytes.find(old_text, at + old_text.size())) {
    bytes.replace(at, new_text.size(), new_text);
    ++patched;
  }
  if (patched == 0) throw std::runtime_error(library + " holds no text " + std::string(from));
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + copy);
  return copy;
}

}  // namespace nvx_test
