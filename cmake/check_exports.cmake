# Fails unless a built library exports the factories under their plain names
# and, on Windows, takes the C++ runtime from its DLLs (an exception crosses
# into the host only when both sides share that runtime).
#   cmake -DOBJDUMP=... -DLIBRARY=... [-DPE=ON] -P check_exports.cmake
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

set(missing "")
foreach(name GetRO30 GetVezero25)
  if(PE)
    # "[   0] GetRO30" in the name pointer table; a decorated name would read
    # _GetRO30 or GetRO30@12.
    set(pattern "\\][ \t]+${name}\n")
  else()
    set(pattern "[ \t]${name}\n")
  endif()
  if(NOT table MATCHES "${pattern}")
    list(APPEND missing ${name})
  endif()
endforeach()
if(PE)
  foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll)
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
message("${LIBRARY} exports plain GetRO30 and GetVezero25\n${names}")
