# The back-end executables: the development build, the production (packaged)
# build, and the developer's log decryption tool.

# ---- Log key of the production build ------------------------------------
# Taken from TVL_LOG_KEY_HEX or TVL_LOG_KEY_FILE (64 hex digits); without
# either, a random key is drawn from /dev/urandom once per build directory and
# kept in ${CMAKE_BINARY_DIR}/log_key.hex (owner-only) so that the build's own
# logs stay readable with tovalin-decrypt-log. The key is never printed.
set(TVL_LOG_KEY_OUT "${CMAKE_BINARY_DIR}/log_key.hex")
if(TVL_LOG_KEY_HEX)
  set(_tvl_key "${TVL_LOG_KEY_HEX}")
elseif(TVL_LOG_KEY_FILE)
  file(READ "${TVL_LOG_KEY_FILE}" _tvl_key)
elseif(EXISTS "${TVL_LOG_KEY_OUT}")
  file(READ "${TVL_LOG_KEY_OUT}" _tvl_key)
else()
  execute_process(COMMAND od -An -v -tx1 -N32 /dev/urandom
                  OUTPUT_VARIABLE _tvl_key RESULT_VARIABLE _tvl_rc)
  if(NOT _tvl_rc EQUAL 0)
    message(FATAL_ERROR "Could not draw a random log key from /dev/urandom")
  endif()
endif()
string(REGEX REPLACE "[ \t\r\n]" "" _tvl_key "${_tvl_key}")
string(TOLOWER "${_tvl_key}" _tvl_key)
if(NOT _tvl_key MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "The production log key must be 64 hex digits")
endif()
string(LENGTH "${_tvl_key}" _tvl_key_len)
if(NOT _tvl_key_len EQUAL 64)
  message(FATAL_ERROR "The production log key must be 64 hex digits")
endif()

# Key material is written owner-only from the start: into a private staging
# folder first, then renamed over the target.
set(TVL_KEY_STAGING_DIR "${CMAKE_BINARY_DIR}/.tvl_key_staging")
file(MAKE_DIRECTORY "${TVL_KEY_STAGING_DIR}")
file(CHMOD "${TVL_KEY_STAGING_DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
function(tvl_write_if_changed path content)
  set(_old "")
  if(EXISTS "${path}")
    file(READ "${path}" _old)
  endif()
  if(NOT _old STREQUAL content)
    get_filename_component(_name "${path}" NAME)
    set(_staged "${TVL_KEY_STAGING_DIR}/${_name}")
    file(WRITE "${_staged}" "${content}")
    file(CHMOD "${_staged}" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${_staged}" "${path}")
  endif()
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

tvl_write_if_changed("${TVL_LOG_KEY_OUT}" "${_tvl_key}\n")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _tvl_key_bytes "${_tvl_key}")
set(TVL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${TVL_GENERATED_DIR}")
tvl_write_if_changed("${TVL_GENERATED_DIR}/tvl_log_key.hpp"
"#pragma once
// Generated at configure time; not to be committed.
namespace tvl::generated {
inline constexpr unsigned char kLogKey[32] = {${_tvl_key_bytes}};
}  // namespace tvl::generated
")
unset(_tvl_key)
unset(_tvl_key_bytes)

# ---- Executables -----------------------------------------------------------
add_executable(tovalin-backend ${CMAKE_SOURCE_DIR}/apps/backend_main.cpp)
target_link_libraries(tovalin-backend PRIVATE tvl_main)

add_executable(tovalin-backend-prod ${CMAKE_SOURCE_DIR}/apps/backend_main.cpp)
target_compile_definitions(tovalin-backend-prod PRIVATE TVL_PRODUCTION_BUILD=1)
target_include_directories(tovalin-backend-prod PRIVATE ${TVL_GENERATED_DIR})
target_link_libraries(tovalin-backend-prod PRIVATE tvl_main)

# Test builds: the development back end with the model source of the tests.
if(TVL_BUILD_TESTS)
  add_executable(tovalin-backend-seams ${CMAKE_SOURCE_DIR}/apps/backend_main.cpp)
  target_compile_definitions(tovalin-backend-seams PRIVATE TVL_TEST_SEAMS_APP=1)
  target_link_libraries(tovalin-backend-seams PRIVATE tvl_main)
endif()

add_executable(tovalin-decrypt-log ${CMAKE_SOURCE_DIR}/apps/decrypt_log_main.cpp)
target_link_libraries(tovalin-decrypt-log PRIVATE tvl_runtime tvl_platform)
# The tests depend on the two back ends; the tool comes with the production one.
add_dependencies(tovalin-backend-prod tovalin-decrypt-log)
