// Typed readers of a GGUF file's key/value section.
#pragma once

#include "base/internal.h"
#include "base/model.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// 0 absent, 1 read, 2 present with another type (or a NULL string inside).
enum KvResult : int { KV_ABSENT = 0, KV_READ = 1, KV_WRONG_TYPE = 2 };

// The output is written only when the result is KV_READ.
KvResult read_string_kv(const gguf_context * ctx, const char * key, std::string & out);
KvResult read_bool_kv(const gguf_context * ctx, const char * key, bool & out);
KvResult read_uint32_kv(const gguf_context * ctx, const char * key, uint32_t & out);
KvResult read_float32_kv(const gguf_context * ctx, const char * key, float & out);
// int32 or uint32 (taken as is).
KvResult read_token_id_kv(const gguf_context * ctx, const char * key, int32_t & out);
// Arrays replace the output whole, and only once every element was read.
KvResult read_string_array_kv(const gguf_context * ctx, const char * key, std::vector<std::string> & out);
KvResult read_int32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out);
KvResult read_float32_array_kv(const gguf_context * ctx, const char * key, std::vector<float> & out);

// Status readers: a required key that is absent or of another type, or an
// optional key of another type, is logged under `name` and gives 4.
transcribe_status read_required_u32_kv(const gguf_context * ctx, const char * key, const char * name, int32_t & out);
transcribe_status read_required_f32_kv(const gguf_context * ctx, const char * key, const char * name, float & out);
transcribe_status read_required_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          std::string & out);
transcribe_status read_optional_bool_kv(const gguf_context * ctx, const char * key, const char * name, bool fallback,
                                        bool & out);
transcribe_status read_optional_int32_kv(const gguf_context * ctx, const char * key, const char * name,
                                         int32_t fallback, int32_t & out);
transcribe_status read_optional_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          const char * fallback, std::string & out);

// The stt.capability.* flags; an absent key leaves its field, another type gives 4.
transcribe_status read_capability_kv(const gguf_context * ctx, transcribe_capabilities & caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
transcribe_status read_languages_kv(const gguf_context * ctx, transcribe_model & model);

}  // namespace transcribe
