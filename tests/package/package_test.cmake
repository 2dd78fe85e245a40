# Run by CTest: install, build the consumer against the install, run it.
cmake_minimum_required(VERSION 3.16)

include("${CMAKE_CURRENT_LIST_DIR}/../support/runstep.cmake")

# A scratch directory of this run alone, so that runs never share files.
string(RANDOM LENGTH 10 tag)
set(work "${WORK_DIR}/run-${tag}")
set(prefix "${work}/prefix")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

set(config_args)
if(CONFIG)
    set(config_args --config ${CONFIG})
endif()
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# Only the host-facing headers and the client library's header are installed.
file(GLOB_RECURSE headers RELATIVE "${prefix}" "${prefix}/include/*")
list(SORT headers)
if(NOT headers STREQUAL "include/zqNetServer/zqnetclient.h;include/zqNetServer/zqnetrecords.h;include/zqNetServer/zqnetserver.h")
    message(FATAL_ERROR "installed headers: ${headers}")
endif()

set(sanitize_flags)
if(SANITIZE)
    set(sanitize_flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}"
                       "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
set(build_type)
if(CONFIG)
    set(build_type -DCMAKE_BUILD_TYPE=${CONFIG})
endif()
set(make_program)
if(MAKE_PROGRAM)
    set(make_program -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
# A cross build configures the consumer with the same toolchain.
set(toolchain)
if(TOOLCHAIN_FILE)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
string(REPLACE ";" "\\;" prefix_path "${prefix};${PREFIX_PATH}")
run_step("consumer configure" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${work}/build
    -G ${GENERATOR} ${make_program} ${build_type} ${sanitize_flags} ${toolchain}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_PREFIX_PATH=${prefix_path}"
    -DQt5_DIR=${Qt5_DIR})

# The package must come from the scratch prefix, not from anywhere else.
file(STRINGS "${work}/build/CMakeCache.txt" found REGEX "^zqNetServer_DIR:")
if(NOT found STREQUAL "zqNetServer_DIR:PATH=${prefix}/lib/cmake/zqNetServer"
   AND NOT found MATCHES "^zqNetServer_DIR:PATH=${prefix}/lib[^/]*/cmake/zqNetServer$")
    message(FATAL_ERROR "zqNetServer found elsewhere: ${found}")
endif()

run_step("consumer build" ${CMAKE_COMMAND} --build ${work}/build ${config_args})

# Components: an unknown one fails find_package when required, and is only
# reported as not found when optional; the host target needs no component.
set(components_args -G ${GENERATOR} ${make_program} ${toolchain}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_PREFIX_PATH=${prefix_path}" -DQt5_DIR=${Qt5_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${COMPONENTS_DIR} -B ${work}/components-unknown
    ${components_args} -DREQUESTED=Client\;NoSuchPart
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "no component \"NoSuchPart\"")
    message(FATAL_ERROR "a required unknown component did not fail find_package (${result}):\n${out}\n${err}")
endif()
run_step("optional unknown component" ${CMAKE_COMMAND} -S ${COMPONENTS_DIR} -B ${work}/components-optional
    ${components_args} -DREQUESTED=Client -DOPTIONAL=NoSuchPart)
run_step("no component" ${CMAKE_COMMAND} -S ${COMPONENTS_DIR} -B ${work}/components-none ${components_args})

file(GLOB_RECURSE consumer LIST_DIRECTORIES false "${work}/build/zqnet-consumer"
     "${work}/build/*/zqnet-consumer" "${work}/build/zqnet-consumer.exe")
list(LENGTH consumer n)
if(NOT n EQUAL 1)
    message(FATAL_ERROR "consumer executable not found: ${consumer}")
endif()
if(EMULATOR)
    # Only what the install holds: the DLLs in its bin folder.
    run_step("consumer run" ${CMAKE_COMMAND} -E env "WINEPATH=${prefix}/bin" ${EMULATOR} ${consumer})
else()
    run_step("consumer run" ${consumer})
endif()
if(NOT step_output MATCHES "consumer: ok")
    message(FATAL_ERROR "consumer did not finish: ${step_output}")
endif()
message(STATUS "${step_output}")

# The same consumer built with nothing but pkg-config and the compiler. A
# cross build has no pkg-config for its target, so only native builds do it.
if(PKG_CONFIG AND NOT TOOLCHAIN_FILE)
    set(pc_path "${prefix}/lib/pkgconfig")
    if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
        string(APPEND pc_path ":$ENV{PKG_CONFIG_PATH}")
    endif()
    set(pc ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pc_path}" ${PKG_CONFIG})
    run_step("pkg-config version" ${pc} --modversion zqNetServer zqNetClient)
    if(NOT step_output STREQUAL "${VERSION}\n${VERSION}\n")
        message(FATAL_ERROR "pkg-config versions: ${step_output}")
    endif()
    run_step("pkg-config libdir" ${pc} --variable=libdir zqNetClient)
    string(STRIP "${step_output}" pc_libdir)
    get_filename_component(pc_libdir "${pc_libdir}" REALPATH)
    get_filename_component(prefix_real "${prefix}" REALPATH)
    if(NOT pc_libdir MATCHES "^${prefix_real}/lib")
        message(FATAL_ERROR "pkg-config points outside the prefix: ${pc_libdir}")
    endif()
    run_step("pkg-config flags" ${pc} --cflags --libs zqNetClient zqNetServer)
    separate_arguments(pc_flags UNIX_COMMAND "${step_output}")
    message(STATUS "pkg-config --cflags --libs zqNetClient zqNetServer: ${step_output}")
    set(pc_sanitize)
    if(SANITIZE)
        set(pc_sanitize -fsanitize=${SANITIZE})
    endif()
    # -fPIC: Qt is built with -reduce-relocations, which its .pc files do not say.
    run_step("pkg-config consumer build" ${CXX_COMPILER} -std=c++17 -fPIC -Wall -Wextra -Werror
        ${pc_sanitize} ${CONSUMER_DIR}/main.cpp -o ${work}/zqnet-consumer-pc ${pc_flags}
        -Wl,-rpath,${pc_libdir})
    run_step("pkg-config consumer run" ${work}/zqnet-consumer-pc)
    if(NOT step_output MATCHES "consumer: ok")
        message(FATAL_ERROR "pkg-config consumer did not finish: ${step_output}")
    endif()
    message(STATUS "pkg-config consumer: ${step_output}")
elseif(NOT TOOLCHAIN_FILE)
    # Said aloud; under CI the test required_tools fails for it.
    message(STATUS "no pkg-config program: the pkg-config consumer is not built (Debian package pkg-config)")
endif()

file(REMOVE_RECURSE "${work}")
