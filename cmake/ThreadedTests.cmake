# Which unit tests the ThreadSanitizer tree builds: every test that runs
# threads, found by a rule rather than kept in a list. A test runs threads
#  - when its code starts one: its source, or a header of its folder that it
#    includes (directly or through another one), names std::thread,
#    std::jthread, pthread_create or std::async (std::thread::id does not
#    count);
#  - or when the library code it drives starts threads of its own: the test
#    says so in a line of its opening comment that begins "// Threads:".
#
# Tests that start a thread and still are not built under ThreadSanitizer,
# each with the reason:
#  - json_depth_test: its one thread is there only for a small stack, which
#    ThreadSanitizer's larger frames (the stack reader's, in libdw) overflow.
set(CVT_NOT_UNDER_TSAN json_depth_test)

set(_cvt_starts_thread "std::thread([^:]|$)|std::jthread|pthread_create|std::async")

# The header of the tests' folder that a line includes, or nothing.
function(_cvt_included_header out line)
  set(_name "")
  if(line MATCHES "#include \"([^\"/]+\\.h)\"")
    set(_name ${CMAKE_MATCH_1})
  endif()
  set(${out} "${_name}" PARENT_SCOPE)
endfunction()

# Whether `file` starts a thread by the rule, given the folder's headers that
# do (`threaded`): TRUE or FALSE into `out`.
function(_cvt_starts_threads out file threaded)
  file(STRINGS ${file} _lines REGEX "${_cvt_starts_thread}|#include \"[^\"/]+\\.h\"|^// Threads:")
  foreach(_l ${_lines})
    _cvt_included_header(_inc "${_l}")
    if((NOT _inc AND _l MATCHES "${_cvt_starts_thread}|^// Threads:") OR _inc IN_LIST threaded)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# cvt_threaded_tests(<out> <test source>...): the sources of the tests that
# run threads, but for the named exceptions.
function(cvt_threaded_tests out)
  set(_sources ${ARGN})
  list(GET _sources 0 _first)
  get_filename_component(_dir ${_first} DIRECTORY)
  file(GLOB _headers CONFIGURE_DEPENDS ${_dir}/*.h)
  # The folder's headers that start threads, to a fixed point over their
  # includes of each other.
  set(_threaded)
  set(_changed TRUE)
  while(_changed)
    set(_changed FALSE)
    foreach(_h ${_headers})
      get_filename_component(_name ${_h} NAME)
      if(NOT _name IN_LIST _threaded)
        _cvt_starts_threads(_starts ${_h} "${_threaded}")
        if(_starts)
          list(APPEND _threaded ${_name})
          set(_changed TRUE)
        endif()
      endif()
    endforeach()
  endwhile()
  set(_tests)
  foreach(_src ${_sources})
    get_filename_component(_name ${_src} NAME_WE)
    if(NOT _name IN_LIST CVT_NOT_UNDER_TSAN)
      _cvt_starts_threads(_starts ${_src} "${_threaded}")
      if(_starts)
        list(APPEND _tests ${_src})
      endif()
    endif()
  endforeach()
  # An edit that starts or stops a thread changes what is built.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_headers} ${_sources})
  set(${out} ${_tests} PARENT_SCOPE)
endfunction()
