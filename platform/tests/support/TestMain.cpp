// The main of the test programs of the platform and error layers, which
// lie below the sink of shown lines: the process takes the UTF-8
// character type that every program of the system starts with
// (platform/CharacterType.h), then runs its tests.
#include <gtest/gtest.h>

#include "platform/CharacterType.h"

int main(int argc, char** argv) {
  UseUtf8CharacterType(CharacterTypeEnvironment::kFollow);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
