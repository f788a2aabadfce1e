# corvana_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...> [TIMEOUT s])
# One GoogleTest executable registered as one CTest test, labelled by its
# subsystem so that `ctest -L <label>` runs one group.
function(corvana_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  corvana_windows_executable(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  corvana_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(WIN32)
    # Under Wine: sockets need Winsock, and Wine drops every QT_* variable
    # (WINEQT_* arrives as QT_*).
    target_link_libraries(${name} PRIVATE ws2_32)
    string(REGEX REPLACE "(^|;)QT_" "\\1WINEQT_" T_ENV "${T_ENV}")
    list(APPEND T_ENV "WINEQT_QPA_FONTDIR=Z:\\usr\\share\\fonts\\truetype\\liberation")
  endif()
  # The folders as the test program names them: under Wine, through the
  # drive that maps the Linux root.
  set(_drive "")
  if(WIN32)
    set(_drive "Z:")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "CORVANA_SOURCE_DIR=${_drive}${CMAKE_SOURCE_DIR};CORVANA_BINARY_DIR=${_drive}${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()
