// A plain driver for one fuzz target's entry point, so that its seed corpus
// runs as an ordinary test with the compiler and sanitizers of the build:
// replay_<target> <file or folder>... feeds every file (a folder's files in
// name order) to LLVMFuzzerTestOneInput once. A crash, a sanitizer report
// or an exception that leaves the entry point fails the run; so does an
// argument that holds no file, so that a corpus that went missing cannot
// pass unseen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/connection/ProgramStart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> FilesOf(const std::filesystem::path& argument) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(argument)) {
    for (const auto& entry : std::filesystem::directory_iterator(argument)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else if (std::filesystem::is_regular_file(argument)) {
    files.push_back(argument);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <file or folder>...\n";
    return 2;
  }
  for (int index = 1; index < argc; ++index) {
    const std::vector<std::filesystem::path> files = FilesOf(argv[index]);
    if (files.empty()) {
      std::cerr << argv[index] << ": no input files\n";
      return 1;
    }
    for (const std::filesystem::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
      std::cout << file.filename().string() << " (" << bytes.size() << " bytes)" << std::endl;
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
  return 0;
}
