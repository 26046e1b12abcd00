# Include trees that each show one folder of the source tree, so that a
# target reaches the headers of the folders it links and no others. A tree
# holds its folder at the folder's own path below the source root (a link:
# build/rooms/wire/corvantasql/wire is corvantasql/wire), so an include
# names a header as it always did.
#
# A header reached through a tree is named by its path there; each tree is
# mapped back to the source root in debug information and __FILE__, as the
# source tree itself is (cmake/BuildSpeed.cmake), so an object is the same
# whichever way its headers were found. cvt_staged carries those maps to
# every target that compiles against a tree.
add_library(cvt_staged INTERFACE)

# cvt_stage(<target> <name> <folder>): <target> and the targets that link it
# see <folder> (a path below the source root) through the tree <name>.
function(cvt_stage target name folder)
  set(_tree ${PROJECT_BINARY_DIR}/rooms/${name})
  get_property(_made GLOBAL PROPERTY CVT_STAGED_TREES)
  if(NOT name IN_LIST _made)
    set_property(GLOBAL APPEND PROPERTY CVT_STAGED_TREES ${name})
    set(_link ${_tree}/${folder})
    get_filename_component(_parent ${_link} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(REMOVE ${_link})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_link} SYMBOLIC)
    if(CVT_CCACHE AND CVT_CCACHE_PROGRAM)
      set(_to "")
    else()
      set(_to ${PROJECT_SOURCE_DIR}/)
    endif()
    target_compile_options(cvt_staged INTERFACE -ffile-prefix-map=${_tree}/=${_to})
  endif()
  target_include_directories(${target} PUBLIC ${_tree})
  target_link_libraries(${target} PUBLIC cvt_staged)
endfunction()
