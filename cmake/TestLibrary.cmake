# The programs that test the library (unit tests, end-to-end harnesses,
# fuzz targets) link its code as one shared object, cvt_internal, instead
# of each linking the static libraries: a sanitized program that carries
# the whole library (its code, the sanitizers' data for every check, the
# relocations of both and the debug information) weighs over a hundred
# megabytes, and a test tree has well over a hundred programs. The shared
# object is made from the very archives that libcorvantasql.so is made
# from, with the same sanitizers; unlike libcorvantasql.so it exports every
# symbol, so a tree that builds it compiles with default visibility (the
# host's library still exports only its C functions, by its version
# script).
#
# A program that stands in for a library function of its own (a
# mechanism's entry point, the opening of a session) needs the static
# libraries, where its definition keeps the library's out of the link: it
# links cvt_test_static instead (tests/unit/CMakeLists.txt lists them).
# Static libraries are thin archives: they name their objects instead of
# holding copies of them, which would double the library's share of a tree.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(CVT_TESTS OR CVT_FUZZ)
  set(CMAKE_CXX_VISIBILITY_PRESET default)
  set(CMAKE_VISIBILITY_INLINES_HIDDEN OFF)
endif()

# Test code (the unit tests and the end-to-end harnesses, not the library
# they test) is compiled without the sanitizers' checks of every access:
# UBSan's null, alignment, pointer-overflow and dynamic-type checks and
# ASan's use-after-scope poisoning. On GoogleTest's macros and fixtures they
# cost a third of what a test file takes to compile, and test programs are
# most of a sanitizer tree's compile time. The library's own code keeps
# every check, and so does each call into it (cvt_internal keeps its calls
# to itself; a program that links the static libraries, where one copy of an
# inline function serves the test and the library alike, compiles its test
# code with every check: tests/unit/CMakeLists.txt); test code keeps ASan's
# checks of the heap and the stack and UBSan's checks of values (overflow,
# shifts, bounds, enums, returns).
set(CVT_TEST_CODE_SANITIZE)
if(CVT_SANITIZE)
  set(CVT_TEST_CODE_SANITIZE -fno-sanitize=null,alignment,pointer-overflow,vptr
    -fno-sanitize-address-use-after-scope)
endif()

function(cvt_add_test_library)
  get_property(_security GLOBAL PROPERTY CVT_SECURITY_LIBS)
  # The mechanisms' entry points, which the security core hides by name,
  # are exported too: tests call them.
  target_compile_definitions(cvt_sec_qxgss PRIVATE CVT_EXPORT_ALL)
  set(_archives)
  get_target_property(_type cvt_marvek TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    list(APPEND _archives cvt_marvek)
  endif()
  list(APPEND _archives cvt_driver cvt_platform)
  # The security libraries reach the link through cvt_driver as a group
  # the linker rescans; named here by file, so that they are whole too.
  set(_security_files)
  foreach(_lib ${_security})
    list(APPEND _security_files $<TARGET_FILE:${_lib}>)
  endforeach()
  set(_source ${PROJECT_BINARY_DIR}/cvt_internal.cpp)
  file(CONFIGURE OUTPUT ${_source}
    CONTENT "// The library's code for its test programs: all of it is in the archives.\n")
  add_library(cvt_internal SHARED ${_source})
  target_link_libraries(cvt_internal PRIVATE
    -Wl,--whole-archive ${_archives} ${_security_files} -Wl,--no-whole-archive
    OpenSSL::SSL OpenSSL::Crypto CURL::libcurl PkgConfig::RE2 PkgConfig::GMPXX
    nlohmann_json::nlohmann_json cvt_backtrace Threads::Threads)
  # Background threads (the deadline timer, reapers) live as long as the
  # process, as in the host's library.
  target_link_options(cvt_internal PRIVATE -Wl,-z,nodelete)
  # The library's calls to its own functions stay in it. An inline function
  # or template of a library header that a test also uses has a copy in the
  # test program too, compiled without the per-access checks (below); a
  # program's copy would otherwise take the library's calls, and a null
  # pointer in the library would fault instead of being reported. Only
  # functions: a variable (a hook, a function's static) stays one for both.
  target_link_options(cvt_internal PRIVATE -Wl,-Bsymbolic-functions)
  set_target_properties(cvt_internal PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

  # What a test program compiles and links with: the library's include
  # folders and definitions, taken from the archives without linking them,
  # the shared object, and the outside libraries that tests call directly.
  add_library(cvt_test_lib INTERFACE)
  foreach(_prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set(_values)
    foreach(_lib ${_archives} ${_security})
      list(APPEND _values $<TARGET_PROPERTY:${_lib},INTERFACE_${_prop}>)
    endforeach()
    set_property(TARGET cvt_test_lib APPEND PROPERTY INTERFACE_${_prop} ${_values})
  endforeach()
  target_link_libraries(cvt_test_lib INTERFACE cvt_internal
    OpenSSL::SSL OpenSSL::Crypto CURL::libcurl PkgConfig::RE2 PkgConfig::GMPXX
    nlohmann_json::nlohmann_json cvt_backtrace Threads::Threads)

  # The static libraries, for the programs that stand in for a function.
  add_library(cvt_test_static INTERFACE)
  target_link_libraries(cvt_test_static INTERFACE ${_archives})
endfunction()
