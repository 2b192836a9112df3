# Helpers shared by every module's CMakeLists.

set(ARDVALE_WARNINGS -Wall -Wextra -Wpedantic)

# Adds PREFIX_LINUX_SOURCES or PREFIX_WINDOWS_SOURCES, whichever system this
# build is for, to PREFIX_SOURCES.
macro(ardvale_system_sources prefix)
  if(WIN32)
    list(APPEND ${prefix}_SOURCES ${${prefix}_WINDOWS_SOURCES})
  else()
    list(APPEND ${prefix}_SOURCES ${${prefix}_LINUX_SOURCES})
  endif()
endmacro()

# ardvale_library(NAME SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...]
#                 DEPS ... PRIVATE_DEPS ...) -> static library ardvale_NAME,
# with the sources of the system it is built for. Headers are included as
# "NAME/header.h" from src/.
function(ardvale_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  ardvale_system_sources(A)
  add_library(ardvale_${name} STATIC ${A_SOURCES})
  target_include_directories(ardvale_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                    ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(ardvale_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(ardvale_${name} PRIVATE ${ARDVALE_WARNINGS})
endfunction()

# ardvale_test(NAME SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] DEPS ...
#              [TIMEOUT SECONDS] [FIXTURE NAME] [RESOURCE_LOCK NAME]) ->
# GoogleTest executable whose cases become ctest tests, each stopped after
# TIMEOUT seconds when given, each requiring the ctest fixture FIXTURE when
# given, none running beside another test holding RESOURCE_LOCK when given.
function(ardvale_test name)
  cmake_parse_arguments(A "" "TIMEOUT;FIXTURE;RESOURCE_LOCK" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  ardvale_system_sources(A)
  set(properties ENVIRONMENT "ARDVALE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_TIMEOUT)
    list(APPEND properties TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_FIXTURE)
    list(APPEND properties FIXTURES_REQUIRED ${A_FIXTURE})
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} ardvale_testsupport GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ARDVALE_WARNINGS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()

# ardvale_fuzzer(NAME SOURCES ... DEPS ...) -> with ARDVALE_FUZZ a libFuzzer
# program; otherwise a replay program run as a test over fuzz/corpus/NAME, so
# every saved input is exercised by the ordinary build.
function(ardvale_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(ARDVALE_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(ARDVALE_BUILD_TESTS)
      add_test(NAME ${name}.corpus
               COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${ARDVALE_WARNINGS})
endfunction()
