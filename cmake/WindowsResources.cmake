# corvana_windows_executable(<target>): a Windows executable carries the
# project's manifest (UTF-8 as its code page). Nothing elsewhere.
if(WIN32)
  set(CORVANA_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/utf8.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/utf8.rc.in ${CMAKE_BINARY_DIR}/generated/utf8.rc @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVANA_MANIFEST})
endif()
function(corvana_windows_executable target)
  if(WIN32)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/utf8.rc)
  endif()
endfunction()
