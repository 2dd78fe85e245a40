# Run by CTest: the kit as a host developer gets it. cpack makes the zip and
# packaging/windows/sdk.cmake the SDK zip; both are unpacked into one folder,
# and from that folder alone:
#   - every DLL, program and library in it has its notice, and every licence
#     text a notice names is there;
#   - no shipped binary carries debug sections;
#   - the example host builds with CMake (find_package(zqNetServer) and
#     find_package(Qt5 COMPONENTS Core Network)) and with pkg-config, linked
#     through the import library and loading the DLL at run time;
#   - each of those hosts, run by Wine in a network namespace of this test
#     with its own wineserver, serves the Linux zqnet-client driven by the
#     Linux build's tst_kithost: a message echoed, an upload and an offer,
#     compared byte for byte.
cmake_minimum_required(VERSION 3.16)

include("${CMAKE_CURRENT_LIST_DIR}/../support/runstep.cmake")

foreach(tool OBJDUMP HOST_OBJDUMP PKG_CONFIG UNSHARE IP EMULATOR WINESERVER LINUX_KIT_TEST)
    if(NOT ${tool} OR NOT EXISTS "${${tool}}")
        message(FATAL_ERROR "the kit test needs ${tool} (got \"${${tool}}\")")
    endif()
endforeach()

# Outside the source and build trees, so that any path into them that the
# host builds take shows.
string(RANDOM LENGTH 10 tag)
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
    set(tmp /tmp)
endif()
set(work "${tmp}/zqnet-kit-${tag}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/kit")

run_step("cpack" cpack -G ZIP --config "${BUILD_DIR}/CPackConfig.cmake" -B "${work}/pack")
run_step("the SDK zip" ${CMAKE_COMMAND} -DZIP=${work}/pack/${PACKAGE_NAME}-sdk.zip -DWORK=${work}/sdk-stage
    -DQT_PREFIX=${QT_PREFIX} -DTOP=${PACKAGE_NAME} -DLICENSES=${LICENSES} -DLICENSE=${LICENSE}
    -DHOST_STRIP=${HOST_STRIP} -P ${SDK_SCRIPT})
foreach(zip ${PACKAGE_NAME}.zip ${PACKAGE_NAME}-sdk.zip)
    if(NOT EXISTS "${work}/pack/${zip}")
        message(FATAL_ERROR "no ${zip} was made")
    endif()
    file(SIZE "${work}/pack/${zip}" size)
    message(STATUS "${zip}: ${size} bytes")
    run_step("unpack ${zip}" ${CMAKE_COMMAND} -E chdir "${work}/kit" ${CMAKE_COMMAND} -E tar xf "${work}/pack/${zip}")
endforeach()
set(root "${work}/kit/${PACKAGE_NAME}")

# The notices: "Files:" lines name what a section covers, "Texts:" lines the
# licence texts (a path, then perhaps a remark in parentheses).
set(notices "${root}/licenses/THIRD-PARTY-NOTICES.txt")
if(NOT EXISTS "${notices}")
    message(FATAL_ERROR "the kit has no licenses/THIRD-PARTY-NOTICES.txt")
endif()
file(STRINGS "${notices}" file_lines REGEX "^Files: ")
file(STRINGS "${notices}" text_lines REGEX "^Texts: ")
set(covered "")
foreach(line ${file_lines})
    string(REGEX REPLACE "^Files: " "" line "${line}")
    separate_arguments(paths UNIX_COMMAND "${line}")
    foreach(path ${paths})
        if(NOT EXISTS "${root}/${path}")
            message(FATAL_ERROR "the notices name ${path}, which the kit does not have")
        endif()
        list(APPEND covered "${path}")
    endforeach()
endforeach()
foreach(line ${text_lines})
    string(REGEX REPLACE "^Texts: " "" line "${line}")
    string(REGEX REPLACE " *\\(.*" "" line "${line}")
    separate_arguments(paths UNIX_COMMAND "${line}")
    if(NOT paths)
        message(FATAL_ERROR "a notice names no licence text: Texts: ${line}")
    endif()
    foreach(path ${paths})
        if(NOT EXISTS "${root}/${path}")
            message(FATAL_ERROR "the notices name the licence text ${path}, which the kit does not have")
        endif()
        file(SIZE "${root}/${path}" size)
        if(size LESS 200)
            message(FATAL_ERROR "the licence text ${path} is ${size} bytes")
        endif()
    endforeach()
endforeach()
file(GLOB binaries RELATIVE "${root}" "${root}/bin/*" "${root}/lib/*.a")
list(FILTER binaries EXCLUDE REGEX "[.](json|conf)$")
if(NOT binaries)
    message(FATAL_ERROR "the kit has no binaries in bin/ and lib/")
endif()
foreach(binary ${binaries})
    list(FIND covered "${binary}" at)
    if(at LESS 0)
        message(FATAL_ERROR "${binary} has no notice in licenses/THIRD-PARTY-NOTICES.txt")
    endif()
endforeach()
message(STATUS "every binary has its notice: ${binaries}")

# No debug sections in anything shipped: the Windows binaries and archives
# with MinGW's objdump, Qt's build tools (Linux programs) with the machine's.
foreach(binary ${binaries})
    set(objdump "${OBJDUMP}")
    if(binary MATCHES "^bin/[^.]*$")
        set(objdump "${HOST_OBJDUMP}")
    endif()
    run_step("objdump -h ${binary}" "${objdump}" -h "${root}/${binary}")
    if(step_output MATCHES "[ \t](\\.debug_[a-z_]*)")
        message(FATAL_ERROR "${binary} carries debug sections (${CMAKE_MATCH_1})")
    endif()
endforeach()
message(STATUS "no binary of the kit has a .debug_ section")

# The example host from the kit's folder alone: its CMake project, the
# kit's toolchain file, the kit as the only prefix.
set(hostsrc "${root}/examples/kithost")
set(make_program)
if(MAKE_PROGRAM)
    set(make_program -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run_step("kit host configure" ${CMAKE_COMMAND} -S "${hostsrc}" -B "${work}/cmake-build" -G "${GENERATOR}"
    ${make_program} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_TOOLCHAIN_FILE=${root}/share/zqNetServer/mingw-w64.cmake"
    "-DCMAKE_PREFIX_PATH=${root}")
file(STRINGS "${work}/cmake-build/CMakeCache.txt" found REGEX "^(zqNetServer|Qt5|Qt5Core|Qt5Network)_DIR:")
list(LENGTH found n)
if(NOT n EQUAL 4)
    message(FATAL_ERROR "the kit host's packages: ${found}")
endif()
foreach(line ${found})
    if(NOT line MATCHES "^[A-Za-z0-9]+_DIR:PATH=${root}/lib/cmake/")
        message(FATAL_ERROR "a package of the kit host came from outside the kit: ${line}")
    endif()
endforeach()
run_step("kit host build" ${CMAKE_COMMAND} --build "${work}/cmake-build")
# Nothing of the build tree or of the cache the kit was made from.
file(GLOB_RECURSE generated "${work}/cmake-build/*.ninja" "${work}/cmake-build/*.make"
     "${work}/cmake-build/*.rsp" "${work}/cmake-build/*flags.make" "${work}/cmake-build/*link.txt")
foreach(file ${generated})
    foreach(outside "${SOURCE_DIR}" "${BUILD_DIR}" "${QT_PREFIX}" "${OPENSSL_DIR}")
        file(STRINGS "${file}" hits REGEX "${outside}")
        if(hits)
            message(FATAL_ERROR "${file} names ${outside}: ${hits}")
        endif()
    endforeach()
endforeach()

# The same source with pkg-config and the compiler, the kit's pkg-config
# folder the only one.
set(pc ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${root}/lib/pkgconfig" PKG_CONFIG_PATH= ${PKG_CONFIG})
run_step("pkg-config modules" ${pc} --modversion zqNetServer Qt5Core Qt5Network)
message(STATUS "pkg-config zqNetServer Qt5Core Qt5Network: ${step_output}")
run_step("pkg-config cflags" ${pc} --cflags zqNetServer)
separate_arguments(cflags UNIX_COMMAND "${step_output}")
run_step("pkg-config libs Qt5Core" ${pc} --libs Qt5Core)
separate_arguments(qt_libs UNIX_COMMAND "${step_output}")
run_step("pkg-config libs" ${pc} --libs zqNetServer)
separate_arguments(libs UNIX_COMMAND "${step_output}")
foreach(flag ${cflags} ${libs})
    if(NOT flag MATCHES "^-[IL]${root}/" AND flag MATCHES "^-[IL]")
        message(FATAL_ERROR "pkg-config points outside the kit: ${flag}")
    endif()
endforeach()
# Not -Werror: with Qt's headers on -I rather than -isystem (as CMake puts
# them), MinGW g++ warns that Qt's exported friend functions are declared
# again without dllimport, in Qt's own headers.
set(cxx ${CXX_COMPILER} -std=c++17 -O2 -Wall -Wextra)
run_step("pkg-config host, loading the DLL" ${cxx} -DZQ_KIT_LOAD_AT_RUN_TIME ${cflags} "${hostsrc}/host.cpp"
    -o "${work}/pc-loaded.exe" ${qt_libs})
run_step("pkg-config host, linked" ${cxx} ${cflags} "${hostsrc}/host.cpp" -o "${work}/pc-linked.exe" ${libs})

# The loading host must not import the library; the linked one must.
foreach(exe "${work}/cmake-build/kit-host-loaded.exe" "${work}/pc-loaded.exe"
            "${work}/cmake-build/kit-host-linked.exe" "${work}/pc-linked.exe")
    run_step("objdump -p ${exe}" ${OBJDUMP} -p "${exe}")
    string(FIND "${step_output}" "DLL Name: libzqNetServer.dll" imports)
    if(exe MATCHES "loaded" AND NOT imports EQUAL -1)
        message(FATAL_ERROR "${exe} imports libzqNetServer.dll")
    elseif(exe MATCHES "linked" AND imports EQUAL -1)
        message(FATAL_ERROR "${exe} does not import libzqNetServer.dll")
    endif()
endforeach()

# Under Wine in a network namespace of its own: only loopback, and a
# wineserver of a new prefix started inside it (sockets live in
# wineserver). The DLLs come from the kit's bin/ alone.
set(hosts "cmake linked=${work}/cmake-build/kit-host-linked.exe;cmake loaded=${work}/cmake-build/kit-host-loaded.exe")
string(APPEND hosts ";pkg-config linked=${work}/pc-linked.exe;pkg-config loaded=${work}/pc-loaded.exe")
file(WRITE "${work}/run.sh" "set -e
'${IP}' link set lo up
export WINEPREFIX='${work}/wine-prefix' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
export WINEPATH='${root}/bin' WINEQT_FORCE_STDERR_LOGGING=1
export ZQ_KIT_RUNNER='${EMULATOR}' ZQ_KIT_HOSTS='${hosts}'
mkdir -p \"\$WINEPREFIX\"
'${WINESERVER}' -p </dev/null >/dev/null 2>&1
'${EMULATOR}' cmd /c exit </dev/null >/dev/null 2>&1
set +e
'${LINUX_KIT_TEST}'
status=\$?
'${WINESERVER}' -k
exit \$status
")
execute_process(COMMAND "${UNSHARE}" --net --fork -- sh "${work}/run.sh"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 600)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the kit hosts under Wine (${result}):\n${out}\n${err}")
endif()
string(REGEX MATCHALL "PASS   : [^\n]*" passed "${out}")
string(REGEX MATCH "Totals: [^\n]*" totals "${out}")
message(STATUS "the kit hosts under Wine: ${totals}\n${passed}")
list(LENGTH passed n)
if(NOT n EQUAL 6)
    message(FATAL_ERROR "expected 4 rows and two fixtures to pass:\n${out}")
endif()
file(REMOVE_RECURSE "${work}")
