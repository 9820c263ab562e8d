# The engine's layer check on small source trees: a tree that keeps the layers
# passes; each include, declaration or interface call that goes up or across a
# layer fails it and is named.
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
  file(WRITE "${root}/api/registry.h" "#pragma once\n")
  file(WRITE "${root}/api/model_api.cpp" "#include \"arch/cohere/cohere.h\"\n#include \"base/family.h\"\n"
    "int transcribe_model_free(void * model) {\n    return model != nullptr;\n}\n")
  # What the layers define: each name once above and, for load_weights, in base too.
  file(WRITE "${root}/api/registry.cpp" "const int * find_family(const char * name) {\n    return nullptr;\n}\n")
  file(WRITE "${root}/arch/cohere/run.cpp"
    "namespace cohere {\n\nconst Ops arch = {1, 2};\n\nint run(int n) {\n    return n;\n}\n\n"
    "int load_weights(int n,\n                 int m) {\n    return n + m;\n}\n\n}  // namespace cohere\n")
  file(WRITE "${root}/base/weights.cpp" "int load_weights(int n) {\n    return n;\n}\n")
  file(WRITE "${root}/base/log.cpp" "int transcribe_log_set(int level) {\n    return level;\n}\n")
  file(WRITE "${WORK}/include/transcribe.h"
    "int transcribe_model_free(void * model);\nint transcribe_log_set(int level);\nint transcribe_unbuilt(int);\n")
endfunction()

# Runs the check on `root`; `expect` is PASS or FAIL, `named` a text the output must hold.
function(expect_check what root expect named)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -DINTERFACE_HEADER=${WORK}/include/transcribe.h -P ${CHECK}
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

# file | include as written | PASS or FAIL. An include written relative to its own file, or in
# angle brackets (src is on the include path), reaches the same files.
set(cases
  "base/scratch.cpp|\"blocks/kv_cache.h\"|FAIL"
  "base/loader.h|\"arch/family.h\"|FAIL"
  "base/backend.cpp|\"api/guard.h\"|FAIL"
  "blocks/audio_lm.h|\"arch/cohere/cohere.h\"|FAIL"
  "blocks/audio_lm.cpp|\"api/params.h\"|FAIL"
  "arch/canary/run.h|\"arch/cohere/cohere.h\"|FAIL"
  "arch/canary/run.h|\"arch/family.h\"|FAIL"
  "arch/canary/run.cpp|\"api/params.h\"|FAIL"
  "arch/canary/canary.cpp|\"blocks/cohere/graphs.h\"|PASS"
  "api/results.cpp|\"blocks/kv_cache.h\"|PASS"
  "arch/granite_speech_nar/graphs.cpp|\"arch/granite_speech/encoder.h\"|FAIL"
  "arch/qwen3_asr/qwen3_asr.h|\"arch/family.h\"|FAIL"
  "arch/qwen3_asr/qwen3_asr.h|\"api/guard.h\"|FAIL"
  "base/scratch.cpp|\"../api/registry.h\"|FAIL"
  "blocks/cohere/graphs.cpp|\"../../arch/cohere/cohere.h\"|FAIL"
  "arch/canary/run.cpp|\"./../cohere/cohere.h\"|FAIL"
  "base/scratch.cpp|\"base/../api/registry.h\"|FAIL"
  "base/scratch.cpp|<api/registry.h>|FAIL"
  "blocks/cohere/graphs.cpp|\"../kv_cache.h\"|PASS"
  "arch/cohere/run.cpp|\"cohere.h\"|PASS"
)
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  list(GET fields 2 expect)
  write_tree("${root}")
  file(WRITE "${root}/${file}" "// a comment line\n  #  include ${include}  // indented\n#include <vector>\n")
  if(expect STREQUAL "FAIL")
    set(named "engine/src/${file}: #include ${include}")
  else()
    set(named "")
  endif()
  expect_check("${file} including ${include}" "${root}" ${expect} "${named}")
endforeach()

# Every offending line is listed, not only the first.
write_tree("${root}")
file(WRITE "${root}/base/model.h" "#include \"blocks/kv_cache.h\"\n#include \"api/params.h\"\n")
expect_check("two offences in one file" "${root}" FAIL "2 offence(s) against")

# What a file declares at namespace scope, or calls of the interface, against
# what the layers define.
function(expect_code what file code expect named)
  write_tree("${root}")
  file(WRITE "${root}/${file}" "#pragma once\n\n${code}\n")
  expect_check("${what}" "${root}" ${expect} "${named}")
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(up "sees only what it or a layer below defines")
expect_code("base declaring what api defines" base/family.h
  "// The family of a name.\nconst int * find_family(const char * name);" FAIL
  "engine/src/base/family.h: declares find_family, defined in engine/src/api/registry.cpp: base/ ${up}")
expect_code("a declaration over two lines" base/loader.cpp
  "namespace {\n}\n\nint run(int n,\n        int m);" FAIL "base/loader.cpp: declares run, defined in engine/src/arch/cohere/run.cpp")
expect_code("an indented declaration in a namespace" base/family.h
  "namespace engine {\n\n    // The family of a name.\n    const int * find_family(const char * name);\n\n}  // namespace engine" FAIL
  "engine/src/base/family.h: declares find_family, defined in engine/src/api/registry.cpp: base/ ${up}")
expect_code("a declaration inside a function" base/loader.cpp
  "int load(int n) {\n    int run(int n);\n    return n;\n}" PASS "")
expect_code("a table declared through a macro" base/family.h
  "#define DECLARE(ns) \\\n    namespace ns {      \\\n    extern const Ops arch; \\\n    }\nDECLARE(cohere)" FAIL
  "base/family.h: declares arch, defined in engine/src/arch/cohere/run.cpp")
expect_code("blocks declaring what a family defines" blocks/ctc.h "int run(int n);" FAIL
  "blocks/ctc.h: declares run, defined in engine/src/arch/cohere/run.cpp: blocks/ ${up}")
expect_code("a family declaring what another defines" arch/canary/run.h "int run(int n);" FAIL
  "arch/canary/run.h: declares run, defined in engine/src/arch/cohere/run.cpp: arch/canary/ ${up}")
expect_code("a family declaring its own" arch/cohere/run.h "int run(int n);" PASS "")
expect_code("api declaring a family's" api/session_api.cpp "int run(int n);" PASS "")
expect_code("a name base defines too" base/weights.h "int load_weights(int n);" PASS "")
expect_code("a name nothing in the engine defines" base/cpu.h "int ggml_cpu_count(void);" PASS "")
expect_code("a member of the name" base/model.h "struct Model {\n    virtual int run(int n);\n};" PASS "")
expect_code("comments and texts" base/loader.cpp
  "// int run(int n);\n/* int find_family(int);\n */\nconst char * k = \"int run(int n);\";" PASS "")
expect_code("base calling an interface function api defines" base/loader.h
  "inline int drop(void * m) {\n    return transcribe_model_free(m);\n}" FAIL
  "base/loader.h: calls transcribe_model_free, defined in engine/src/api/model_api.cpp: base/ calls nothing above it")
expect_code("base taking the address of an interface function api defines" base/loader.h
  "inline auto dropper() {\n    return &transcribe_model_free;\n}" FAIL
  "base/loader.h: takes the address of transcribe_model_free, defined in engine/src/api/model_api.cpp: base/ calls nothing above it")
expect_code("blocks handing an interface function api defines on" blocks/ctc.cpp
  "int each(int (*f)(void *)) {\n    return f(nullptr);\n}\nint drop_all() {\n    return each(transcribe_model_free);\n}" FAIL
  "blocks/ctc.cpp: takes the address of transcribe_model_free")
expect_code("a second name in a list of interface functions" base/loader.h
  "inline const void * const table[] = {transcribe_unbuilt,transcribe_model_free};" FAIL
  "base/loader.h: takes the address of transcribe_model_free")
expect_code("a family calling one base defines" arch/canary/run.cpp
  "int quiet() {\n    return transcribe_log_set(0) + transcribe_unbuilt(1);\n}" PASS "")

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer-check case(s) failed")
endif()
