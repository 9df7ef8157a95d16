# Reads the library manifest written by tvl_write_library_manifest, one
# library a line: "name folder kind dep,dep" ("-" for no dependency; kind is
# "floor<rank>", "capability" or "main"). A macro, so that it fills the
# caller's scope with:
#   libraries                the names, in manifest order
#   folder_of_<name>         its folder relative to src/
#   kind_of_<name>           its kind
#   deps_of_<name>           its direct dependencies
#   library_of_<key>         the library of a folder (key: the folder made a
#                            C identifier)
macro(tvl_read_library_manifest manifest_path)
  file(STRINGS ${manifest_path} _manifest_lines)
  set(libraries "")
  foreach(_line ${_manifest_lines})
    string(REPLACE " " ";" _parts "${_line}")
    list(LENGTH _parts _n)
    if(NOT _n EQUAL 4)
      continue()
    endif()
    list(GET _parts 0 _name)
    list(GET _parts 1 _folder)
    list(GET _parts 2 _kind)
    list(GET _parts 3 _deps)
    if(_deps STREQUAL "-")
      set(_deps "")
    else()
      string(REPLACE "," ";" _deps "${_deps}")
    endif()
    list(APPEND libraries ${_name})
    set(folder_of_${_name} ${_folder})
    set(kind_of_${_name} ${_kind})
    set(deps_of_${_name} ${_deps})
    string(MAKE_C_IDENTIFIER "${_folder}" _key)
    set(library_of_${_key} ${_name})
  endforeach()
endmacro()
