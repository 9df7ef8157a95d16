# Library folders of src/.
#
# A folder of src/ that holds a CMakeLists.txt is one library:
#
#   tvl_add_library(tvl_subtitles DEPS tvl_core)
#
# builds every .cpp of the folder (not of its sub-folders that are libraries
# of their own) into a static library that links only the libraries named
# after DEPS. Capability libraries are linked into tvl_main, the dispatcher.

# Names (relative to src/) of the folders that are libraries of their own,
# shallowest first.
function(tvl_collect_library_folders out)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR}/src CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/*/CMakeLists.txt)
  set(folders "")
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    list(APPEND folders ${d})
  endforeach()
  list(SORT folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

function(tvl_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TVL_CAPABILITY_LIBRARIES ${name})
endfunction()
