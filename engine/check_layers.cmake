# Fails the build on an include that goes up or across the engine's layers.
#   cmake -DSOURCE_DIR=<engine/src> [-DSTAMP=<file>] -P check_layers.cmake
# The layers, top to bottom: api -> arch -> blocks -> base. A layer includes only
# those below it; a family (arch/<name>/) includes no other family's folder nor the
# old paths left at the top of arch/. Every offending line is printed before the
# check fails; the stamp is written only when none is left.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# Why `file` may not include `target`, or nothing when it may.
function(layer_rule file target out)
  set(reason "")
  string(REGEX MATCH "^[a-z_]+" layer "${file}")
  string(REGEX MATCH "^[a-z_]+/" target_layer "${target}")
  if(layer STREQUAL "base")
    if(target_layer MATCHES "^(api|arch|blocks)/$")
      set(reason "base/ includes only base/")
    endif()
  elseif(layer STREQUAL "blocks")
    if(target_layer MATCHES "^(api|arch)/$")
      set(reason "blocks/ includes only blocks/ and base/")
    endif()
  elseif(layer STREQUAL "arch" AND file MATCHES "^arch/([a-z0-9_]+)/")
    set(family "${CMAKE_MATCH_1}")
    if(target_layer STREQUAL "api/")
      set(reason "a family includes no api/")
    elseif(target MATCHES "^arch/([a-z0-9_]+)/")
      if(NOT CMAKE_MATCH_1 STREQUAL family)
        set(reason "arch/${family}/ includes another family's folder")
      endif()
    elseif(target MATCHES "^arch/")
      set(reason "arch/${family}/ includes a file outside its own folder")
    endif()
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT sources)
set(offences 0)
foreach(file ${sources})
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" target "${line}")
    layer_rule("${file}" "${target}" reason)
    if(reason STREQUAL "")
      continue()
    endif()
    message("engine/src/${file}: #include \"${target}\": ${reason}")
    math(EXPR offences "${offences} + 1")
  endforeach()
endforeach()

if(offences GREATER 0)
  message(FATAL_ERROR "check_layers: ${offences} include(s) against the engine's layers (api -> arch -> blocks -> base)")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
