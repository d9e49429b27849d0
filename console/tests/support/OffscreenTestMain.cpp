// The main of every GoogleTest program of the console: the process starts
// as every program starts, then one QApplication on Qt's offscreen
// platform lives for all of the program's tests, so windows are made and
// shown with no display.
#include "core/connection/ProgramStart.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

int main(int argc, char** argv) {
  StartProgram();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
