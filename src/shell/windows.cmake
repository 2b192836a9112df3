# The desktop program on Windows: a Win32 window hosting the page in WebView2.

# The page, built with the Windows texts and compiled in as a table of files.
set(page_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_page.cpp)
ardvale_embed_page(${page_cpp} -DOUTPUT_CPP=${page_cpp} -DPLATFORM=windows)

# The notification-area icon.
ardvale_library(traywin SOURCES tray_win.cpp DEPS ardvale_base ardvale_callworkers
                PRIVATE_DEPS user32 shell32)

ardvale_library(embeddedpage SOURCES ${page_cpp} DEPS ardvale_pagefiles)

ardvale_library(windowwin SOURCES window_win.cpp
                DEPS ardvale_base ardvale_embeddedpage ardvale_pagefiles ardvale_pagemessages ardvale_platform
                     ardvale_shelllog ardvale_windowplacement
                     ardvale::webview2 ole32 shell32 shlwapi uuid user32 gdi32)

add_executable(ardvale-companion WIN32 main_win.cpp)
target_link_libraries(ardvale-companion PRIVATE
  ardvale_windowwin ardvale_traywin ardvale_shelllog ardvale_shellswitches ardvale_callworkers ardvale_pageops ardvale_companion
  ardvale_appstate ardvale_capture ardvale_base)
target_compile_options(ardvale-companion PRIVATE ${ARDVALE_WARNINGS})
ardvale_windows_resources(ardvale-companion DESCRIPTION "Ardvale Companion" GUI)
