// The main of every benchmark program: the process starts as every program
// of the system does (core/connection/ProgramStart.h), then runs the
// benchmarks that its command line selects.
#include <benchmark/benchmark.h>

#include "core/connection/ProgramStart.h"

int main(int argc, char** argv) {
  StartProgram();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
