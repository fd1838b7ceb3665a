# Shared build settings for every target of the project.

set(VELMORIN_WARNINGS
  -Wall -Wextra -Wshadow -Wformat=2 -Wimplicit-fallthrough
  -Wmissing-declarations -Wcast-qual -Wvla)
if(VELMORIN_WERROR)
  list(APPEND VELMORIN_WARNINGS -Werror)
endif()

# velmorin_headers(<prefix> <pkg-config module> <Debian package>)
# The headers of a library the program opens at run time: found through
# pkg-config at configure time, so a missing one stops the configure with the
# package to install instead of failing the compile of some file later. Sets
# <prefix>_INCLUDE_DIRS, for the targets that include those headers to attach
# PRIVATE; nothing links the library.
function(velmorin_headers prefix module package)
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "pkg-config was not found; the build needs it to find the headers of "
      "${module} (Debian package ${package}). Install it with: sudo apt-get install pkg-config "
      "(or bash scripts/setup-deps.sh, which installs every package the build needs).")
  endif()
  pkg_check_modules(${prefix} QUIET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "The headers of ${module} were not found (pkg-config module ${module}). "
      "Install the Debian package ${package}: sudo apt-get install ${package} "
      "(or bash scripts/setup-deps.sh, which installs every package the build needs).")
  endif()
  set(${prefix}_INCLUDE_DIRS ${${prefix}_INCLUDE_DIRS} PARENT_SCOPE)
endfunction()

# The fuzz harnesses always run under the sanitizers, so fuzzing implies them;
# one build can then run the unit tests, the end-to-end tests and the fuzzers.
if(VELMORIN_SANITIZE OR VELMORIN_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMORIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORIN_FUZZ needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  # The code under test gets coverage instrumentation (velmorin_target); only
  # the harnesses link the fuzzer's own main.
  set(VELMORIN_COVERAGE -fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Constant-time checks combine booleans with & on purpose, so that no
  # comparison is skipped; clang warns about that idiom, g++ does not. It
  # must follow -Wall, which turns it back on.
  list(APPEND VELMORIN_WARNINGS -Wno-bitwise-instead-of-logical)
  # libstdc++ 12 offers std::expected only when the compiler announces C++20
  # concepts in full; clang 16 implements what <expected> needs but still
  # announces the older value.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                        $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
endif()
if(VELMORIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Sanitizer builds compile eight files to a compiler run (a unity build):
# each run then parses the JSON, test framework and standard headers and
# emits their templates once instead of eight times, which halved those
# builds. The Release and debug builds compile every file alone, so a file
# that leans on another's includes or names still fails there.
function(velmorin_unity target)
  if(VELMORIN_SANITIZE OR VELMORIN_FUZZ OR VELMORIN_TSAN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

function(velmorin_target target)
  target_compile_options(${target} PRIVATE ${VELMORIN_WARNINGS} ${VELMORIN_COVERAGE})
  velmorin_unity(${target})
endfunction()

# g++ 12 at -O2/-O3 reports overlaps and out-of-bounds accesses inside
# libstdc++'s own inlined string and vector code that cannot happen (GCC bugs
# 105329 for -Wrestrict on `"literal" + std::string`, 107852 for -Warray-bounds
# on vector::insert of an initializer list). The shipped code is written so it
# does not trigger them; the tests build such strings freely, so only test
# targets on that compiler turn the two warnings off. Every other warning stays
# on (an error with VELMORIN_WERROR).
#
# In a sanitizer build, test code compiles at -O0 and without the fuzzers'
# coverage instrumentation. The sanitizers still instrument it, and the code
# under test keeps its -O1 (and its coverage for the fuzzers), so every check
# runs where it did; optimising the tests' own bodies had been half of that
# build's compile time.
function(velmorin_test_target target)
  target_compile_options(${target} PRIVATE ${VELMORIN_WARNINGS})
  velmorin_unity(${target})
  if(VELMORIN_SANITIZE OR VELMORIN_FUZZ OR VELMORIN_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-array-bounds)
  endif()
endfunction()

# velmorin_library(NAME <target> DEPS <libs...>)
# A library is include/ (public headers), src/**/*.cpp and tests/*_test.cpp.
# The sources are gathered recursively, so a file moved into a folder of src/
# is still built; private headers are included by their path under src/.
function(velmorin_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${ARG_NAME} STATIC ${srcs})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  velmorin_target(${ARG_NAME})
  if(VELMORIN_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${ARG_NAME}_tests ${tests})
      target_include_directories(${ARG_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                           ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
      target_compile_definitions(${ARG_NAME}_tests PRIVATE
        VELMORIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VELMORIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
      velmorin_test_target(${ARG_NAME}_tests)
      gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_MODE PRE_TEST)
    endif()
  endif()
endfunction()
