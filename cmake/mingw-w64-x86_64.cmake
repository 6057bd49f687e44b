# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the -posix compilers, for std::thread).
# KMB_MINGW_QT and KMB_MINGW_QTKEYCHAIN name the unpacked Qt and QtKeychain for MinGW,
# KMB_MINGW_CURL the libcurl that scripts/build-windows builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again and get only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KMB_MINGW_QT KMB_MINGW_QTKEYCHAIN KMB_MINGW_CURL)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
foreach(prefix IN ITEMS "${KMB_MINGW_QT}" "${KMB_MINGW_QTKEYCHAIN}" "${KMB_MINGW_CURL}")
    if(prefix)
        list(APPEND CMAKE_FIND_ROOT_PATH "${prefix}")
        list(APPEND CMAKE_PREFIX_PATH "${prefix}")
    endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's code generators (moc, rcc, uic) come from the host's Qt of the same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
