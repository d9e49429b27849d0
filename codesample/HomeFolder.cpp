#include "codesample/HomeFolder.h"

#include <stdexcept>

#include "core/STDFUN.h"
#include "platform/CodePage.h"

std::string NorvexHomeFolder() {
  try {
    CStr home;
    CSTDFUN::GetHomePath(home, patFullPathHome);
    return std::string(home.Text(), home.Length());
  } catch (CException& error) {
    throw std::runtime_error(WideToUtf8(error.GetErrorString(100)));
  }
}
