# Cross-building for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# KELVO_MINGW_ARCH=i686 targets 32-bit Windows (g++-mingw-w64-i686; not
# part of the test run).
set(KELVO_MINGW_ARCH x86_64 CACHE STRING "x86_64 or i686")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KELVO_MINGW_ARCH})
set(_kelvo_triple ${KELVO_MINGW_ARCH}-w64-mingw32)

# The -posix flavour gives std::thread and std::mutex.
set(CMAKE_C_COMPILER ${_kelvo_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kelvo_triple}-g++-posix)
find_program(CMAKE_RC_COMPILER NAMES ${_kelvo_triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_kelvo_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine find the compiler's runtime DLLs beside them
# without copying: link that runtime in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
# ctest runs the Windows programs under Wine (Debian keeps wine64 off PATH).
find_program(KELVO_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KELVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVO_WINE})
endif()
