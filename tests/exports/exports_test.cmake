# Run by CTest: the names in the DLL's export table are exactly the two entry
# points, unmangled; no C++ symbol and no Qt symbol leaks out.
cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} RESULT_VARIABLE result OUTPUT_VARIABLE dump ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${result}): ${err}")
endif()

# objdump lists the names under "[Ordinal/Name Pointer] Table" as
# "	[   0] Name", up to the next blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
    message(FATAL_ERROR "no export name table in ${DLL}:\n${dump}")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(names)
foreach(entry ${entries})
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    string(STRIP "${name}" name)
    list(APPEND names "${name}")
endforeach()
list(SORT names)

set(expected Lib_NetServer_Free Lib_NetServer_Init)
if(NOT names STREQUAL expected)
    message(FATAL_ERROR "${DLL} exports [${names}], expected exactly [${expected}]")
endif()
message(STATUS "exports: ${names}")
