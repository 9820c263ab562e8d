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

// Optional keys of the families that log "%s: KV %s has wrong type" (name, key) and give TRANSCRIBE_ERR_GGUF for
// another type. An absent u32 leaves out untouched; an absent f32 gives the fallback.
transcribe_status read_optional_u32_kv(const gguf_context * ctx, const char * key, const char * name, int32_t & out);
transcribe_status read_optional_f32_kv(const gguf_context * ctx, const char * key, const char * name, float fallback,
                                       float & out);

// The stt.frontend.* keys of a model file, one field per key. Which of them a
// family's files carry beyond those KvReader::frontend reads, and what their
// values must be, is the family's to read and check.
struct FrontendParams {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;
};

// Reads a family's hyper-parameters in file order, one key per step into its
// field. The first failure is logged under the family's name and kept; every
// later step is skipped, so reading and checking make one chain:
//
//     return KvReader(ctx, "family")
//         .u32("stt.family.n_layers", hp.n_layers)    // required
//         .str("stt.family.kind", "plain", hp.kind)   // optional, with its default
//         .then([&] { return check_layers(hp); })     // once everything above is read
//         .frontend(hp.frontend)
//         .status();
class KvReader {
public:
    // How a required scalar that is missing or of another type is logged: the
    // texts of the required readers above, or "%s: missing KV %s" and
    // "%s: KV %s has the wrong type" (family name, key) for the families
    // whose files name those.
    enum class Texts { shared, plain };

    KvReader(const gguf_context * ctx, const char * family, Texts texts = Texts::shared)
        : ctx_(ctx), family_(family), texts_(texts) {}

    // Required: UINT32 (into a signed field), FLOAT32, STRING.
    KvReader & u32(const char * key, int32_t & out);
    KvReader & f32(const char * key, float & out);
    KvReader & str(const char * key, std::string & out);
    // Optional, with the value an absent key gives.
    KvReader & str(const char * key, const char * fallback, std::string & out);
    KvReader & flag(const char * key, bool fallback, bool & out);
    KvReader & i32(const char * key, int32_t fallback, int32_t & out);
    // Required arrays of at least one element; otherwise "%s: required i32
    // array KV \"%s\" is missing, empty, or not an i32 array" (f32 likewise).
    KvReader & i32s(const char * key, std::vector<int32_t> & out);
    KvReader & f32s(const char * key, std::vector<float> & out);
    // The front-end keys every log-mel file carries, all required, in this
    // order: num_mels, sample_rate, n_fft, win_length, hop_length (UINT32),
    // window, normalize (STRING), dither, pre_emphasis (FLOAT32).
    KvReader & frontend(FrontendParams & out);
    // A check, or a reader of its own, run once every step before it succeeded.
    template <class Check>
    KvReader & then(Check check) {
        if (ok()) status_ = check();
        return *this;
    }

    bool ok() const { return status_ == TRANSCRIBE_OK; }
    transcribe_status status() const { return status_; }

private:
    bool plain(KvResult result, const char * key);
    template <class T>
    bool array(KvResult result, const std::vector<T> & values, const char * kind, const char * key);

    const gguf_context * ctx_;
    const char * family_;
    Texts texts_;
    transcribe_status status_ = TRANSCRIBE_OK;
};

// The stt.capability.* flags; an absent key leaves its field, another type gives 4.
transcribe_status read_capability_kv(const gguf_context * ctx, transcribe_capabilities & caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
transcribe_status read_languages_kv(const gguf_context * ctx, transcribe_model & model);

}  // namespace transcribe
