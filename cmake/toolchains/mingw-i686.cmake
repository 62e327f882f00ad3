# Cross-build for 32-bit Windows with Debian's mingw-w64 (i686), run under Wine.
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(DARTLINE_MINGW_TRIPLET i686-w64-mingw32)

# Floating point in SSE2 registers, as on x86-64: x87 code keeps intermediates
# in extended precision (and at the host's x87 control word), which moves
# amounts computed from price x volume across a rounding boundary, so the DLL
# would return other figures than the tested build. Needs a Pentium 4 or later.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
