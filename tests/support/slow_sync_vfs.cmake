# A file system that waits in every sync, for the journal's users (tests and
# benchmarks) to see what a slow disk does to them. Included by both.
# SQLite as the store found it.
if(TARGET SQLite::SQLite3 AND NOT TARGET dartline_slow_sync_vfs)
  add_library(dartline_slow_sync_vfs STATIC ${CMAKE_CURRENT_LIST_DIR}/slow_sync_vfs.cpp)
  target_include_directories(dartline_slow_sync_vfs PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(dartline_slow_sync_vfs PUBLIC SQLite::SQLite3 PRIVATE dartline_warnings)
endif()
