# Fails unless a built library exports the factories and every function of
# the C interface (as declared in HEADER) under their plain names and, on
# Windows, takes the C++ runtime from its DLLs (an exception crosses into the
# host only when both sides share that runtime).
#   cmake -DOBJDUMP=... -DLIBRARY=... -DHEADER=.../dartline.h
#         [-DPE=ON -DLIBGCC=libgcc_s_dw2-1.dll] -P check_exports.cmake
if(PE)
  set(flags -p)
else()
  set(flags -T)
endif()
execute_process(COMMAND ${OBJDUMP} ${flags} ${LIBRARY} OUTPUT_VARIABLE table
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} ${flags} ${LIBRARY} failed")
endif()

file(STRINGS ${HEADER} declarations REGEX "DL_CALL [a-z_0-9]+\\(")
set(functions "")
foreach(line ${declarations})
  string(REGEX MATCH "DL_CALL ([a-z_0-9]+)\\(" _ "${line}")
  list(APPEND functions ${CMAKE_MATCH_1})
endforeach()
if(NOT functions)
  message(FATAL_ERROR "no functions found in ${HEADER}")
endif()

set(missing "")
foreach(name GetRO30 GetVezero25 ${functions})
  if(PE)
    # "[   0] GetRO30" in the name pointer table; a decorated name would read
    # _GetRO30 or dl_version@0.
    set(pattern "\\][ \t]+${name}\n")
  else()
    set(pattern "[ \t]${name}\n")
  endif()
  if(NOT table MATCHES "${pattern}")
    list(APPEND missing ${name})
  endif()
endforeach()
if(PE)
  foreach(dll libstdc++-6.dll ${LIBGCC})
    string(FIND "${table}" "DLL Name: ${dll}" at)
    if(at EQUAL -1)
      list(APPEND missing "import of ${dll}")
    endif()
  endforeach()
endif()

if(missing)
  message("${table}")
  message(FATAL_ERROR "${LIBRARY}: missing ${missing}")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(\t[^\n]*\n)*" names "${table}")
list(LENGTH functions count)
message("${LIBRARY} exports plain GetRO30, GetVezero25 and the ${count} dl_ functions\n${names}")
