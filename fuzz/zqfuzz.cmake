# Included by every fuzz target's folder.
include_guard(GLOBAL)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang and libFuzzer: configure with "
                        "CC=clang CXX=clang++ -DZQ_BUILD_FUZZ=ON -DZQ_SANITIZE=address,undefined")
endif()
if(NOT ZQ_SANITIZE MATCHES "address")
    message(WARNING "Fuzzing without -DZQ_SANITIZE=address,undefined finds only crashes")
endif()

# libFuzzer is guided by coverage, so the library code it drives carries the
# coverage instrumentation too (without libFuzzer's main).
foreach(zq_fuzzed zqNetProtocol zqNetServerCore)
    target_compile_options(${zq_fuzzed} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

# zq_add_fuzzer(<name> [LIBS ...]) builds <name>.cpp of the calling folder.
function(zq_add_fuzzer name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    add_executable(${name} ${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# zq_add_fault_fuzzer(<name> <fuzzer> <library source> <NAME=VALUE> [LIBS ...])
# builds <fuzzer>.cpp of the calling folder again over one source of the
# library compiled with a fault switched on by NAME=VALUE: scripts/fuzz.sh
# runs it and passes only when the fuzzer finds the fault.
function(zq_add_fault_fuzzer name fuzzer source definition)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    add_executable(${name} ${fuzzer}.cpp ${PROJECT_SOURCE_DIR}/${source})
    target_compile_definitions(${name} PRIVATE ${definition})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
