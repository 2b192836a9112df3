# Cross-compiles 64-bit Windows programs on Linux with Debian's mingw-w64
# (the POSIX-threads flavour, so std::thread and std::mutex work). The tests
# run under Wine through cmake/windows/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ARDVALE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ARDVALE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ARDVALE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ARDVALE_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ARDVALE_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread go into each program, so that the
# only DLLs beside it are the ones the program ships on purpose.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.sh)
