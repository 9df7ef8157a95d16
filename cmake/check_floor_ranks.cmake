# Floor-rank check: run by configuring (on the tree's manifest) and by
# CTest on a fixture:
#   cmake -DMANIFEST=<libraries.txt> -P check_floor_ranks.cmake
#
# Holds every library's DEPS to the floors:
# - a floor names only floors of a lower rank (never a capability, never a
#   floor of its own rank or above);
# - a capability names floors, or capabilities, without a cycle among them;
# - nothing names main, and every name is a library of the manifest.
# Every violation is listed; any violation is a fatal error.
cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=... -P check_floor_ranks.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/library_manifest.cmake)
tvl_read_library_manifest(${MANIFEST})

set(rank_violations 0)
function(rank_violation text)
  message(STATUS "${text}")
  math(EXPR n "${rank_violations} + 1")
  set(rank_violations ${n} PARENT_SCOPE)
endfunction()

foreach(name ${libraries})
  set(kind ${kind_of_${name}})
  foreach(dep ${deps_of_${name}})
    if(NOT dep IN_LIST libraries)
      rank_violation("${name} names ${dep}, which is no library")
      continue()
    endif()
    set(dep_kind ${kind_of_${dep}})
    if(dep_kind STREQUAL "main")
      rank_violation("${name} names the dispatcher ${dep}")
    elseif(kind MATCHES "^floor([0-9]+)$")
      set(rank ${CMAKE_MATCH_1})
      if(dep_kind STREQUAL "capability")
        rank_violation("floor ${name} (rank ${rank}) names the capability ${dep}")
      elseif(dep_kind MATCHES "^floor([0-9]+)$")
        if(NOT CMAKE_MATCH_1 LESS rank)
          rank_violation("floor ${name} (rank ${rank}) names ${dep} of rank ${CMAKE_MATCH_1}, which is not below it")
        endif()
      endif()
    endif()
  endforeach()
endforeach()

# Capabilities may stand on capabilities, but never in a circle: walk the
# capability graph depth first and report each cycle once.
function(visit name path)
  foreach(dep ${deps_of_${name}})
    if(NOT kind_of_${dep} STREQUAL "capability")
      continue()
    endif()
    if(dep IN_LIST path)
      list(APPEND path ${dep})
      string(REPLACE ";" " -> " shown "${path}")
      rank_violation("capabilities name each other in a circle: ${shown}")
    else()
      get_property(done GLOBAL PROPERTY TVL_RANK_VISITED)
      if(NOT dep IN_LIST done)
        visit(${dep} "${path};${dep}")
      endif()
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TVL_RANK_VISITED ${name})
  set(rank_violations ${rank_violations} PARENT_SCOPE)
endfunction()
set_property(GLOBAL PROPERTY TVL_RANK_VISITED "")
foreach(name ${libraries})
  get_property(done GLOBAL PROPERTY TVL_RANK_VISITED)
  if(kind_of_${name} STREQUAL "capability" AND NOT name IN_LIST done)
    visit(${name} "${name}")
  endif()
endforeach()

if(rank_violations GREATER 0)
  message(FATAL_ERROR "${rank_violations} dependency(ies) reach above their floor")
endif()
