# Library folders of src/.
#
# A folder of src/ that holds a CMakeLists.txt is one library:
#
#   tvl_add_library(tvl_subtitles DEPS tvl_alignment tvl_media tvl_runtime tvl_platform)
#
# builds every .cpp of the folder (not of its sub-folders, which are
# libraries of their own) into a static library that links only the
# libraries named after DEPS (and the outside libraries named after LIBS).
# A folder may include headers of its own folder and of the libraries it
# depends on, directly or through them: the include-floor check (a CTest
# test) holds every folder to that, so a wrong include fails the tests.
#
# FLOOR marks a lower floor (platform, runtime, timeline, media, alignment,
# providers); any other library is a capability and is linked into tvl_main,
# the dispatcher (src/main, configured after every other folder).
#
# tvl_core is an aggregate of every floor below the capabilities, kept as a
# transition convenience for capability libraries written before the floors
# were split; new code names the exact floors it uses.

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

# Records one library for the include-floor check: "name folder dep,dep".
function(tvl_record_library name folder deps)
  string(REPLACE ";" "," deps_text "${deps}")
  if(deps_text STREQUAL "")
    set(deps_text "-")
  endif()
  set_property(GLOBAL APPEND PROPERTY TVL_LIBRARY_MANIFEST "${name} ${folder} ${deps_text}")
endfunction()

function(tvl_add_library name)
  cmake_parse_arguments(ARG "FLOOR;MAIN" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  tvl_record_library(${name} ${folder} "${ARG_DEPS}")
  if(ARG_FLOOR)
    set_property(GLOBAL APPEND PROPERTY TVL_FLOOR_LIBRARIES ${name})
  elseif(NOT ARG_MAIN)
    set_property(GLOBAL APPEND PROPERTY TVL_CAPABILITY_LIBRARIES ${name})
  endif()
endfunction()

# Writes the manifest the include-floor check reads.
function(tvl_write_library_manifest path)
  get_property(lines GLOBAL PROPERTY TVL_LIBRARY_MANIFEST)
  string(REPLACE ";" "\n" text "${lines}")
  file(WRITE ${path}.tmp "${text}\n")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()
