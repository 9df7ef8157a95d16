# Library folders of src/.
#
# A folder of src/ that holds a CMakeLists.txt is one library:
#
#   tvl_add_library(tvl_media FLOOR 2 DEPS tvl_runtime tvl_platform)
#   tvl_add_library(tvl_subtitles DEPS tvl_media tvl_runtime tvl_platform)
#
# builds every .cpp of the folder (not of its sub-folders, which are
# libraries of their own) into a static library that links only the
# libraries named after DEPS (and the outside libraries named after LIBS).
#
# FLOOR <rank> marks a floor and declares its rank (platform is 0; a floor
# ranks above every floor it depends on). Any other library is a capability
# and is linked into tvl_main, the dispatcher (src/main, configured after
# every other folder, marked MAIN). Two checks hold the tree to its floors:
# - when configuring (cmake/check_floor_ranks.cmake): a floor's DEPS name
#   only floors of a lower rank, never a capability; a capability's DEPS
#   name floors, or capabilities without a cycle;
# - as the CTest test include_floors (cmake/check_include_floors.cmake):
#   a folder includes only headers of its own folder and of the libraries it
#   depends on, directly or through them.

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

# Records one library for the floor checks: "name folder kind dep,dep", the
# kind being "floor<rank>", "capability" or "main".
function(tvl_record_library name folder kind deps)
  string(REPLACE ";" "," deps_text "${deps}")
  if(deps_text STREQUAL "")
    set(deps_text "-")
  endif()
  set_property(GLOBAL APPEND PROPERTY TVL_LIBRARY_MANIFEST "${name} ${folder} ${kind} ${deps_text}")
endfunction()

function(tvl_add_library name)
  cmake_parse_arguments(ARG "MAIN" "FLOOR" "DEPS;LIBS" ${ARGN})
  if("FLOOR" IN_LIST ARG_KEYWORDS_MISSING_VALUES OR (DEFINED ARG_FLOOR AND NOT ARG_FLOOR MATCHES "^[0-9]+$"))
    message(FATAL_ERROR "${name}: FLOOR takes the floor's rank, a whole number")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(DEFINED ARG_FLOOR)
    set(kind floor${ARG_FLOOR})
    set_property(GLOBAL APPEND PROPERTY TVL_FLOOR_LIBRARIES ${name})
  elseif(ARG_MAIN)
    set(kind main)
  else()
    set(kind capability)
    set_property(GLOBAL APPEND PROPERTY TVL_CAPABILITY_LIBRARIES ${name})
  endif()
  tvl_record_library(${name} ${folder} ${kind} "${ARG_DEPS}")
endfunction()

# Writes the manifest the floor checks read.
function(tvl_write_library_manifest path)
  get_property(lines GLOBAL PROPERTY TVL_LIBRARY_MANIFEST)
  string(REPLACE ";" "\n" text "${lines}")
  file(WRITE ${path}.tmp "${text}\n")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()
