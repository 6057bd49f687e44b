# Included for MinGW builds: runs the Windows test programs under Wine on a Linux host and packs
# the program with everything it needs to start on a clean Windows into KM_Backup-windows-x64.zip
# and KM_Backup-Setup.exe.

# Where the DLLs of Qt, QtKeychain and the MinGW runtime are.
set(KMB_QT_BIN_DIR "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
set(KMB_QT_PLUGIN_DIR "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
get_target_property(kmb_keychain_dll Qt6Keychain::Qt6Keychain IMPORTED_LOCATION_RELEASE)
if(NOT kmb_keychain_dll)
    get_target_property(kmb_keychain_dll Qt6Keychain::Qt6Keychain IMPORTED_LOCATION)
endif()
set(KMB_RUNTIME_DLLS "${kmb_keychain_dll}")
foreach(dll IN ITEMS libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}")
        # The compiler names only its own folder; the thread library lives with the C runtime.
        find_file(found_${dll} ${dll} PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES lib bin
                  NO_DEFAULT_PATH)
        set(found "${found_${dll}}")
    endif()
    if(NOT EXISTS "${found}")
        message(FATAL_ERROR "MinGW runtime ${dll} not found")
    endif()
    list(APPEND KMB_RUNTIME_DLLS "${found}")
endforeach()

if(CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(dll_dirs "${KMB_QT_BIN_DIR}")
    foreach(dll IN LISTS KMB_RUNTIME_DLLS)
        get_filename_component(dir "${dll}" DIRECTORY)
        list(APPEND dll_dirs "${dir}")
    endforeach()
    list(REMOVE_DUPLICATES dll_dirs)
    list(JOIN dll_dirs ":" dll_dirs)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/scripts/wine-run;${CMAKE_BINARY_DIR}/wineprefix;${dll_dirs}")
endif()

# Qt's German texts for its own dialogs; Qt for MinGW brings none, Debian's are the same version.
find_file(KMB_QTBASE_DE qtbase_de.qm PATHS /usr/share/qt6/translations NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT KMB_QTBASE_DE)
    message(FATAL_ERROR "qtbase_de.qm not found (Debian package qt6-translations-l10n)")
endif()

# Licences of what the program carries linked in; the zip and the setup take them along.
set(KMB_NOTICES "")
if(KMB_MINGW_CURL AND EXISTS "${KMB_MINGW_CURL}/share/doc/curl/COPYING")
    list(APPEND KMB_NOTICES "${KMB_MINGW_CURL}/share/doc/curl/COPYING=Lizenz-curl.txt")
endif()

# Run after every target is known, so that a helper program added later is packed too.
function(kmb_add_windows_package)
    set(zip "${CMAKE_BINARY_DIR}/KM_Backup-windows-x64.zip")
    # The program, the tray program's library it loads, the console companion KM_Backup.com, and
    # the ODBC helper of its own bitness, through which every test-open goes.
    set(programs "$<TARGET_FILE:KM_Backup>" "$<TARGET_FILE:KM_Backup_tray>"
                 "$<TARGET_FILE:KM_Backup_console>" "$<TARGET_FILE:KM_Backup_odbc>")
    set(depends KM_Backup KM_Backup_tray KM_Backup_console KM_Backup_odbc)
    if(TARGET KM_Backup_odbc32)
        list(APPEND depends KM_Backup_odbc32)
        get_target_property(type KM_Backup_odbc32 TYPE)
        if(type STREQUAL "EXECUTABLE")
            list(APPEND programs "$<TARGET_FILE:KM_Backup_odbc32>")
        endif()
    endif()
    # A helper built by a separate 32-bit build lands in the program folder under this name.
    list(APPEND programs "${KMB_PROGRAM_DIR}/KM_Backup_odbc32.exe")
    # Lists travel to the script with "|" between the items.
    list(JOIN programs "|" programs)
    list(JOIN KMB_RUNTIME_DLLS "|" runtime_dlls)
    list(JOIN KMB_NOTICES "|" notices)
    add_custom_target(package_zip
        COMMAND ${CMAKE_COMMAND}
                "-DPROGRAMS=${programs}"
                "-DQT_BIN_DIR=${KMB_QT_BIN_DIR}"
                "-DQT_PLUGIN_DIR=${KMB_QT_PLUGIN_DIR}"
                "-DRUNTIME_DLLS=${runtime_dlls}"
                "-DTRANSLATIONS=${KMB_QTBASE_DE}"
                "-DSTRIP=${CMAKE_STRIP}"
                "-DREADME=${PROJECT_SOURCE_DIR}/resources/windows/LIESMICH.txt"
                "-DNOTICES=${notices}"
                "-DSTAGE=${CMAKE_BINARY_DIR}/package"
                "-DZIP=${zip}"
                -P "${PROJECT_SOURCE_DIR}/cmake/PackWindowsZip.cmake"
        DEPENDS ${depends}
        COMMENT "Packing ${zip}"
        VERBATIM)

    # The same files as a setup for the current user (NSIS).
    find_program(KMB_MAKENSIS makensis)
    set(setup "${CMAKE_BINARY_DIR}/KM_Backup-Setup.exe")
    add_custom_target(package_setup
        COMMAND ${CMAKE_COMMAND}
                "-DSTAGE=${CMAKE_BINARY_DIR}/package"
                "-DMAKENSIS=${KMB_MAKENSIS}"
                "-DSCRIPT=${PROJECT_SOURCE_DIR}/resources/windows/KM_Backup-Setup.nsi"
                "-DICON=${PROJECT_SOURCE_DIR}/resources/KM_Backup.ico"
                "-DVERSION=${PROJECT_VERSION}"
                "-DOUTFILE=${setup}"
                -P "${PROJECT_SOURCE_DIR}/cmake/PackWindowsSetup.cmake"
        DEPENDS package_zip
        COMMENT "Making ${setup}"
        VERBATIM)
endfunction()
