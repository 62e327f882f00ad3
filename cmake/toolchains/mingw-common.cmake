# What both Windows cross-builds share, after the toolchain file has set
# DARTLINE_MINGW_TRIPLET. The posix-threads compilers: the win32-threads ones
# lack std::thread and std::mutex, which GoogleTest and the line service need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${DARTLINE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DARTLINE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DARTLINE_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${DARTLINE_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${DARTLINE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the .exe files through Wine.
find_program(DARTLINE_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DARTLINE_WINE})
