# The Windows programs' resources, and the installer under Wine: a silent
# install, the installed program at work, and a silent removal. Included by
# cmake/windows/Installer.cmake once the installer is defined, with the
# list of programs it ships.
list(TRANSFORM programs PREPEND "$<TARGET_FILE:" OUTPUT_VARIABLE program_files)
list(TRANSFORM program_files APPEND ">")
add_test(NAME packaging.windows.resources
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows_resources.sh ${PROJECT_VERSION} ${program_files})
add_test(NAME packaging.windows.installer
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows_installer.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/ArdvaleCompanion-${PROJECT_VERSION}-setup.exe
                 ${ARDVALE_LINUX_BUILD_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(packaging.windows.installer PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME packaging.windows.signing
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows_signing.sh ${CMAKE_BINARY_DIR}
                 ${PROJECT_SOURCE_DIR})

# The installer's question where the WebView2 runtime is missing, answered
# through its own pages.
add_executable(answer_setup ${CMAKE_CURRENT_LIST_DIR}/answer_setup_win.cpp)
target_include_directories(answer_setup PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(answer_setup PRIVATE ${ARDVALE_WARNINGS})
add_test(NAME packaging.windows.missing_runtime
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows_missing_runtime.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_BINARY_DIR}/ArdvaleCompanion-${PROJECT_VERSION}-setup.exe
                 $<TARGET_FILE:answer_setup> ${PROJECT_SOURCE_DIR})
set_tests_properties(packaging.windows.missing_runtime PROPERTIES TIMEOUT 300)
