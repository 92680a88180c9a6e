# Cross-building midi0.exe for 64-bit Windows on Debian with mingw-w64
# (apt-get install g++-mingw-w64-x86-64-posix): the POSIX threads flavour,
# whose C++ standard library has std::thread. Linked statically, so that the
# .exe needs no DLL beside what Windows has (libstdc++, libgcc and
# winpthread are inside).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DMIDI0_TESTS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MIDI0_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIDI0_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIDI0_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MIDI0_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MIDI0_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# libstdc++ 12's std::atomic wait for Windows, mended (the header says how);
# WaitOnAddress is in the synchronization library.
set(CMAKE_CXX_FLAGS_INIT "-include ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-atomic-wait.h")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lsynchronization" CACHE STRING "Libraries linked into every C++ program")
