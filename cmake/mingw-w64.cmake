# Cross-build for 64-bit Windows with Debian's mingw-w64; the programs and
# tests run under Wine.
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DZINTRA_GUI=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZINTRA_MINGW_TRIPLET x86_64-w64-mingw32)
# The "posix" thread model: the "win32" one has no std::mutex or std::thread,
# which GoogleTest needs.  -static below links winpthreads in.
set(CMAKE_C_COMPILER   ${ZINTRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZINTRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${ZINTRA_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZINTRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the executables need no mingw DLLs next to them, so Wine
# (or a user's machine) runs them from wherever they were built.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package installs the loader outside PATH; the "wine"
# wrapper package is optional and complains about a missing 32-bit part.
find_program(ZINTRA_WINE NAMES wine64 wine
             PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZINTRA_WINE)
  # Through tests/support/wine-start, which starts again only a start that
  # Wine abandoned before the program ran.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-start ${ZINTRA_WINE})
endif()
