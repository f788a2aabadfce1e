# Cross build for WIN with mingw-w64 on Debian. The -posix compilers: the
# default mingw alternative uses the win32 thread model, which has no
# std::thread or std::mutex.
#
# CORVANA_WIN_PREFIX (cache variable or environment) names the dependency
# prefix that scripts/windows/prefix builds: OpenSSL, curl, GoogleTest, Qt
# and the header-only libraries, all for Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT CORVANA_WIN_PREFIX AND DEFINED ENV{CORVANA_WIN_PREFIX})
  set(CORVANA_WIN_PREFIX "$ENV{CORVANA_WIN_PREFIX}")
endif()
set(CORVANA_WIN_PREFIX "${CORVANA_WIN_PREFIX}" CACHE PATH "Windows dependency prefix")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANA_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${CORVANA_WIN_PREFIX}" "${CORVANA_WIN_PREFIX}/qt")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's build tools (moc, uic, rcc) are the build machine's own, of the same
# version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
# Boost is used for its headers only, which the prefix links to.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR "${CORVANA_WIN_PREFIX}/include")

# Tests run under Wine, during discovery as well, through
# scripts/windows/run-test: what Wine leaves running after a program (its
# desktop process, a console host) must not hold CTest's output pipe.
find_program(CORVANA_WINE wine)
if(CORVANA_WINE)
  get_filename_component(_corvana_run_test "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/run-test" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_corvana_run_test}")
endif()
