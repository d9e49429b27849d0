# What every room of the library uses: strings and typed values,
# containers, the settings record, text utilities, folders and temporary
# names, file lookups whatever the case, tracing, the method guard and
# memory budgets.
target_sources(nvx_core PRIVATE
  CaselessPath.cpp
  Collection.cpp
  GlobalDefs.cpp
  MemoryBudget.cpp
  STDFUN.cpp
  STDFUNFiles.cpp
  StringFuncU.cpp
  Trace.cpp
  Value.cpp
)
# The ODBC installer: installed drivers and data sources for desktop
# database files, and the "WideText" option of a data source's odbc.ini
# section.
pkg_check_modules(ODBCINST REQUIRED IMPORTED_TARGET odbcinst)
target_link_libraries(nvx_core PUBLIC PkgConfig::ODBC PkgConfig::ODBCINST)

nvx_test_program(core_base_tests
  SOURCES tests/StringFuncUTest.cpp tests/STDFUNTest.cpp tests/STDFUNFilesTest.cpp
          tests/TraceTest.cpp
          tests/GuardTest.cpp
          tests/ValueTest.cpp tests/CollectionTest.cpp tests/GlobalDefsTest.cpp
          tests/CaselessPathTest.cpp
  LIBS nvx_core)
