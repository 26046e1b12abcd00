# Every dependency is a Debian package installed by scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GMPXX REQUIRED IMPORTED_TARGET gmpxx gmp)

# Stack capture for error texts: gcc's libbacktrace (from libgcc-12-dev)
# unwinds, elfutils' libdw finds functions, inlined calls, files and lines.
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
find_library(BACKTRACE_LIB backtrace
  HINTS /usr/lib/gcc/x86_64-linux-gnu/12 /usr/lib/gcc/x86_64-linux-gnu/14)
find_path(BACKTRACE_INCLUDE backtrace.h
  HINTS /usr/lib/gcc/x86_64-linux-gnu/12/include /usr/lib/gcc/x86_64-linux-gnu/14/include)
if(NOT BACKTRACE_LIB OR NOT BACKTRACE_INCLUDE)
  message(FATAL_ERROR "libbacktrace not found (it comes with libgcc-12-dev)")
endif()
add_library(cvt_backtrace INTERFACE)
target_link_libraries(cvt_backtrace INTERFACE ${BACKTRACE_LIB})
target_include_directories(cvt_backtrace SYSTEM INTERFACE ${BACKTRACE_INCLUDE})
