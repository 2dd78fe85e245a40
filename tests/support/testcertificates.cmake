# Makes the TLS tests' certificates with the build machine's openssl program:
#   cmake -DOPENSSL=<openssl> -DDIR=<folder> -P testcertificates.cmake
# A CA, a server certificate it signed for 127.0.0.1 and localhost (both as
# subjectAltName entries), a second CA that signed nothing the server holds,
# a key that belongs to no certificate here and a file that is not PEM at
# all. The folder is made afresh. CTest runs this as a fixture on the build
# machine, so the Windows tests under Wine get the same files as Linux's.
if(NOT OPENSSL OR NOT DIR)
    message(FATAL_ERROR "usage: cmake -DOPENSSL=<openssl> -DDIR=<folder> -P testcertificates.cmake")
endif()
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/server.ext" "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
file(WRITE "${DIR}/garbage.pem"
     "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")

function(run_openssl)
    execute_process(COMMAND "${OPENSSL}" ${ARGN} WORKING_DIRECTORY "${DIR}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " words "${ARGN}")
        message(FATAL_ERROR "openssl ${words} failed (${result}): ${output}")
    endif()
endfunction()

set(ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
set(ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)
run_openssl(req -x509 ${ec} ${ca} -keyout ca.key -out ca.pem -days 3650 -subj "/CN=zq test CA")
run_openssl(req -x509 ${ec} ${ca} -keyout other-ca.key -out other-ca.pem -days 3650 -subj "/CN=zq other CA")
run_openssl(req ${ec} -keyout server.key -out server.csr -subj /CN=localhost)
run_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem
            -days 3650 -extfile server.ext)
run_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.key)
