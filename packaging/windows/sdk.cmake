# Makes the kit's SDK zip: the Qt the library was built against, as a host
# build needs it, in the kit's own folder layout, so that both zips unpack
# into the same folder.
#
#   cmake -DQT_PREFIX=<the cross-built Qt> -DTOP=zqNetServer-<version>-win64
#         -DZIP=<output .zip> -DWORK=<scratch folder> -DLICENSES=<the kit's licenses folder>
#         -DLICENSE=<LICENSE> -DHOST_STRIP=<strip for the build machine> -P sdk.cmake
#
# The SDK holds Qt Core and Network (the modules the library uses; the Qt is
# built without Gui and Widgets): headers, MinGW import libraries, qtmain,
# the CMake packages, pkg-config files with a relative prefix, mkspecs, and
# Qt's build tools, which in a cross-built Qt are programs for the build
# machine. The Qt DLLs themselves are in the kit's zip.
cmake_minimum_required(VERSION 3.16)
foreach(var QT_PREFIX TOP ZIP WORK LICENSES LICENSE HOST_STRIP)
    if(NOT ${var})
        message(FATAL_ERROR "sdk.cmake: ${var} is not set")
    endif()
endforeach()
foreach(path "${QT_PREFIX}/lib/cmake/Qt5Core/Qt5CoreConfig.cmake" "${LICENSES}/THIRD-PARTY-NOTICES.txt" "${LICENSE}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "sdk.cmake: ${path} does not exist")
    endif()
endforeach()

set(stage "${WORK}/${TOP}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${stage}/bin" "${stage}/lib/pkgconfig" "${stage}/lib/metatypes")

file(COPY "${QT_PREFIX}/include/QtCore" "${QT_PREFIX}/include/QtNetwork" DESTINATION "${stage}/include")
foreach(file libQt5Core.a libQt5Network.a libqtmain.a Qt5Core.prl Qt5Network.prl qtmain.prl)
    file(COPY "${QT_PREFIX}/lib/${file}" DESTINATION "${stage}/lib")
endforeach()
file(COPY "${QT_PREFIX}/lib/cmake/Qt5" "${QT_PREFIX}/lib/cmake/Qt5Core" "${QT_PREFIX}/lib/cmake/Qt5Network"
     DESTINATION "${stage}/lib/cmake")
file(GLOB metatypes "${QT_PREFIX}/lib/metatypes/qt5core_*" "${QT_PREFIX}/lib/metatypes/qt5network_*")
if(metatypes)
    file(COPY ${metatypes} DESTINATION "${stage}/lib/metatypes")
endif()
# qmake's specs, without the modules the SDK leaves out.
file(COPY "${QT_PREFIX}/mkspecs" DESTINATION "${stage}")
file(GLOB absent "${stage}/mkspecs/modules/qt_lib_testlib*.pri" "${stage}/mkspecs/modules/qt_lib_bootstrap*.pri")
if(absent)
    file(REMOVE ${absent})
endif()

# pkg-config files that find the prefix from their own place.
foreach(module Qt5Core Qt5Network)
    file(READ "${QT_PREFIX}/lib/pkgconfig/${module}.pc" pc)
    string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=\${pcfiledir}/../.." pc "${pc}")
    if(pc MATCHES "${QT_PREFIX}")
        message(FATAL_ERROR "sdk.cmake: ${module}.pc still names ${QT_PREFIX}")
    endif()
    file(WRITE "${stage}/lib/pkgconfig/${module}.pc" "${pc}")
endforeach()

# Qt's build tools, where Qt's CMake files look for them, stripped; qmake
# finds its prefix through qt.conf beside it instead of the build machine's
# path compiled into it.
foreach(tool moc rcc qmake)
    file(COPY "${QT_PREFIX}/bin/${tool}" DESTINATION "${stage}/bin")
    execute_process(COMMAND "${HOST_STRIP}" "${stage}/bin/${tool}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "sdk.cmake: ${HOST_STRIP} ${tool} failed")
    endif()
endforeach()
file(WRITE "${stage}/bin/qt.conf" "[Paths]\nPrefix=..\n")

file(COPY "${LICENSES}/" DESTINATION "${stage}/licenses")
file(COPY "${LICENSE}" DESTINATION "${stage}")

# Nothing may point back into the build machine's Qt.
file(GLOB_RECURSE texts "${stage}/lib/cmake/*" "${stage}/lib/pkgconfig/*" "${stage}/lib/*.prl"
     "${stage}/mkspecs/*.pri")
foreach(text ${texts})
    file(STRINGS "${text}" hits REGEX "${QT_PREFIX}")
    if(hits)
        # The .prl files record the build folder as a comment-like QMAKE_PRL_BUILD_DIR.
        string(REGEX REPLACE "[^;]*QMAKE_PRL_BUILD_DIR[^;]*;?" "" hits "${hits}")
    endif()
    if(hits)
        message(FATAL_ERROR "sdk.cmake: ${text} names ${QT_PREFIX}: ${hits}")
    endif()
endforeach()

get_filename_component(zip_dir "${ZIP}" DIRECTORY)
file(MAKE_DIRECTORY "${zip_dir}")
file(REMOVE "${ZIP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${ZIP}" --format=zip "${TOP}"
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "sdk.cmake: could not write ${ZIP}")
endif()
file(REMOVE_RECURSE "${WORK}")
