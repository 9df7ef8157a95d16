# Include-floor check, run by CTest:
#   cmake -DMANIFEST=<libraries.txt> -DSOURCE_ROOT=<src> -P check_include_floors.cmake
#
# MANIFEST is the library manifest (cmake/library_manifest.cmake). Every
# include of a .hpp/.cpp directly in a library's folder must name a header of
# that folder or of a library it depends on, directly or through other
# libraries. Both forms are read: "..." is resolved as the compiler does
# (beside the including file first, then from SOURCE_ROOT, with "../" and
# "./" folded), <...> from SOURCE_ROOT. An include that lands in no library's
# folder (a system or generated header) is left alone. Every violation is
# listed; any violation fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST OR NOT SOURCE_ROOT)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=... -DSOURCE_ROOT=... -P check_include_floors.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/library_manifest.cmake)
get_filename_component(SOURCE_ROOT "${SOURCE_ROOT}" ABSOLUTE)
tvl_read_library_manifest(${MANIFEST})

# Every library reachable from `name` through its dependencies.
function(reachable name out)
  set(seen "")
  set(todo ${deps_of_${name}})
  while(todo)
    list(POP_FRONT todo next)
    if(next IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${next})
    list(APPEND todo ${deps_of_${next}})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The folder (relative to SOURCE_ROOT) of the header an include names, or ""
# when it lies outside SOURCE_ROOT.
function(included_folder source form header out)
  get_filename_component(source_dir "${source}" DIRECTORY)
  set(resolved "")
  if(form STREQUAL "quote" AND EXISTS "${source_dir}/${header}")
    get_filename_component(resolved "${source_dir}/${header}" ABSOLUTE)
  else()
    get_filename_component(resolved "${SOURCE_ROOT}/${header}" ABSOLUTE)
  endif()
  file(RELATIVE_PATH relative "${SOURCE_ROOT}" "${resolved}")
  if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(folder "${relative}" DIRECTORY)
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
set(violations 0)
foreach(name ${libraries})
  set(folder ${folder_of_${name}})
  if(folder STREQUAL "-")
    continue()
  endif()
  reachable(${name} allowed)
  list(APPEND allowed ${name})
  file(GLOB sources ${SOURCE_ROOT}/${folder}/*.hpp ${SOURCE_ROOT}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "${include_pattern}")
    foreach(include ${includes})
      string(REGEX MATCH "${include_pattern}" matched "${include}")
      set(header "${CMAKE_MATCH_2}")
      if(CMAKE_MATCH_1 STREQUAL "<")
        set(form angle)
      else()
        set(form quote)
      endif()
      included_folder("${source}" ${form} "${header}" header_folder)
      string(MAKE_C_IDENTIFIER "${header_folder}" key)
      if(header_folder STREQUAL "" OR NOT DEFINED library_of_${key})
        continue()
      endif()
      set(owner ${library_of_${key}})
      if(NOT owner IN_LIST allowed)
        file(RELATIVE_PATH shown ${SOURCE_ROOT} ${source})
        message(STATUS "${shown} includes \"${header}\" (${owner}), which ${name} does not depend on")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) reach above their floor")
endif()
message(STATUS "every include stays within its floors")
