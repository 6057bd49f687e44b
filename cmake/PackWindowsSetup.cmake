# cmake -P script behind the package_setup target: turns the folder package_zip staged into
# KM_Backup-Setup.exe with NSIS. The setup's lists of files to install and to remove are made
# from that folder, so the uninstaller removes exactly the program's files and nothing the user
# made beside them.
file(GLOB_RECURSE files RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT files)

set(install "")
set(uninstall "")
set(folders "")
set(size 0)
foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    string(REPLACE "/" "\\" windows_file "${file}")
    string(REPLACE "/" "\\" windows_folder "${folder}")
    if(folder)
        string(APPEND install "SetOutPath \"$INSTDIR\\${windows_folder}\"\n")
        list(APPEND folders "${windows_folder}")
    else()
        string(APPEND install "SetOutPath \"$INSTDIR\"\n")
    endif()
    string(APPEND install "File \"${STAGE}/${file}\"\n")
    string(APPEND uninstall "Delete \"$INSTDIR\\${windows_file}\"\n")
    file(SIZE "${STAGE}/${file}" bytes)
    math(EXPR size "${size} + ${bytes}")
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
    string(APPEND uninstall "RMDir \"$INSTDIR\\${folder}\"\n")
endforeach()
math(EXPR size_kb "(${size} + 1023) / 1024")

get_filename_component(lists "${OUTFILE}" DIRECTORY)
file(WRITE "${lists}/setup-install.nsh" "${install}")
file(WRITE "${lists}/setup-uninstall.nsh" "${uninstall}")

string(REGEX MATCHALL "[0-9]+" parts "${VERSION}")
list(APPEND parts 0 0 0 0)
list(SUBLIST parts 0 4 parts)
list(JOIN parts "." version4)

if(NOT MAKENSIS)
    message(FATAL_ERROR "makensis not found (Debian package nsis; scripts/build-windows installs it)")
endif()
file(REMOVE "${OUTFILE}")
execute_process(
    COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8
            "-DOUTFILE=${OUTFILE}" "-DICON=${ICON}" "-DVERSION=${VERSION}" "-DVERSION4=${version4}"
            "-DSIZE_KB=${size_kb}" "-DINSTALL_FILES=${lists}/setup-install.nsh"
            "-DUNINSTALL_FILES=${lists}/setup-uninstall.nsh" "${SCRIPT}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "makensis failed (${result})")
endif()
