# Text utilities, folders and temporary names, tracing, the method guard.
target_sources(nvx_core PRIVATE
  STDFUN.cpp
  STDFUNFiles.cpp
  StringFuncU.cpp
  Trace.cpp
)

nvx_test_program(core_base_tests
  SOURCES tests/StringFuncUTest.cpp tests/STDFUNTest.cpp tests/STDFUNFilesTest.cpp
          tests/ConnectionMaskTest.cpp
          tests/TraceTest.cpp
          tests/GuardTest.cpp
  LIBS nvx_core)
