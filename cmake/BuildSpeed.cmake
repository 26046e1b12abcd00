# What makes a build from a fresh clone faster without changing its result.

# ccache: asked for with CVT_CCACHE, or by a launcher that is ccache itself.
# Its results are shared between clones in different folders (CI builds in
# a fresh one): paths under the source tree reach it relative to the tree,
# and the tree's path is mapped away in debug information and __FILE__, so
# an object is the same whichever folder it was compiled in. Its depend
# mode takes the headers from the compiler's own dependency file (-MD)
# instead of running the preprocessor a second time: a build that misses
# (every build on a new machine) costs no more than one without ccache.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
  set(CVT_CCACHE ON)
endif()
if(CVT_CCACHE)
  find_program(CVT_CCACHE_PROGRAM ccache)
  if(CVT_CCACHE_PROGRAM)
    set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_DEPEND=1 ${CVT_CCACHE_PROGRAM})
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
# The batches are written here rather than by CMake's UNITY_BUILD, which
# includes each file by its absolute path: a batch names its files by their
# path below the tree (found through the include path), so that it reads
# the same in every clone and ccache finds it by its direct lookup.
#
# Some tests link a stand-in of their own for a library function (the
# mechanisms' entry points, the opening of a session): the linker then
# leaves that function's archive member out, which only works while the
# member holds nothing else the test needs. The files that define those
# functions are compiled on their own.
set(CVT_UNITY_ALONE
  corvantasql/session/logon.cpp
  src/gssp2gss/gssp2gss_init.cpp src/gssp2jwt/jwt_init.cpp src/gssp2ldap/ldapv3_init.cpp
  src/gssp2qx2/qx2_init.cpp src/gssp2qxnego/qxnego_init.cpp)
function(cvt_unity)
  if(NOT CVT_UNITY)
    return()
  endif()
  foreach(_target ${ARGN})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_dir ${_target} SOURCE_DIR)
    # A batch lies in a folder named as its sources' folder (unity/marvek/
    # for marvek/): the debug information then names each batch's unit
    # after the folder its code came from.
    file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${_dir})
    set(_batches ${PROJECT_BINARY_DIR}/unity/${_folder})
    set(_batched)
    set(_units)
    set(_content)
    set(_count 0)
    set(_index 0)
    foreach(_src ${_sources})
      get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${_dir})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
      # Generated sources (under the build tree) and other languages are
      # compiled on their own.
      if(NOT _abs MATCHES "\\.cpp$" OR _rel MATCHES "^\\.\\./" OR _abs MATCHES "^${PROJECT_BINARY_DIR}/")
        continue()
      endif()
      if(_rel IN_LIST CVT_UNITY_ALONE)
        continue()
      endif()
      list(APPEND _batched ${_abs})
      string(APPEND _content "#include \"${_rel}\"\n")
      math(EXPR _count "${_count} + 1")
      if(CVT_UNITY_BATCH GREATER 0 AND _count EQUAL CVT_UNITY_BATCH)
        set(_unit ${_batches}/${_target}_${_index}.cpp)
        file(CONFIGURE OUTPUT ${_unit} CONTENT "${_content}" @ONLY)
        list(APPEND _units ${_unit})
        math(EXPR _index "${_index} + 1")
        set(_content)
        set(_count 0)
      endif()
    endforeach()
    if(_count GREATER 0)
      set(_unit ${_batches}/${_target}_${_index}.cpp)
      file(CONFIGURE OUTPUT ${_unit} CONTENT "${_content}" @ONLY)
      list(APPEND _units ${_unit})
    endif()
    if(_batched)
      set_source_files_properties(${_batched} TARGET_DIRECTORY ${_target} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${_target} PRIVATE ${_units})
      # g++ takes a class defined in an included file for one that other
      # units may see, and warns of its members' file-local types; in a
      # batch the including file is the only unit that sees it.
      target_compile_options(${_target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()
