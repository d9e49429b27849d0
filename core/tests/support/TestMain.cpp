// The main of every test program from the core library up: the process
// starts as every program of the system does (core/connection/ProgramStart.h),
// then runs its tests.
#include <gtest/gtest.h>

#include "core/connection/ProgramStart.h"

int main(int argc, char** argv) {
  StartProgram();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
