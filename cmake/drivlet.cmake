# Target helpers: every module library and every test binary gets the same
# warnings and include root. Generated code (events_proto) is built without
# them.

set(DRIVLET_WARNINGS -Wall -Wextra -Wpedantic)

# drivlet_library(<name> <source>...): the module's static library, its
# headers included from the repository root.
function(drivlet_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DRIVLET_WARNINGS})
endfunction()

# drivlet_executable(<name> <source>...): a program, a tool or a benchmark.
function(drivlet_executable name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${DRIVLET_WARNINGS})
endfunction()

# drivlet_test(<name> <source>...): a test binary; the caller links it and
# registers its cases (gtest_discover_tests), since filters and labels
# differ per binary. Call it only inside if(BUILD_TESTING). Tests fill
# option structs and table rows in part ({program, {args}}), which -Wextra
# would flag at every such use.
function(drivlet_test name)
  drivlet_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
endfunction()
