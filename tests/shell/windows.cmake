# The notification-area icon needs a desktop: the whole suite runs as one
# test on a headless X server, in a Wine prefix of its own.
add_executable(tray_win_test tray_win_test.cpp)
target_include_directories(tray_win_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tray_win_test PRIVATE ardvale_traywin GTest::gtest GTest::gtest_main)
target_compile_options(tray_win_test PRIVATE ${ARDVALE_WARNINGS})
add_test(NAME shell.windows.tray
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_tray.sh
                 ${PROJECT_SOURCE_DIR}/cmake/windows/wine-run.sh ${CMAKE_BINARY_DIR}/tray-test
                 $<TARGET_FILE:tray_win_test>)
set_tests_properties(shell.windows.tray PROPERTIES TIMEOUT 300)

# The program itself, where the WebView2 runtime does not run (as under Wine):
# its message, its exit status and the hand-over of a second launch.
add_executable(answer_dialog answer_dialog_win.cpp)
target_include_directories(answer_dialog PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(answer_dialog PRIVATE ${ARDVALE_WARNINGS})
add_test(NAME shell.windows.companion
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_companion.sh
                 ${PROJECT_SOURCE_DIR}/cmake/windows/wine-run.sh ${CMAKE_BINARY_DIR}/companion-test
                 ${CMAKE_BINARY_DIR}/bin $<TARGET_FILE:ardvale-companion> $<TARGET_FILE:answer_dialog>)
set_tests_properties(shell.windows.companion PROPERTIES TIMEOUT 300)

# The program links only Windows' own DLLs and those it ships.
add_test(NAME shell.windows.dlls
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/cli/windows_dlls.sh
                 $<TARGET_FILE:ardvale-companion>)

ardvale_test(embedded_page_win_test SOURCES embedded_page_win_test.cpp DEPS ardvale_embeddedpage)
