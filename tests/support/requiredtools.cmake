# For CTest (the test required_tools): the programs that some tests need and
# skip without. Under CI (the environment variable CI set to anything but
# empty, 0, false or no, as .ci/run and CI services set it) a missing one fails
# this test, so that a run cannot pass while those tests skipped what it was
# meant to check; elsewhere the test is reported as skipped, naming them.
#   cmake -DTOOLS="program=package;..." -P requiredtools.cmake
set(missing "")
foreach(entry IN LISTS TOOLS)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 program)
    list(GET parts 1 package)
    unset(found CACHE)
    unset(found)
    find_program(found NAMES ${program} PATHS /usr/sbin /sbin)
    if(found)
        message(STATUS "${program}: ${found}")
    else()
        list(APPEND missing "${program} (Debian package ${package})")
    endif()
endforeach()
if(NOT missing)
    return()
endif()
string(REPLACE ";" ", " missing "${missing}")
set(ci "$ENV{CI}")
string(TOLOWER "${ci}" ci)
if(NOT ci STREQUAL "" AND NOT ci STREQUAL "0" AND NOT ci STREQUAL "false" AND NOT ci STREQUAL "no")
    message(FATAL_ERROR "missing under CI: ${missing}; the tests that need them would only skip "
                        "(scripts/deps.sh installs them)")
endif()
message(STATUS "skipped: missing ${missing}; the tests that need them skip (scripts/deps.sh installs them; "
               "under CI this fails)")
