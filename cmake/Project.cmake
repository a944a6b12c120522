# Project-wide compile settings and the helpers the folders use.

# No global include directories: a library's headers reach only the targets that link it (every
# include is written from the repository root, "state/Client.h"). The layers test
# (scripts/check-layers) checks that no file includes a header of a library its own does not link.

# Warnings fail the build of every project target (dependencies' headers come in as system
# includes, so theirs do not count); ZV_WERROR=OFF is for trying a compiler the project was not
# built with yet.
option(ZV_WERROR "Treat warnings in project targets as errors" ON)
set(ZV_WARNINGS -Wall -Wextra)
if(ZV_WERROR)
  list(APPEND ZV_WARNINGS -Werror)
endif()

# mold links the large test binaries several times faster than the default linker.
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

if(ZV_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Coverage for the libFuzzer targets (tests/fuzz); the libraries are instrumented too.
    add_compile_options(-fsanitize=fuzzer-no-link)
    set(ZV_LIBFUZZER ON)
  endif()
elseif(ZV_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZV_SANITIZE must be empty, asan or tsan")
endif()

# The libraries compile their sources in batches of eight, one translation unit per batch: the
# headers every source includes (the standard library, Boost, JSON, logging) are read once per
# batch instead of once per file, which about halves the libraries' compile time. Names a
# source keeps to itself (an unnamed namespace, static) share the batch with its neighbours', so a
# source whose private names are also another source's stands alone (SOLO in its zv_library).
# -DZV_UNITY=OFF compiles every source on its own (then each must include all it uses).
option(ZV_UNITY "Compile the libraries' and the tests' sources in batches" ON)

# zv_library(<name> [EXCLUDE <file>...] [SOLO <file>...] [PUBLIC <dep>...] [PRIVATE <dep>...]): a
# static library of every source under the calling folder (subfolders with their own
# CMakeLists.txt are left to themselves), or an interface library when the folder has only
# headers. SOLO: sources compiled on their own, outside the batches; PUBLIC: what its headers need;
# PRIVATE: what only its sources use.
function(zv_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;SOLO;PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n ${nested})
    get_filename_component(dir ${n} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZV_UNITY} UNITY_BUILD_BATCH_SIZE 8)
    if(ZV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ takes a batched source for a header, and a class of its own whose member's type is in
      # the source's unnamed namespace for one that other translation units could see differently.
      # Each such class is defined in its one source; the files-on-their-own build keeps the check.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(x ${ARG_SOLO})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${x} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC} ${ARG_PRIVATE})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZV_LIBRARIES ${name})
  set_target_properties(${name} PROPERTIES ZV_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Writes build/<kind>/layers.txt: one line per project library, "name folder dep dep ...", with the
# project libraries it links directly. The layers test reads it.
function(zv_write_layers)
  get_property(libs GLOBAL PROPERTY ZV_LIBRARIES)
  set(text "")
  foreach(lib ${libs})
    get_target_property(folder ${lib} ZV_FOLDER)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    set(own "")
    foreach(d ${deps})
      if(d MATCHES "^zv_")
        list(APPEND own ${d})
      endif()
    endforeach()
    string(REPLACE ";" " " own "${own}")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
    string(APPEND text "${lib} ${rel} ${own}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}")
endfunction()

# zv_test(<name> [RACE] SOURCES... LIBS... [SOLO <file>...] [FIXTURE <name>] [COST <n>]): one
# GoogleTest executable registered with CTest. Its sources compile in batches as a library's do
# (most of a test file's compile time is the headers it shares with its neighbours); SOLO ones
# (paths from the calling folder), whose private names are also a neighbour's, on their own. With
# FIXTURE its tests run after that CTest fixture was set up (once per run); COST starts its tests
# ahead of cheaper ones in a parallel run until CTest has timed them itself (a long test started
# last would make the run as long as itself). RACE
# marks a binary of concurrency tests (an area's tests/<area>/race/ folder): its tests carry the
# CTest label "tsan", which the ThreadSanitizer run selects, and the binary joins the target
# `race_tests` (defined at the end of tests/CMakeLists.txt).
function(zv_test name)
  cmake_parse_arguments(ARG "RACE" "FIXTURE;COST" "SOURCES;LIBS;SOLO" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZV_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  if(ZV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)  # as in zv_library
  endif()
  foreach(x ${ARG_SOLO})
    if(NOT IS_ABSOLUTE ${x})
      set(x ${CMAKE_CURRENT_SOURCE_DIR}/${x})
    endif()
    set_source_files_properties(${x} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "ZV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_FIXTURE)
    list(APPEND properties FIXTURES_REQUIRED ${ARG_FIXTURE})
  endif()
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  if(ARG_RACE)
    list(APPEND properties LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY ZV_RACE_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# zv_fuzzer(<name> SOURCES... LIBS...): a fuzz target defining LLVMFuzzerTestOneInput, built as
# the target <name>. In the clang ASan build it is a libFuzzer binary that runs a bounded number of
# inputs under CTest (<name>_libfuzzer); in every other build a gtest that feeds it seeded random
# inputs (<name>.*), so the plain test run exercises it too. Seed inputs kept as files in
# tests/fuzz/corpus/<name>/ (when that folder exists) start both; libFuzzer writes what it finds
# into a folder of the build, never into the sources.
function(zv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(seeds ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(ZV_LIBFUZZER)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${ZV_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(corpus)
    if(EXISTS ${seeds})
      set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${seeds})
      file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    endif()
    add_test(NAME ${name}_libfuzzer
             COMMAND ${name} -runs=200000 -max_total_time=20 -max_len=4096 -seed=1 ${corpus})
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/FuzzDriver.cpp)
    target_compile_options(${name} PRIVATE ${ZV_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} zv_testsupport GTest::gtest GTest::gtest_main)
    if(EXISTS ${seeds})
      target_compile_definitions(${name} PRIVATE ZV_FUZZ_SEED_DIR="${seeds}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.")
  endif()
endfunction()
