// Tensor dumps for comparing intermediate values with a reference: each dump
// is a raw little-endian float32 file N.f32 and a JSON description N.json in
// TRANSCRIBE_DUMP_DIR. Off unless that variable names a directory. Meant for
// single-threaded diagnostic runs; a dump never fails the computation.
#pragma once

#include "base/internal.h"

#include <ggml.h>

#include <cstdint>

namespace transcribe::debug {

// Reads TRANSCRIBE_DUMP_DIR on the first call; later calls do nothing.
void init();
bool enabled();

// Hooks through which a family could ask for every block or chosen sub-blocks.
bool dump_all_blocks_requested();
const char * dump_sub_blocks_spec();

// Only the innermost prefix is prepended to dump names, without separator.
void push_name_prefix(const char * prefix);
void pop_name_prefix();

// Marks a graph tensor as an output so its value survives for dump_tensor.
ggml_tensor * mark_tensor_for_dump(ggml_tensor * tensor);

// An F32 tensor; its JSON name is the name as given, its shape outermost first.
void dump_tensor(const char * name, const ggml_tensor * tensor, const char * stage = nullptr);
// Host values with the given shape (first entry first); the JSON name is prefixed.
void dump_host_f32(const char * name, const float * values, int64_t count, const int64_t * shape, int rank,
                   const char * stage = nullptr);

}  // namespace transcribe::debug
