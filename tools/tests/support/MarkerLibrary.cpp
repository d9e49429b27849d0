// A shared library that shows whether a process loaded it: its constructor
// creates the file that the environment variable NVX_TEST_MARKER names.
// It has no other content, so loading it as an SQLite extension fails
// after the constructor has run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  const char* path = std::getenv("NVX_TEST_MARKER");
  if (path == nullptr) return;
  const int descriptor = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor >= 0) ::close(descriptor);
}

}  // namespace
