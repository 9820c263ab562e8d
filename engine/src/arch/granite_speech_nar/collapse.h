// The host-side rules that make the family non-autoregressive: the BPE CTC
// windows collapsed into a hypothesis, the hypothesis spread over insertion
// slots for the decoder, and the decoder's predictions collapsed into the
// final tokens.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

// A window of mass 1e-9 or less counts as blank; repeats in consecutive
// windows merge; with blank 0 class c is token c - 1. False (out empty) when
// the two lists differ in length.
bool collapse_bpe_window_ids(const std::vector<int32_t> & ids, const std::vector<float> & masses, int32_t blank,
                             std::vector<int32_t> & out);

// max(8, 2n + 1) copies of `slot` with id i at 2i + 1.
void add_insertion_slots(const std::vector<int32_t> & ids, int32_t slot, std::vector<int32_t> & out);

// Runs of one id become one and `eos` ids vanish; an id on both sides of an
// eos is kept twice.
void collapse_drop_eos(const std::vector<int32_t> & ids, int32_t eos, std::vector<int32_t> & out);

// The first largest index of each of the n rows of v logits, then collapse_drop_eos.
void argmax_collapse_drop_eos(const float * logits, int32_t v, int32_t n, int32_t eos, std::vector<int32_t> & out);

}  // namespace transcribe::granite_nar
