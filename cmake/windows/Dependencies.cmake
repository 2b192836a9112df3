# The libraries of the Windows build, as targets with the same names as the
# Linux build's (cmake/Dependencies.cmake), so that no module's CMakeLists
# knows which system it builds for:
# - header-only libraries (fmt, nlohmann/json) and libpcap's headers from
#   Debian's packages, reached through a folder of links that holds nothing
#   else of /usr/include; cpp-httplib's whole header from Debian's source
#   package;
# - libsodium as the DLL of the NuGet package "libsodium", fetched by
#   `dotnet restore` into the build folder, with an import library made here;
# - GoogleTest built from Debian's source.

set(deps ${CMAKE_BINARY_DIR}/deps)
set(deps_include ${deps}/include)
file(MAKE_DIRECTORY ${deps_include})
foreach(header sodium sodium.h fmt nlohmann pcap pcap.h)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing (scripts/setup.sh installs it)")
  endif()
  file(CREATE_LINK /usr/include/${header} ${deps_include}/${header} SYMBOLIC)
endforeach()

# cpp-httplib, whose Debian binary package has only a Linux library behind its
# header: the whole header from Debian's source package, fetched once.
set(httplib_source ${deps}/cpp-httplib)
if(NOT EXISTS ${httplib_source}/httplib.h)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/debian-source.sh cpp-httplib ${httplib_source}
                  RESULT_VARIABLE fetched OUTPUT_VARIABLE fetch_output ERROR_VARIABLE fetch_output)
  if(NOT fetched EQUAL 0 OR NOT EXISTS ${httplib_source}/httplib.h)
    message(FATAL_ERROR "could not fetch Debian's cpp-httplib source:\n${fetch_output}")
  endif()
endif()
file(CREATE_LINK ${httplib_source}/httplib.h ${deps_include}/httplib.h SYMBOLIC)

# The NuGet pieces, restored once per build folder.
set(nuget ${deps}/nuget)
set(sodium_dll ${nuget}/packages/libsodium/1.0.22/runtimes/win-x64/native/libsodium.dll)
set(webview2 ${nuget}/packages/microsoft.web.webview2/1.0.2903.40)
set(webview2_loader ${webview2}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS ${sodium_dll} OR NOT EXISTS ${webview2_loader})
  find_program(DOTNET dotnet REQUIRED)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/native-pieces.csproj ${nuget}/native-pieces.csproj COPYONLY)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
            ${DOTNET} restore ${nuget}/native-pieces.csproj --packages ${nuget}/packages
    RESULT_VARIABLE restored OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
  if(NOT restored EQUAL 0 OR NOT EXISTS ${sodium_dll} OR NOT EXISTS ${webview2_loader})
    message(FATAL_ERROR "dotnet restore of the Windows pieces failed:\n${restore_output}")
  endif()
endif()

# Every DLL the programs ship, in one folder the tests find them in.
set(ARDVALE_WINDOWS_DLLS ${sodium_dll} ${webview2_loader})
# Their licences, installed beside them (cmake/windows/Installer.cmake).
set(ARDVALE_WINDOWS_LICENSES libsodium.txt=${nuget}/packages/libsodium/1.0.22/LICENSE
                             webview2.txt=${webview2}/LICENSE.txt
                             webview2-notice.txt=${webview2}/NOTICE.txt)
file(COPY ${ARDVALE_WINDOWS_DLLS} DESTINATION ${CMAKE_BINARY_DIR}/bin)

# GNU ld links to a DLL through an import library made from its exports (the
# packages' .lib files are for Microsoft's linker).
find_program(GENDEF gendef REQUIRED)
find_program(DLLTOOL ${ARDVALE_MINGW}-dlltool REQUIRED)
function(ardvale_import_library dll name out)
  set(implib ${deps}/lib/lib${name}.dll.a)
  if(NOT EXISTS ${implib})
    file(MAKE_DIRECTORY ${deps}/lib)
    execute_process(COMMAND ${GENDEF} - ${dll} OUTPUT_FILE ${deps}/lib/${name}.def
                    RESULT_VARIABLE made)
    if(made EQUAL 0)
      execute_process(COMMAND ${DLLTOOL} -d ${deps}/lib/${name}.def -D ${name}.dll -l ${implib}
                      RESULT_VARIABLE made)
    endif()
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "could not make the import library of ${name}.dll")
    endif()
  endif()
  set(${out} ${implib} PARENT_SCOPE)
endfunction()
ardvale_import_library(${sodium_dll} libsodium sodium_implib)
ardvale_import_library(${webview2_loader} WebView2Loader webview2_implib)

# WebView2's header wants <EventToken.h>, which mingw-w64 has in lower case.
add_library(ardvale::webview2 SHARED IMPORTED)
set_target_properties(ardvale::webview2 PROPERTIES
  IMPORTED_LOCATION ${webview2_loader} IMPORTED_IMPLIB ${webview2_implib}
  INTERFACE_INCLUDE_DIRECTORIES "${webview2}/build/native/include;${CMAKE_CURRENT_LIST_DIR}/include")
set(ARDVALE_WEBVIEW2_LICENSE ${webview2}/LICENSE.txt)

add_library(PkgConfig::SODIUM SHARED IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION ${sodium_dll} IMPORTED_IMPLIB ${sodium_implib}
  INTERFACE_INCLUDE_DIRECTORIES ${deps_include})

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${deps_include} INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${deps_include})

# Capture loads wpcap.dll at run time: only the declarations are needed.
add_library(PkgConfig::PCAP INTERFACE IMPORTED)
set_target_properties(PkgConfig::PCAP PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps_include})

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${deps_include} INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

find_package(Threads REQUIRED)

if(ARDVALE_BUILD_TESTS AND NOT ARDVALE_FUZZ)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Windows 10 and later; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# The tests run under Wine, in a prefix of this build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR})

# The programs' icon, manifest and version information; the installer.
include(${CMAKE_CURRENT_LIST_DIR}/Resources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Installer.cmake)
