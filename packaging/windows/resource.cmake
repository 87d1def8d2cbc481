# The Windows resources of a program: the icon the window draws (app/icon.cpp), as an .ico, and
# a version resource (Explorer's properties, the installer's file versions). Elsewhere nothing.
#
# The .ico is drawn by the host tool lomaxit_make_ico (packaging/windows/make_ico.cpp) of a
# Linux build: a cross-build cannot run what it builds, so scripts/windows hands the tool in
# as LOMAXIT_ICON_TOOL.
if(WIN32)
  enable_language(RC)
  set(LOMAXIT_ICON_TOOL "" CACHE FILEPATH
      "The host's lomaxit_make_ico, which draws the programs' .ico (Windows builds)")
  if(NOT LOMAXIT_ICON_TOOL)
    message(FATAL_ERROR "A Windows build needs LOMAXIT_ICON_TOOL: the lomaxit_make_ico of a "
                        "Linux build of this project (scripts/windows passes it)")
  endif()
  set(lomaxit_ico ${PROJECT_BINARY_DIR}/packaging/windows/lomaxit.ico)
  if(NOT TARGET lomaxit_ico)
    add_custom_command(OUTPUT ${lomaxit_ico}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/windows
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${LOMAXIT_ICON_TOOL} ${lomaxit_ico}
      DEPENDS ${LOMAXIT_ICON_TOOL} VERBATIM)
    add_custom_target(lomaxit_ico DEPENDS ${lomaxit_ico})
  endif()
endif()

# $target: the program; $description: the file's description Explorer shows.
function(lomaxit_windows_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(LOMAXIT_RC_NAME ${target})
  set(LOMAXIT_RC_FILENAME ${target}.exe)
  set(LOMAXIT_RC_DESCRIPTION "${description}")
  set(LOMAXIT_RC_ICON ${lomaxit_ico})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${lomaxit_ico})
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} lomaxit_ico)
endfunction()
