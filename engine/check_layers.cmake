# Fails the build on code that reaches up or across the engine's layers.
#   cmake -DSOURCE_DIR=<engine/src> [-DINTERFACE_HEADER=<transcribe.h>] [-DSTAMP=<file>] -P check_layers.cmake
# The layers, top to bottom: api -> arch -> blocks -> base. A layer includes only
# those below it, and a family (arch/<name>/) no other family's folder. An include
# is not the only way up: a layer may not declare for itself a function or table
# that only a layer above it (or another family) defines, nor call an interface
# function (INTERFACE_HEADER, engine/include/transcribe.h by default) that a layer
# above it defines, nor take the address of one. An include counts as the compiler
# finds it: written relative to its own file, or in angle brackets (src is on the
# include path). Declarations and definitions are read at namespace scope however
# they are indented; `extern` tables anywhere. Every offence is printed before the
# check fails; the stamp is written only when none is left.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
if(NOT DEFINED INTERFACE_HEADER)
  set(INTERFACE_HEADER "${SOURCE_DIR}/../include/transcribe.h")
endif()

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

# The file below SOURCE_DIR that `written` names in `file` (in quotes, or in angle
# brackets when `angle` is true), found as the compiler finds it: beside `file`
# first for quotes, then from SOURCE_DIR; one outside stays as written.
function(included file written angle out)
  get_filename_component(dir "${file}" DIRECTORY)
  if(NOT angle AND NOT dir STREQUAL "")
    cmake_path(SET beside NORMALIZE "${dir}/${written}")
    if(NOT beside MATCHES "^\\.\\./" AND EXISTS "${SOURCE_DIR}/${beside}")
      set(${out} "${beside}" PARENT_SCOPE)
      return()
    endif()
  endif()
  cmake_path(SET from_source NORMALIZE "${written}")
  set(${out} "${from_source}" PARENT_SCOPE)
endfunction()

# Where a file stands: base, blocks, api, arch/<family>, or nothing outside the layers.
function(scope_of file out)
  if(file MATCHES "^(arch/[a-z0-9_]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(file MATCHES "^(base|blocks|api)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Whether code in scope `from` may use what scope `to` defines.
function(sees from to out)
  set(yes FALSE)
  if(to STREQUAL from OR to STREQUAL "base" OR to STREQUAL "")
    set(yes TRUE)
  elseif(to STREQUAL "blocks" AND NOT from STREQUAL "base")
    set(yes TRUE)
  elseif(to MATCHES "^arch/" AND from STREQUAL "api")
    set(yes TRUE)
  endif()
  set(${out} ${yes} PARENT_SCOPE)
endfunction()

# A file's code without comments and string contents, its semicolons as
# backquotes (CMake lists split at semicolons), after a newline so that a
# statement in the first line starts like any other.
function(read_code path out)
  file(READ "${path}" text)
  string(REPLACE ";" "`" text "${text}")
  string(REGEX REPLACE "'([^'\\\n]|\\\\.)'" "' '" text "${text}")
  string(REGEX REPLACE "\"([^\"\\\n]|\\\\.)*\"" "\"\"" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  set(${out} "\n${text}" PARENT_SCOPE)
endfunction()

# The code at namespace scope: namespaces (and `extern "C"` blocks) opened in
# place, every other body (of a class, a function, an initialiser) collapsed to
# `@`, and preprocessor lines dropped, so that a statement ends in a backquote or
# a body wherever it starts in its line.
function(namespace_scope code out)
  string(REGEX REPLACE "\n[ \t]*#([^\n]*\\\\\n)*[^\n]*" "\n" code "${code}")
  string(REGEX REPLACE "(namespace([ \t\n]+[A-Za-z_][A-Za-z0-9_:]*)?|extern[ \t\n]*\"\")[ \t\n]*\\{" "`" code "${code}")
  while(code MATCHES "\\{[^{}]*\\}")
    string(REGEX REPLACE "\\{[^{}]*\\}" "@" code "${code}")
  endwhile()
  string(REPLACE "}" "`" code "${code}")
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# The names the matches of `pattern` in `code` introduce: the last identifier
# before a match's first `mark`, array bounds dropped; a match without `mark`
# introduces none.
function(introduced code pattern mark out)
  string(REGEX MATCHALL "${pattern}" matches "${code}")
  set(names "")
  foreach(match ${matches})
    string(FIND "${match}" "${mark}" at)
    if(at EQUAL -1)
      continue()
    endif()
    string(SUBSTRING "${match}" 0 ${at} head)
    string(REGEX REPLACE "\\[[^]]*\\]" "" head "${head}")
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\n*&]*$" found "${head}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Statements at namespace scope (namespace_scope): up to their body
# (definitions) or their end (declarations).
set(definition_pattern "[^`@]+@")
set(declaration_pattern "[^`@]+`")
set(table_pattern "[^`@()=]+=[ \t\n]*@")
set(extern_pattern "extern[ \t]+[^`{}()\"]*`")
set(call_pattern "transcribe_[a-z0-9_]+[ \t]*\\(")
# A name not called but taken as a value: `&name`, or `name` handed on.
set(address_pattern "[^A-Za-z0-9_]transcribe_[a-z0-9_]+[ \t\n]*[^ \t\nA-Za-z0-9_(]")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(SORT sources)
set(offences 0)

foreach(file ${sources})
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<][^\">]*[\">]).*$" "\\1" written "${line}")
    string(REGEX REPLACE "^.(.*).$" "\\1" name "${written}")
    string(SUBSTRING "${written}" 0 1 open)
    string(COMPARE EQUAL "${open}" "<" angle)
    included("${file}" "${name}" ${angle} target)
    layer_rule("${file}" "${target}" reason)
    if(reason STREQUAL "")
      continue()
    endif()
    message("engine/src/${file}: #include ${written}: ${reason}")
    math(EXPR offences "${offences} + 1")
  endforeach()
endforeach()

# Every definition at namespace scope, as def_<name>: a list of scope|file.
foreach(file ${sources})
  scope_of("${file}" scope)
  read_code("${SOURCE_DIR}/${file}" code)
  set(code_${file} "${code}")
  namespace_scope("${code}" outer)
  set(outer_${file} "${outer}")
  introduced("${outer}" "${definition_pattern}" "(" functions)
  introduced("${outer}" "${table_pattern}" "=" tables)
  foreach(name ${functions} ${tables})
    list(APPEND def_${name} "${scope}|${file}")
  endforeach()
endforeach()

# The file that defines `name` out of the sight of `scope`, or nothing when one
# it can see defines it too (or nothing in the engine does).
function(hidden_definition scope name out)
  set(hidden "")
  foreach(entry ${def_${name}})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 to)
    list(GET parts 1 where)
    sees("${scope}" "${to}" ok)
    if(ok)
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    if(hidden STREQUAL "")
      set(hidden "${where}")
    endif()
  endforeach()
  set(${out} "${hidden}" PARENT_SCOPE)
endfunction()

# Names, and counts in `offences`, each interface function of the remaining
# arguments that `file` in `scope` reaches as `how` says (calls, takes the address
# of) where only a layer above it defines the function.
function(reaches_up scope file how)
  set(count ${offences})
  foreach(name ${ARGN})
    if(NOT name IN_LIST interface_functions)
      continue()
    endif()
    hidden_definition("${scope}" "${name}" where)
    if(NOT where STREQUAL "")
      message("engine/src/${file}: ${how} ${name}, defined in engine/src/${where}: ${scope}/ calls nothing above it")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(offences ${count} PARENT_SCOPE)
endfunction()

set(interface_functions "")
if(EXISTS "${INTERFACE_HEADER}")
  read_code("${INTERFACE_HEADER}" header)
  introduced("${header}" "${call_pattern}" "(" interface_functions)
endif()

foreach(file ${sources})
  scope_of("${file}" scope)
  if(scope STREQUAL "api" OR scope STREQUAL "")
    continue()
  endif()
  set(code "${code_${file}}")
  introduced("${outer_${file}}" "${declaration_pattern}" "(" functions)
  introduced("${code}" "${extern_pattern}" "`" tables)
  set(declared ${functions} ${tables})
  foreach(name ${declared})
    hidden_definition("${scope}" "${name}" where)
    if(NOT where STREQUAL "")
      message("engine/src/${file}: declares ${name}, defined in engine/src/${where}: ${scope}/ sees only what it or a layer below defines")
      math(EXPR offences "${offences} + 1")
    endif()
  endforeach()

  introduced("${code}" "${call_pattern}" "(" called)
  reaches_up("${scope}" "${file}" "calls" ${called})
  # Each match takes the character after the name, which may be the one before the
  # next name ("a,b"): a space after every such character leaves it one of its own.
  string(REGEX REPLACE "([^A-Za-z0-9_ \t\n])" "\\1 " spaced "${code}")
  string(REGEX MATCHALL "${address_pattern}" uses "${spaced}")
  string(REGEX MATCHALL "transcribe_[a-z0-9_]+" taken "${uses}")
  list(REMOVE_DUPLICATES taken)
  reaches_up("${scope}" "${file}" "takes the address of" ${taken})
endforeach()

if(offences GREATER 0)
  message(FATAL_ERROR "check_layers: ${offences} offence(s) against the engine's layers (api -> arch -> blocks -> base)")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
