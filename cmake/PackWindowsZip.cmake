# cmake -P script behind the package_zip target: copies the programs and what they load into
# STAGE and zips it. The layout is the one windeployqt makes: DLLs beside the programs,
# plugins in folders of their kind, and a qt.conf so that Qt finds translations/ there too.
foreach(list IN ITEMS PROGRAMS RUNTIME_DLLS NOTICES)
    string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/platforms" "${STAGE}/styles" "${STAGE}/translations")

set(count 0)
foreach(program IN LISTS PROGRAMS)
    if(EXISTS "${program}")
        file(COPY "${program}" DESTINATION "${STAGE}")
        math(EXPR count "${count} + 1")
    endif()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "no program to pack")
endif()

foreach(library IN ITEMS Qt6Core Qt6Gui Qt6Widgets)
    file(COPY "${QT_BIN_DIR}/${library}.dll" DESTINATION "${STAGE}")
endforeach()
file(COPY ${RUNTIME_DLLS} DESTINATION "${STAGE}")
file(COPY "${QT_PLUGIN_DIR}/platforms/qwindows.dll" DESTINATION "${STAGE}/platforms")
if(EXISTS "${QT_PLUGIN_DIR}/styles/qwindowsvistastyle.dll")
    file(COPY "${QT_PLUGIN_DIR}/styles/qwindowsvistastyle.dll" DESTINATION "${STAGE}/styles")
endif()
# The MinGW runtime comes with its symbols; the user needs none of them.
if(STRIP)
    file(GLOB_RECURSE libraries "${STAGE}/*.dll")
    execute_process(COMMAND "${STRIP}" --strip-unneeded ${libraries} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "strip failed (${result})")
    endif()
endif()
file(COPY "${TRANSLATIONS}" DESTINATION "${STAGE}/translations")
file(WRITE "${STAGE}/qt.conf" "[Paths]\r\nPrefix=.\r\n")
file(COPY "${README}" DESTINATION "${STAGE}")
# "source=name": a licence under the name the user finds it by.
foreach(notice IN LISTS NOTICES)
    string(REPLACE "=" ";" parts "${notice}")
    list(GET parts 0 source)
    list(GET parts 1 name)
    file(COPY_FILE "${source}" "${STAGE}/${name}")
endforeach()

file(REMOVE "${ZIP}")
execute_process(COMMAND zip -q -r -X "${ZIP}" .
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "zip failed (${result})")
endif()
