# Helpers that keep every package's CMakeLists.txt to a line or two.
#
# tw_library(<target> [SOURCES <files...> | EXCLUDE <files...>] [DEPS <targets...>])
#   A package library from the *.cc files of the calling directory (not its subdirectories), or
#   from the named ones only (SOURCES), or from all but the named ones (EXCLUDE): two layers of
#   one package in one directory.
# tw_test(<target> [DEPS <targets...>])
#   A GoogleTest binary from the *.cc files of the calling directory, registered with CTest.
# tw_executable(<target> [DEPS <targets...>])
#   A program from the *.cc files of the calling directory.

function(tw_library target)
  cmake_parse_arguments(TW "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(TW_SOURCES)
    list(TRANSFORM TW_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(TRANSFORM TW_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    if(TW_EXCLUDE)
      list(REMOVE_ITEM srcs ${TW_EXCLUDE})
    endif()
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${TW_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${TW_DEPS} Threads::Threads)
  endif()
endfunction()

# An executable from the *.cc files of the calling directory; sets `made` in the caller to
# whether there were any (a package's tests may not exist yet while it is being written).
function(tw_program target made)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    message(STATUS "${target}: no sources yet")
    set(${made} FALSE PARENT_SCOPE)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(${made} TRUE PARENT_SCOPE)
endfunction()

function(tw_test target)
  cmake_parse_arguments(TW "" "" "DEPS" ${ARGN})
  tw_program(${target} made)
  if(made)
    target_link_libraries(${target} PRIVATE ${TW_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()

function(tw_executable target)
  cmake_parse_arguments(TW "" "" "DEPS" ${ARGN})
  tw_program(${target} made)
  if(made)
    target_link_libraries(${target} PRIVATE ${TW_DEPS})
  endif()
endfunction()

# Adds every directory below `dir` that has a CMakeLists.txt, so packages are picked up without
# editing a shared list (several packages live in nested directories, e.g. util/log).
function(tw_add_all_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
