# Cross-build for 32-bit Windows with Debian's mingw-w64 (i686), run under Wine.
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
# The posix-threads compilers: the win32-threads ones lack std::thread and
# std::mutex, which GoogleTest and the line service need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(DARTLINE_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${DARTLINE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DARTLINE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DARTLINE_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${DARTLINE_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")

# Floating point in SSE2 registers, as on x86-64: x87 code keeps intermediates
# in extended precision (and at the host's x87 control word), which moves
# amounts computed from price x volume across a rounding boundary, so the DLL
# would return other figures than the tested build. Needs a Pentium 4 or later.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_FIND_ROOT_PATH /usr/${DARTLINE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the .exe files through Wine.
find_program(DARTLINE_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DARTLINE_WINE})
