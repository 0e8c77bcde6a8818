# Cross-compiling for Windows x86-64 with mingw-w64 (posix thread model, so std::thread and
# std::mutex work), running the built programs under Wine when CMake or CTest needs to run them.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QLNIO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QLNIO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QLNIO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QLNIO_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw-w64 sysroot only; programs from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${QLNIO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QLNIO_WINE NAMES wine wine64)
if(QLNIO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QLNIO_WINE})
endif()
