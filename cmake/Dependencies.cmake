# Every library the build stands on, found once for the whole tree. On Linux
# from Debian's packages; a Windows build (cross-compiled with mingw-w64)
# gets targets of the same names from cmake/windows/Dependencies.cmake.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/windows/Dependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(ARDVALE_BUILD_TESTS AND NOT ARDVALE_FUZZ)
  find_package(GTest REQUIRED)
endif()
