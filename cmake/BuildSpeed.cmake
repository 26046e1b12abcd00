# What makes a build from a fresh clone faster without changing its result.

# ccache: asked for with CVT_CCACHE, or by a launcher that is ccache itself.
# Its results are shared between clones in different folders (CI builds in
# a fresh one): paths under the source tree reach it relative to the tree,
# and the tree's path is mapped away in debug information and __FILE__, so
# an object is the same whichever folder it was compiled in.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
  set(CVT_CCACHE ON)
endif()
if(CVT_CCACHE)
  find_program(CVT_CCACHE_PROGRAM ccache)
  if(CVT_CCACHE_PROGRAM)
    set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${CVT_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  else()
    message(STATUS "ccache not found: compiling without it")
    unset(CMAKE_C_COMPILER_LAUNCHER)
    unset(CMAKE_CXX_COMPILER_LAUNCHER)
  endif()
endif()

# lld links the many test programs in a fraction of the default linker's
# time; the default linker stays where lld is not installed.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld CVT_HAVE_LLD)
if(CVT_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# A unity build compiles a library's sources in batches of CVT_UNITY_BATCH
# files, each batch one translation unit: the headers every file includes
# (the standard library, OpenSSL, JSON) are parsed once a batch instead of
# once a file. The files are written to allow it: no two files of one
# library define the same name at file scope, even in an anonymous
# namespace, and no file leaves a macro defined for the next.
function(cvt_unity)
  if(NOT CVT_UNITY)
    return()
  endif()
  foreach(_target ${ARGN})
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CVT_UNITY_BATCH})
    endif()
  endforeach()
endfunction()
