# Windows build settings (mingw-w64, see toolchains/mingw-i686.cmake and
# toolchains/mingw-x86_64.cmake).
# Included from the top-level CMakeLists.txt before any target is made.

# One folder for dartline.dll, the runtime DLLs and every .exe, so that each
# program finds its DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The C++ runtime stays shared: an exception thrown inside dartline.dll
# reaches the host's catch only when both sides use the same libgcc and
# libstdc++ DLLs.
add_link_options(-shared-libgcc)
# 32 bits unwind with DWARF tables, 64 bits with SEH: another libgcc.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(DARTLINE_LIBGCC_DLL libgcc_s_seh-1.dll)
else()
  set(DARTLINE_LIBGCC_DLL libgcc_s_dw2-1.dll)
endif()
set(DARTLINE_RUNTIME_DLLS ${DARTLINE_LIBGCC_DLL} libstdc++-6.dll libwinpthread-1.dll)
foreach(dll ${DARTLINE_RUNTIME_DLLS})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "${dll} not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  file(COPY ${dll_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# Debian's header-only libraries (Asio, CLI11, fmt) serve the Windows build
# too. Only their own folders are put on the include path: /usr/include as a
# whole holds the build machine's C library.
set(DARTLINE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${DARTLINE_HOST_HEADERS})
foreach(entry asio.hpp asio CLI fmt)
  if(EXISTS /usr/include/${entry} AND NOT EXISTS ${DARTLINE_HOST_HEADERS}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${DARTLINE_HOST_HEADERS}/${entry} SYMBOLIC)
  endif()
endforeach()
include_directories(SYSTEM ${DARTLINE_HOST_HEADERS})
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/windows-packages CACHE PATH "fmt, header-only")
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/windows-packages CACHE PATH "CLI11, header-only")
# Asio's Windows sockets and serial ports; Windows 7 is the oldest target.
# windows.h without winsock.h, which would clash with Asio's winsock2.h.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN)
link_libraries(ws2_32 mswsock)

# GoogleTest from Debian's sources, built with the cross compiler; it provides
# the GTest:: targets that tests/CMakeLists.txt would otherwise look for.
if(DARTLINE_BUILD_TESTS AND NOT TARGET GTest::gtest_main)
  set(DARTLINE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${DARTLINE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
