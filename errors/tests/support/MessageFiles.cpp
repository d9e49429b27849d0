/*
 * Test support: UTF-16LE file bytes, a temporary folder that deletes itself, and RAII guards for
 * the NORVEX_REGISTRY variable and the working directory. A global gtest environment uses these to
 * write a registry file and a message file, point the variable at them and call ProcessErrors once
 * before any test. The process catalogue that the exception tests depend on is loaded there.
 */
#include "errors/tests/support/MessageFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "errors/Catalogue.h"

namespace nvx_test {

// Writes each UTF-16 unit as its low byte, then its high byte, after an optional FF FE byte order
// mark. Surrogate pairs pass through as two units.
std::string Utf16LeFile(std::u16string_view text, bool with_bom) {
  std::string bytes = with_bom ? "\xFF\xFE" : "";
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

TempFolder::TempFolder() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable, and the created
  // name is read back from it.
  std::string pattern = (std::filesystem::temp_directory_path() / "nvx_errors_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps cleanup in a destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::WriteFile(const std::string& name, const std::string& bytes) const {
  // Binary and truncating, so the file holds exactly the given bytes, with no newline translation
  // or stale tail.
  std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
  file << bytes;
}

std::string TempFolder::ReadFile(const std::string& name) const {
  std::ifstream file(path_ / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

ScopedRegistry::ScopedRegistry(const std::filesystem::path& file) {
  // Keeps any previous value so the destructor can restore it, or unset the variable if there was
  // none.
  if (const char* old = getenv("NORVEX_REGISTRY")) old_ = old;
  setenv("NORVEX_REGISTRY", file.c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (old_) {
    setenv("NORVEX_REGISTRY", old_->c_str(), 1);
  } else {
    unsetenv("NORVEX_REGISTRY");
  }
}

ScopedCurrentFolder::ScopedCurrentFolder(const std::filesystem::path& folder)
    : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

namespace {

// Loads the process-wide catalogue from kProcessMessageLines before the
// first test, through a settings file whose "system" folder holds it.
class ProcessCatalogueEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>();
    // Both files are written and the variable is set before ProcessErrors reads them, since the
    // registry's system entry is what leads to the message file.
    folder_->WriteFile("registry.conf", "system=" + folder_->AsFolderValue() + "\n");
    folder_->WriteFile("nvxerrs.ini", Utf16LeFile(kProcessMessageLines));
    registry_ = std::make_unique<ScopedRegistry>(folder_->path() / "registry.conf");
    ProcessErrors();
  }

  void TearDown() override {
    // Restores the variable before the folder and its files are removed.
    registry_.reset();
    folder_.reset();
  }

 private:
  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<ScopedRegistry> registry_;
};

// Registering during static initialisation makes gtest run SetUp before the first test, and gtest
// takes ownership of the environment object.
[[maybe_unused]] testing::Environment* const kProcessCatalogue =
    testing::AddGlobalTestEnvironment(new ProcessCatalogueEnvironment);

}  // namespace

}  // namespace nvx_test
