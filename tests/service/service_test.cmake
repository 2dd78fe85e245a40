# The test "service" (CMakeLists.txt beside it): the unit as shipped, and as
# the README switches TLS on, each pointed at a scratch install.
include(${CMAKE_CURRENT_LIST_DIR}/../support/runstep.cmake)

if(NOT SYSTEMD_ANALYZE OR NOT EXISTS "${SYSTEMD_ANALYZE}")
    message(FATAL_ERROR "systemd-analyze is needed for this test (Debian package systemd; scripts/deps.sh installs it)")
endif()

set(work "${WORK_DIR}")
set(prefix "${work}/prefix")
file(REMOVE_RECURSE "${work}")

set(install_config "")
if(CONFIG_TYPE)
    set(install_config --config ${CONFIG_TYPE})
endif()
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${install_config})
if(NOT EXISTS "${prefix}/bin/zqnet-host")
    message(FATAL_ERROR "the install has no bin/zqnet-host")
endif()

file(READ "${UNIT}" shipped)
foreach(path "/opt/zq/" "/etc/zqnet/" "/var/lib/zqnet/")
    string(FIND "${shipped}" "${path}" at)
    if(at LESS 0)
        message(FATAL_ERROR "the unit names no ${path}: this test rewrites it")
    endif()
endforeach()

# The unit `unit` in the folder `dir`, pointed at the scratch prefix and at
# dir/etc/zqnet, checked by systemd-analyze; its command line, with %d
# replaced by a folder holding copies of its credentials as systemd makes
# them, goes to `command_var`.
function(prepare_unit dir unit command_var)
    set(etc "${dir}/etc/zqnet")
    string(REPLACE "/opt/zq/" "${prefix}/" unit "${unit}")
    string(REPLACE "/etc/zqnet/" "${etc}/" unit "${unit}")
    string(REPLACE "/var/lib/zqnet/" "${dir}/var/lib/zqnet/" unit "${unit}")
    set(unit_file "${dir}/zqnet-host.service")
    file(WRITE "${unit_file}" "${unit}")

    # A unit systemd would load without a complaint: any line about it (an
    # unknown key, a program that is not there) fails the test.
    execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no "${unit_file}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0 OR "${out}${err}" MATCHES "zqnet-host\\.service")
        message(FATAL_ERROR "systemd-analyze verify (${result}):\n${out}\n${err}")
    endif()
    message(STATUS "${dir}: systemd-analyze verify: no complaint")

    # What systemd does at each start: a copy of each credential in a
    # folder of the service's own.
    set(credentials "${dir}/credentials")
    file(MAKE_DIRECTORY "${credentials}")
    string(REGEX MATCHALL "\n[ \t]*LoadCredential=[^\n]*" loads "${unit}")
    if(NOT loads)
        message(FATAL_ERROR "the unit loads no credential")
    endif()
    foreach(load IN LISTS loads)
        string(REGEX REPLACE "^\n[ \t]*LoadCredential=([^:]+):(.*)$" "\\1;\\2" pair "${load}")
        list(GET pair 0 id)
        list(GET pair 1 source)
        if(NOT EXISTS "${source}")
            message(FATAL_ERROR "credential ${id}: ${source} is not there")
        endif()
        configure_file("${source}" "${credentials}/${id}" COPYONLY)
    endforeach()
    string(REGEX MATCH "\n[ \t]*ExecStart=([^\n]*)" exec "${unit}")
    set(command "${CMAKE_MATCH_1}")
    string(REPLACE "%d" "${credentials}" command "${command}")
    separate_arguments(command UNIX_COMMAND "${command}")
    set(${command_var} "${command}" PARENT_SCOPE)
endfunction()

# As shipped, with the example configuration: the command line, run from
# "/" as a service is, finds its configuration good.
set(plain "${work}/plain")
file(MAKE_DIRECTORY "${plain}/etc/zqnet")
configure_file("${CONFIG}" "${plain}/etc/zqnet/config.json" COPYONLY)
prepare_unit("${plain}" "${shipped}" command)
execute_process(COMMAND ${command} --check-config WORKING_DIRECTORY /
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the unit's command line with --check-config (${result}):\n${command}\n${out}\n${err}")
endif()
message(STATUS "the unit's command line with --check-config: good")

# With TLS switched on as the README says: the certificate and key beside
# the configuration, named relatively in it. The host, run from "/", starts
# with them and quits at the command in a file on its standard input.
if(NOT EXISTS "${CERTIFICATES}/server.pem" OR NOT EXISTS "${CERTIFICATES}/server.key")
    message(FATAL_ERROR "no test certificates in '${CERTIFICATES}' (the fixture test_certificates makes them)")
endif()
string(REPLACE "\n#LoadCredential=server" "\nLoadCredential=server" with_tls "${shipped}")
if(with_tls STREQUAL shipped)
    message(FATAL_ERROR "the unit has no commented LoadCredential= lines for the TLS files")
endif()
set(tls "${work}/tls")
file(MAKE_DIRECTORY "${tls}/etc/zqnet")
configure_file("${CERTIFICATES}/server.pem" "${tls}/etc/zqnet/server.pem" COPYONLY)
configure_file("${CERTIFICATES}/server.key" "${tls}/etc/zqnet/server.key" COPYONLY)
file(WRITE "${work}/quit.txt" "{\"cmd\":\"quit\"}\n")
# No free port can be asked for from here: a random one, another if it is taken.
set(started FALSE)
foreach(attempt RANGE 1 5)
    string(RANDOM LENGTH 4 ALPHABET 0123456789 digits)
    math(EXPR port "20000 + ${digits}")
    file(WRITE "${tls}/etc/zqnet/config.json"
        "{\"users\": [\"alice\"], \"ip\": \"127.0.0.1\", \"port\": ${port},\n"
        " \"tls\": {\"cert\": \"server.pem\", \"key\": \"server.key\"}}\n")
    prepare_unit("${tls}" "${with_tls}" command)
    execute_process(COMMAND ${command} WORKING_DIRECTORY / INPUT_FILE "${work}/quit.txt" TIMEOUT 30
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(result EQUAL 0 AND out MATCHES "\"event\":\"started\",\"stopped\":0")
        set(started TRUE)
        break()
    endif()
    if(NOT err MATCHES "already in use")
        break()
    endif()
endforeach()
if(NOT started)
    message(FATAL_ERROR "the unit's command line with TLS (${result}):\n${command}\n${out}\n${err}")
endif()
message(STATUS "the unit's command line with TLS: started from / and quit")

file(REMOVE_RECURSE "${work}")
