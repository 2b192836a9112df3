# The per-user installer, build/windows/ArdvaleCompanion-<version>-setup.exe,
# made with makensis from packaging/windows/installer.nsi. It is defined once
# every program target exists (deferred to the end of the top-level
# CMakeLists), and is part of the default build when makensis is installed.
# Each entry of ARDVALE_WINDOWS_LICENSES is "<name>.txt=<file>": the file
# is installed as licenses\<name>.txt.

list(APPEND ARDVALE_WINDOWS_LICENSES
     fmt.txt=${PROJECT_SOURCE_DIR}/frontend/licenses/fmt.txt
     nlohmann-json.txt=${PROJECT_SOURCE_DIR}/frontend/licenses/nlohmann-json.txt
     bricolage-grotesque.txt=${PROJECT_SOURCE_DIR}/frontend/licenses/bricolage-grotesque.txt
     spline-sans-mono.txt=${PROJECT_SOURCE_DIR}/frontend/licenses/spline-sans-mono.txt
     mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright)

# Code signing: given a certificate and its key (files kept outside the tree,
# never committed), both programs, the uninstaller and the installer are
# Authenticode-signed with a timestamp; without them the build is unsigned
# and says so.
set(ARDVALE_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate (PEM) for the Windows files; empty: unsigned")
set(ARDVALE_SIGN_KEY "" CACHE FILEPATH "The certificate's private key (PEM)")
set(ARDVALE_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file holding the key's password, when it has one")
set(ARDVALE_SIGN_TIMESTAMP_URL "" CACHE STRING "The RFC 3161 timestamp server that countersigns")

# Writes the settings file cmake/windows/sign.sh reads to `out`, and sets
# `signing` in the caller: whether the build signs.
function(ardvale_signing_settings out)
  set(signing OFF PARENT_SCOPE)
  if(NOT ARDVALE_SIGN_CERT)
    message(STATUS "No code-signing certificate (ARDVALE_SIGN_CERT): the Windows files are unsigned")
    return()
  endif()
  foreach(file ARDVALE_SIGN_CERT ARDVALE_SIGN_KEY)
    if(NOT EXISTS "${${file}}")
      message(FATAL_ERROR "${file} names no file: '${${file}}'")
    endif()
  endforeach()
  if(NOT ARDVALE_SIGN_TIMESTAMP_URL)
    message(FATAL_ERROR "ARDVALE_SIGN_TIMESTAMP_URL is needed with a certificate: without a "
                        "timestamp the signature lapses with the certificate")
  endif()
  find_program(ARDVALE_OSSLSIGNCODE osslsigncode REQUIRED)
  set(text "")
  foreach(pair "cert;${ARDVALE_SIGN_CERT}" "key;${ARDVALE_SIGN_KEY}"
               "password_file;${ARDVALE_SIGN_PASSWORD_FILE}"
               "timestamp_url;${ARDVALE_SIGN_TIMESTAMP_URL}" "info_url;${ARDVALE_SERVICE_ORIGIN}")
    list(GET pair 0 name)
    list(LENGTH pair count)
    set(value "")
    if(count GREATER 1)
      list(GET pair 1 value)
    endif()
    string(REPLACE "'" "'\\''" value "${value}")
    string(APPEND text "${name}='${value}'\n")
  endforeach()
  file(WRITE ${out} "${text}")
  message(STATUS "Signing the Windows files with ${ARDVALE_SIGN_CERT}")
  set(signing ON PARENT_SCOPE)
endfunction()

function(ardvale_windows_installer)
  set(setup ${CMAKE_BINARY_DIR}/ArdvaleCompanion-${PROJECT_VERSION}-setup.exe)
  # The desktop program, once it is built for Windows; the command-line
  # program is always there.
  set(programs)
  foreach(program ardvale-companion ardvale-cli)
    if(TARGET ${program})
      list(APPEND programs ${program})
    endif()
  endforeach()
  list(GET programs 0 main_program)

  # The file list: NSIS macros that install and remove exactly these files.
  set(install_lines "!macro ArdvaleInstallFiles\n  SetOutPath \"$INSTDIR\"\n")
  set(remove_lines "!macro ArdvaleRemoveFiles\n")
  set(file_depends)
  # The programs (each named after its target) ship without their debugging
  # information, a fraction of their size.
  find_program(ARDVALE_MINGW_STRIP ${ARDVALE_MINGW}-strip REQUIRED)
  set(stage ${CMAKE_BINARY_DIR}/installer/programs)
  set(sign_script ${PROJECT_SOURCE_DIR}/cmake/windows/sign.sh)
  set(sign_settings ${CMAKE_BINARY_DIR}/installer/sign-settings.sh)
  ardvale_signing_settings(${sign_settings})
  foreach(program IN LISTS programs)
    set(sign_program)
    if(signing)
      set(sign_program COMMAND bash ${sign_script} ${sign_settings} ${stage}/${program}.exe)
    endif()
    add_custom_command(
      OUTPUT ${stage}/${program}.exe
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
      COMMAND ${ARDVALE_MINGW_STRIP} -o ${stage}/${program}.exe $<TARGET_FILE:${program}>
      ${sign_program}
      DEPENDS ${program} ${sign_script}
      VERBATIM)
    string(APPEND install_lines "  File \"${stage}/${program}.exe\"\n")
    string(APPEND remove_lines "  Delete \"$INSTDIR\\${program}.exe\"\n")
    list(APPEND file_depends ${stage}/${program}.exe)
  endforeach()
  foreach(dll IN LISTS ARDVALE_WINDOWS_DLLS)
    get_filename_component(name ${dll} NAME)
    string(APPEND install_lines "  File \"${dll}\"\n")
    string(APPEND remove_lines "  Delete \"$INSTDIR\\${name}\"\n")
    list(APPEND file_depends ${dll})
  endforeach()
  set(notice ${PROJECT_SOURCE_DIR}/packaging/windows/COPYRIGHT.txt)
  string(APPEND install_lines "  File \"${notice}\"\n  SetOutPath \"$INSTDIR\\licenses\"\n")
  string(APPEND remove_lines "  Delete \"$INSTDIR\\COPYRIGHT.txt\"\n")
  list(APPEND file_depends ${notice})
  foreach(entry IN LISTS ARDVALE_WINDOWS_LICENSES)
    string(REGEX MATCH "^([^=]+)=(.+)$" matched "${entry}")
    if(NOT matched OR NOT EXISTS "${CMAKE_MATCH_2}")
      message(FATAL_ERROR "licence '${entry}' is not <name>=<existing file>")
    endif()
    string(APPEND install_lines "  File \"/oname=${CMAKE_MATCH_1}\" \"${CMAKE_MATCH_2}\"\n")
    string(APPEND remove_lines "  Delete \"$INSTDIR\\licenses\\${CMAKE_MATCH_1}\"\n")
    list(APPEND file_depends ${CMAKE_MATCH_2})
  endforeach()
  string(APPEND install_lines "!macroend\n")
  string(APPEND remove_lines "  RMDir \"$INSTDIR\\licenses\"\n!macroend\n")
  set(file_list ${CMAKE_BINARY_DIR}/installer/files.nsh)
  file(GENERATE OUTPUT ${file_list} CONTENT "${install_lines}${remove_lines}")

  find_program(ARDVALE_MAKENSIS makensis)
  if(ARDVALE_MAKENSIS)
    set(script ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
    # makensis with this build's settings (written here for
    # cmake/windows/make-installer.sh, which the signing test runs too).
    set(installer_settings ${CMAKE_BINARY_DIR}/installer/installer-settings.sh)
    file(GENERATE OUTPUT ${installer_settings} CONTENT
"makensis='${ARDVALE_MAKENSIS}'
version='${PROJECT_VERSION}'
icon='${ARDVALE_WINDOWS_ICON}'
picture='${ARDVALE_INSTALLER_PICTURE}'
file_list='${file_list}'
main_program='${main_program}.exe'
script='${script}'
sign_script='${sign_script}'
")
    set(make_installer ${PROJECT_SOURCE_DIR}/cmake/windows/make-installer.sh)
    set(installer_signing)
    if(signing)
      set(installer_signing ${sign_settings})
    endif()
    add_custom_command(
      OUTPUT ${setup}
      COMMAND bash ${make_installer} ${installer_settings} ${setup} ${installer_signing}
      DEPENDS ${script} ${file_list} ${file_depends} ${ARDVALE_WINDOWS_ICON}
              ${ARDVALE_INSTALLER_PICTURE} ${sign_script} ${make_installer}
      COMMENT "Making the installer ${setup}"
      VERBATIM)
    add_custom_target(windows-installer ALL DEPENDS ${setup})
    add_dependencies(windows-installer ardvale_windows_icon)
  else()
    message(STATUS "makensis not found: no Windows installer (scripts/setup.sh installs nsis)")
  endif()

  if(ARDVALE_BUILD_TESTS AND NOT ARDVALE_FUZZ)
    include(${PROJECT_SOURCE_DIR}/tests/packaging-windows/windows_tests.cmake)
  endif()
endfunction()

cmake_language(DEFER CALL ardvale_windows_installer)
