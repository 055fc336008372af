# Project-wide compiler settings and helpers for libraries and tests.

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)

# Sanitizer trees exist to run the tests. -O1 is the level the sanitizers are tuned for and builds
# far faster than -O2; line tables (-g1) are all their reports need.
if(NOT ZT_SANITIZE STREQUAL "")
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
endif()

# How much slower than a plain build the tests of this tree run: their bounds on speed are
# stretched by it (tests/support/slowdown.h, tests/support/zt_slowdown.py), and further by
# ZT_TEST_SLOWDOWN from the environment. Python tests read it from the environment that ctest
# gives them (zt_finish); C++ tests have it compiled in.
set(ZT_SANITIZER_SLOWDOWN 1)
if(ZT_SANITIZE STREQUAL "asan")
  set(ZT_SANITIZER_SLOWDOWN 2)
elseif(ZT_SANITIZE STREQUAL "tsan")
  set(ZT_SANITIZER_SLOWDOWN 3)
endif()

if(ZT_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZT_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT ZT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZT_SANITIZE must be empty, asan or tsan")
endif()

# Headers are included relative to lib/ and vpn/ ("utils/thread/zmutex.h", "core/...").
set(ZT_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/vpn)

include(GoogleTest)

# Adds each listed folder that has a CMakeLists.txt, so folders appear as code lands in them.
function(zt_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Benchmarks are run by hand from optimised trees; sanitizer trees, built for the tests, skip them.
function(zt_add_benchmarks dir)
  if(ZT_SANITIZE STREQUAL "")
    zt_add_subdirectories(${dir})
  endif()
endfunction()

# zt_library(NAME SOURCES ... [DEPS ...]): a static library with the project's include roots.
function(zt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ZT_INCLUDE_ROOTS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Settings of every GoogleTest binary's own sources, which are most of the build's compile time.
# They build in batches (unity sources): the headers that every test file includes are parsed
# once per batch, so helpers at file scope of a test file need names unique within the binary.
# In sanitizer trees they also build without optimisation: the code under test lives in the
# libraries, built -O1.
# GCC's -Wsubobject-linkage is meant for headers: in a batch every test file is an included
# file, and each fixture in an anonymous namespace that TEST_F derives from would warn.
function(zt_test_build_options name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(NOT ZT_SANITIZE STREQUAL "")
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# How long a test may run before CTest calls it hung: a catch for hangs, not a bound on speed.
# The slowest tests took up to 3 minutes on two cores beside other work (openssl enc answers,
# the Qt programs' command lines, the offload checks), so this stays well above that.
set(ZT_TEST_TIMEOUT 600)

# zt_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [RUN_SERIAL]): a GoogleTest binary registered
# with CTest. Every test binary ignores SIGPIPE (see tests/support/test_main.cpp).
# Label "tsan" marks tests that the ThreadSanitizer build runs too. RUN_SERIAL: CTest runs each of
# the binary's tests with no other test beside it.
function(zt_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${ZT_TEST_TIMEOUT})
  endif()
  # The ThreadSanitizer build carries only the tests labelled tsan.
  if(ZT_SANITIZE STREQUAL "tsan" AND NOT "tsan" IN_LIST ARG_LABELS)
    return()
  endif()
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZT_TSAN_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ZT_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zt_test_main GTest::gtest GTest::gmock)
  zt_test_build_options(${name})
  # Tests are listed right after the link (CMake 3.25 breaks PRE_TEST listing on reconfigure).
  set(serial)
  if(ARG_RUN_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${serial})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${serial})
  endif()
endfunction()

# zt_tsan_needs(TARGET ...): programs that a tsan-labelled test starts (rather than links), built
# with the tsan-labelled tests in the ThreadSanitizer tree.
function(zt_tsan_needs)
  if(ZT_SANITIZE STREQUAL "tsan")
    set_property(GLOBAL APPEND PROPERTY ZT_TSAN_TESTS ${ARGN})
  endif()
endfunction()

# Called once at the end of the top-level list: the target that builds every tsan-labelled test.
function(zt_finish)
  # Read by ctest before it runs any test of the tree: every test's environment carries the
  # tree's slowdown factor.
  set(env_file ${PROJECT_BINARY_DIR}/zt_test_environment.cmake)
  file(WRITE ${env_file} "set(ENV{ZT_SANITIZER_SLOWDOWN} ${ZT_SANITIZER_SLOWDOWN})\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  get_property(tsan_tests GLOBAL PROPERTY ZT_TSAN_TESTS)
  add_custom_target(zt_tsan_tests)
  if(tsan_tests)
    add_dependencies(zt_tsan_tests ${tsan_tests})
  endif()
endfunction()
