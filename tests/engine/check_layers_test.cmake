# The engine's layer check on small source trees: a tree that keeps the layers
# passes; each include that goes up or across a layer fails it and is named.
#   cmake -DCHECK=<engine/check_layers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)

function(write_tree root)
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/base/family.h" "#pragma once\n#include \"base/log.h\"\n")
  file(WRITE "${root}/base/log.h" "#pragma once\n#include <cstdio>\n")
  file(WRITE "${root}/blocks/kv_cache.h" "#pragma once\n#include \"base/log.h\"\n")
  file(WRITE "${root}/blocks/cohere/graphs.h" "#pragma once\n#include \"blocks/kv_cache.h\"\n")
  file(WRITE "${root}/arch/cohere/cohere.cpp"
    "#include \"arch/cohere/cohere.h\"\n#include \"base/family.h\"\n#include \"blocks/cohere/graphs.h\"\n")
  file(WRITE "${root}/arch/cohere/cohere.h" "#pragma once\n")
  file(WRITE "${root}/arch/granite_speech/encoder.h" "#pragma once\n")
  file(WRITE "${root}/api/model_api.cpp" "#include \"arch/cohere/cohere.h\"\n#include \"base/family.h\"\n")
endfunction()

# Runs the check on `root`; `expect` is PASS or FAIL, `named` a text the output must hold.
function(expect_check what root expect named)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(APPEND out "${err}")
  set(ok TRUE)
  if(expect STREQUAL "PASS" AND NOT rc EQUAL 0)
    set(ok FALSE)
  elseif(expect STREQUAL "FAIL" AND rc EQUAL 0)
    set(ok FALSE)
  endif()
  if(named)
    string(FIND "${out}" "${named}" at)
    if(at EQUAL -1)
      set(ok FALSE)
    endif()
  endif()
  if(NOT ok)
    message("FAILED: ${what}: expected ${expect} naming '${named}', got status ${rc}:\n${out}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

set(root "${WORK}/tree")
write_tree("${root}")
expect_check("a tree that keeps the layers" "${root}" PASS "")

# file | include | PASS or FAIL
set(cases
  "base/scratch.cpp|blocks/kv_cache.h|FAIL"
  "base/loader.h|arch/family.h|FAIL"
  "base/backend.cpp|api/guard.h|FAIL"
  "blocks/audio_lm.h|arch/cohere/cohere.h|FAIL"
  "blocks/audio_lm.cpp|api/params.h|FAIL"
  "arch/canary/run.h|arch/cohere/cohere.h|FAIL"
  "arch/canary/run.h|arch/family.h|FAIL"
  "arch/canary/run.cpp|api/params.h|FAIL"
  "arch/canary/canary.cpp|blocks/cohere/graphs.h|PASS"
  "api/results.cpp|blocks/kv_cache.h|PASS"
  "arch/granite_speech_nar/graphs.cpp|arch/granite_speech/encoder.h|FAIL"
  "arch/qwen3_asr/qwen3_asr.h|arch/family.h|FAIL"
  "arch/qwen3_asr/qwen3_asr.h|api/guard.h|FAIL"
)
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  list(GET fields 2 expect)
  write_tree("${root}")
  file(WRITE "${root}/${file}" "// a comment line\n  #  include \"${include}\"  // indented\n#include <vector>\n")
  if(expect STREQUAL "FAIL")
    set(named "engine/src/${file}: #include \"${include}\"")
  else()
    set(named "")
  endif()
  expect_check("${file} including ${include}" "${root}" ${expect} "${named}")
endforeach()

# Every offending line is listed, not only the first.
write_tree("${root}")
file(WRITE "${root}/base/model.h" "#include \"blocks/kv_cache.h\"\n#include \"api/params.h\"\n")
expect_check("two offences in one file" "${root}" FAIL "2 include(s) against")

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer-check case(s) failed")
endif()
