# Run by CTest: cpack makes the zip, which holds the library, its import
# library, header and CMake package, the client library with its header,
# the pkg-config files, both programs and every DLL they load;
# unpacked, its zqnet-host.exe runs from it alone.
cmake_minimum_required(VERSION 3.16)

include("${CMAKE_CURRENT_LIST_DIR}/../support/runstep.cmake")

string(RANDOM LENGTH 10 tag)
set(work "${WORK_DIR}/run-${tag}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/unpacked")

run_step("cpack" cpack -G ZIP --config "${BUILD_DIR}/CPackConfig.cmake" -B "${work}")
set(zip "${work}/${PACKAGE_NAME}.zip")
if(NOT EXISTS "${zip}")
    file(GLOB made "${work}/*.zip")
    message(FATAL_ERROR "cpack made no ${PACKAGE_NAME}.zip in ${work}, but: ${made}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${zip}" WORKING_DIRECTORY "${work}/unpacked"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not unpack ${zip}")
endif()

set(root "${work}/unpacked/${PACKAGE_NAME}")
set(expected
    bin/libzqNetServer.dll bin/zqnet-host.exe bin/zqnet-client.exe bin/config.json
    bin/Qt5Core.dll bin/Qt5Network.dll
    bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
    lib/libzqNetServer.dll.a include/zqNetServer/zqnetserver.h include/zqNetServer/zqnetrecords.h
    lib/cmake/zqNetServer/zqNetServerConfig.cmake
    lib/cmake/zqNetServer/zqNetServerConfigVersion.cmake
    lib/cmake/zqNetServer/zqNetServerTargets.cmake
    lib/libzqNetClient.a lib/libzqNetProtocol.a include/zqNetServer/zqnetclient.h
    lib/cmake/zqNetServer/zqNetServerClientTargets.cmake
    lib/pkgconfig/zqNetServer.pc lib/pkgconfig/zqNetClient.pc
    LICENSE README-windows.md licenses/THIRD-PARTY-NOTICES.txt
    share/zqNetServer/mingw-w64.cmake examples/kithost/CMakeLists.txt examples/kithost/host.cpp)
if(OPENSSL_DLLS)
    string(REPLACE "," ";" dlls "${OPENSSL_DLLS}")
    foreach(dll ${dlls})
        list(APPEND expected bin/${dll})
    endforeach()
endif()
foreach(file ${expected})
    if(NOT EXISTS "${root}/${file}")
        message(FATAL_ERROR "${PACKAGE_NAME}.zip lacks ${file}")
    endif()
endforeach()

# An empty WINEPATH: only the DLLs beside the program (and Windows' own).
if(EMULATOR)
    set(run ${CMAKE_COMMAND} -E env WINEPATH= ${EMULATOR})
endif()
# Under Wine a console program started from Unix has no console window, so
# Qt shows --help in a message box: only the exit status tells here that
# every DLL it loads was found.
run_step("zqnet-host.exe --help" ${run} "${root}/bin/zqnet-host.exe" --help)
run_step("zqnet-client.exe --help" ${run} "${root}/bin/zqnet-client.exe" --help)

# The host as a user starts it, with the shipped configuration; it loads the
# library beside it, reports, and quits on command.
file(WRITE "${work}/commands" "{\"cmd\":\"status\"}\n{\"cmd\":\"quit\"}\n")
execute_process(COMMAND ${run} "${root}/bin/zqnet-host.exe" --config config.json --no-start
    WORKING_DIRECTORY "${root}/bin" INPUT_FILE "${work}/commands" TIMEOUT 60
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "\"event\":\"started\"" OR NOT out MATCHES "\"reply\":\"ok\"")
    message(FATAL_ERROR "zqnet-host.exe --config config.json (${result}):\n${out}\n${err}")
endif()

# TLS from the zip's DLLs alone: Qt finds OpenSSL beside the program. The
# probe is the TLS test, copied in with QtTest, run where its certificate is.
if(TLS_PROBE)
    get_filename_component(probe_name "${TLS_PROBE}" NAME)
    file(COPY "${TLS_PROBE}" "${TLS_PROBE_DLL}" DESTINATION "${root}/bin")
    file(COPY "${TLS_CERT_DIR}/tls-cert.pem" "${TLS_CERT_DIR}/tls-key.pem" DESTINATION "${work}")
    set(probe_run ${run})
    if(EMULATOR)
        # QtTest's report on standard output, not to the debugger.
        set(probe_run ${CMAKE_COMMAND} -E env WINEPATH= WINEQT_FORCE_STDERR_LOGGING=1 ${EMULATOR})
    endif()
    execute_process(COMMAND ${probe_run} "${root}/bin/${probe_name}"
        WORKING_DIRECTORY "${work}" TIMEOUT 120
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${probe_name} from the unpacked zip (${result}):\n${out}\n${err}")
    endif()
    string(REGEX MATCH "Totals: [^\n]*" totals "${out}${err}")
    message(STATUS "${probe_name} from the unpacked zip: ${totals}")
    file(REMOVE "${root}/bin/${probe_name}")
endif()
message(STATUS "${PACKAGE_NAME}.zip: ${expected}")
file(REMOVE_RECURSE "${work}")
