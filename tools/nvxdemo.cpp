// nvxdemo: shows the product version, the settings file in use and a few
// answers of the message catalogue, including one exception's text.
#include <cstdio>
#include <filesystem>
#include <string>

#include "errors/Catalogue.h"
#include "errors/ErrorNumbers.h"
#include "errors/Exception.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

#ifndef NVX_VERSION
#define NVX_VERSION "5.07"
#endif

namespace {

NVX_EXCEPTION_CLASS(Demo);

// Prints each CR LF line of text, indented.
void PrintLines(std::u16string_view text) {
  while (!text.empty()) {
    const size_t end = text.find(u"\r\n");
    std::printf("  %s\n", WideToUtf8(text.substr(0, end)).c_str());
    text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 2);
  }
}

void PrintCatalogueEntry(int number) {
  char16_t buffer[2048];
  int32_t level = 0;
  GlobalGetErrorString(number, buffer, 2048, &level);
  const std::u16string_view text(buffer);
  std::printf("  %3d  level %d  %s\n", number, level,
              text.empty() ? "(no text)" : WideToUtf8(text).c_str());
}

}  // namespace

int main() {
  std::printf("Norvex %s\n", NVX_VERSION);

  const std::string settings = RegistryFilePath();
  std::error_code ignored;
  std::printf("Settings file: %s%s\n", settings.c_str(),
              std::filesystem::exists(settings, ignored) ? "" : " (missing)");

  const std::string message_file = CErrors::MessageFilePath();
  const size_t from_file = ProcessErrors().size();
  std::printf("Message file: %s (%zu entries read; the built-in table answers the rest)\n",
              message_file.c_str(), from_file);

  std::printf("Catalogue:\n");
  for (int number : {kErrUnexpectedEnd, kErrOpeningTable, kErrLockTimeout, kErrOrderNotExist, 73}) {
    PrintCatalogueEntry(number);
  }

  try {
    try {
      throw CDemoException(kErrOpeningTable, "OpenTable", nullptr, std::u16string(u"Orders"));
    } catch (const CException& caught) {
      throw CDemoException::Wrap("Run", &caught);
    }
  } catch (CException& raised) {
    std::printf("An exception, with its trail:\n");
    PrintLines(raised.GetErrorString(200));
    std::printf("Its numbers: %s\n", WideToUtf8(raised.GetErrorCodes(200)).c_str());
  }
  return 0;
}
