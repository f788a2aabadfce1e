# corvana_windows_executable(<target>): a Windows executable carries the
# project's manifest (UTF-8 as its code page). Nothing elsewhere.
#
# corvana_windows_program_icon(<target>): the program's icon, made at build
# time from packaging/corvana-linker.svg (the icon the Linux package
# installs), becomes the executable's first icon resource, which Explorer,
# the taskbar and the Start-menu shortcut show. The .ico is left at
# <build>/generated/corvana-linker.ico for the installer.
if(WIN32)
  set(CORVANA_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/utf8.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/utf8.rc.in ${CMAKE_BINARY_DIR}/generated/utf8.rc @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANA_MANIFEST})

  # ImageMagick renders SVG through rsvg-convert (Debian: librsvg2-bin).
  find_program(CORVANA_CONVERT convert)
  find_program(CORVANA_RSVG_CONVERT rsvg-convert)
  if(NOT CORVANA_CONVERT OR NOT CORVANA_RSVG_CONVERT)
    message(FATAL_ERROR "The Windows build makes the program's icon with ImageMagick's convert "
                        "and rsvg-convert (Debian: imagemagick, librsvg2-bin; scripts/setup installs them)")
  endif()
  set(CORVANA_ICON ${CMAKE_BINARY_DIR}/generated/corvana-linker.ico)
  add_custom_command(
    OUTPUT ${CORVANA_ICON}
    COMMAND ${CORVANA_CONVERT} -background none -density 300
            ${CMAKE_SOURCE_DIR}/packaging/corvana-linker.svg
            -define icon:auto-resize=256,64,48,32,24,16 ${CORVANA_ICON}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/corvana-linker.svg
    COMMENT "Program icon from packaging/corvana-linker.svg"
    VERBATIM)
  file(WRITE ${CMAKE_BINARY_DIR}/generated/program_icon.rc.tmp
       "// The program's icon: the lowest id, the one Windows shows for the file.\n1 ICON \"${CORVANA_ICON}\"\n")
  configure_file(${CMAKE_BINARY_DIR}/generated/program_icon.rc.tmp
                 ${CMAKE_BINARY_DIR}/generated/program_icon.rc COPYONLY)
  add_custom_target(corvana_program_icon DEPENDS ${CORVANA_ICON})
endif()
function(corvana_windows_executable target)
  if(WIN32)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/utf8.rc)
  endif()
endfunction()
function(corvana_windows_program_icon target)
  if(WIN32)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/program_icon.rc)
    # The resource compiler reads the icon: it is made first, and a new icon
    # recompiles the resource.
    add_dependencies(${target} corvana_program_icon)
    set_source_files_properties(${CMAKE_BINARY_DIR}/generated/program_icon.rc TARGET_DIRECTORY ${target}
                                PROPERTIES OBJECT_DEPENDS ${CORVANA_ICON})
  endif()
endfunction()
