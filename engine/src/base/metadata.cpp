/*
 * Reads typed values from a GGUF file's key/value section. The lowest layer finds a key and
 * compares its stored type, giving read, absent or wrong type without logging. The required and
 * optional readers turn that result into a status and log a refusal, and KvReader chains such
 * reads and stops at the first failure. The last two functions copy capability flags and language
 * lists into the caller's objects. Output values are in general written only when a key was read
 * or a default applies.
 */
#include "base/metadata.h"

#include "base/log.h"

namespace transcribe {
namespace {

// The key's index when it holds a scalar of `type`; the result otherwise.
KvResult find_scalar(const gguf_context * ctx, const char * key, gguf_type type, int64_t & id) {
    // A null context or key counts as absent, so an optional read then falls back to its default
    // instead of failing.
    if (ctx == nullptr || key == nullptr) return KV_ABSENT;
    id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    // No conversion is attempted: an INT32 value asked for as UINT32 is a wrong type. ggml's typed
    // getters assert on the stored type, so id may be passed to one only after KV_READ.
    return gguf_get_kv_type(ctx, id) == type ? KV_READ : KV_WRONG_TYPE;
}

// The type tag and the getter must belong together, since the tag is what allows the getter to be
// called. out keeps its value unless the result is KV_READ.
template <class T>
KvResult read_scalar(const gguf_context * ctx, const char * key, gguf_type type,
                     T (*get)(const gguf_context *, int64_t), T & out) {
    int64_t id = -1;
    const KvResult found = find_scalar(ctx, key, type, id);
    if (found == KV_READ) out = get(ctx, id);
    return found;
}

KvResult find_array(const gguf_context * ctx, const char * key, gguf_type element, int64_t & id) {
    if (ctx == nullptr || key == nullptr) return KV_ABSENT;
    id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    // The order matters: the element type may be asked for only once the value is known to be an
    // array.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != element) return KV_WRONG_TYPE;
    return KV_READ;
}

// T must have the size and layout of the element type, because the array is copied straight from
// ggml's buffer.
template <class T>
KvResult read_numeric_array(const gguf_context * ctx, const char * key, gguf_type element, std::vector<T> & out) {
    int64_t id = -1;
    const KvResult found = find_array(ctx, key, element, id);
    if (found != KV_READ) return found;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto * data = static_cast<const T *>(gguf_get_arr_data(ctx, id));
    // Handled before the null test, so an empty array is a successful read that clears out,
    // whatever the data pointer is.
    if (n == 0) {
        out.clear();
        return KV_READ;
    }
    if (data == nullptr) return KV_WRONG_TYPE;
    // Copied into a fresh vector first, so out changes only once the copy is complete.
    std::vector<T> values(data, data + n);
    out = std::move(values);
    return KV_READ;
}

// Absent and wrong type get the same status and message here; a caller that must tell them apart
// needs the KvResult itself.
transcribe_status required(KvResult result, const char * key, const char * name) {
    if (result == KV_READ) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", name, key);
    return TRANSCRIBE_ERR_GGUF;
}

// Absent keys were already given their default by the caller.
transcribe_status optional(KvResult result, const char * key, const char * name) {
    // Both KV_READ and KV_ABSENT pass.
    if (result != KV_WRONG_TYPE) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", name, key);
    return TRANSCRIBE_ERR_GGUF;
}

// Same status as optional with another wording; read_optional_u32_kv and read_optional_f32_kv
// report through it.
transcribe_status family_wrong_type(const char * name, const char * key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", name, key);
    return TRANSCRIBE_ERR_GGUF;
}

}  // namespace

KvResult read_string_kv(const gguf_context * ctx, const char * key, std::string & out) {
    int64_t id = -1;
    const KvResult found = find_scalar(ctx, key, GGUF_TYPE_STRING, id);
    if (found != KV_READ) return found;
    const char * value = gguf_get_val_str(ctx, id);
    if (value == nullptr) return KV_WRONG_TYPE;
    out = value;
    return KV_READ;
}

KvResult read_bool_kv(const gguf_context * ctx, const char * key, bool & out) {
    return read_scalar(ctx, key, GGUF_TYPE_BOOL, gguf_get_val_bool, out);
}

KvResult read_uint32_kv(const gguf_context * ctx, const char * key, uint32_t & out) {
    return read_scalar(ctx, key, GGUF_TYPE_UINT32, gguf_get_val_u32, out);
}

KvResult read_float32_kv(const gguf_context * ctx, const char * key, float & out) {
    return read_scalar(ctx, key, GGUF_TYPE_FLOAT32, gguf_get_val_f32, out);
}

// Accepts either integer type, trying INT32 first: a key stored as UINT32 fails the first lookup
// as a wrong type and is read by the second. The result of the second lookup is the one returned,
// so a float key comes back as KV_WRONG_TYPE.
KvResult read_token_id_kv(const gguf_context * ctx, const char * key, int32_t & out) {
    int64_t id = -1;
    if (find_scalar(ctx, key, GGUF_TYPE_INT32, id) == KV_READ) {
        out = gguf_get_val_i32(ctx, id);
        return KV_READ;
    }
    const KvResult found = find_scalar(ctx, key, GGUF_TYPE_UINT32, id);
    if (found == KV_READ) out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return found;
}

KvResult read_string_array_kv(const gguf_context * ctx, const char * key, std::vector<std::string> & out) {
    int64_t id = -1;
    const KvResult found = find_array(ctx, key, GGUF_TYPE_STRING, id);
    if (found != KV_READ) return found;
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char * s = gguf_get_arr_str(ctx, id, i);
        // Leaves before the move below, so out never receives part of a list.
        if (s == nullptr) return KV_WRONG_TYPE;
        values.emplace_back(s);
    }
    out = std::move(values);
    return KV_READ;
}

KvResult read_int32_array_kv(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    return read_numeric_array(ctx, key, GGUF_TYPE_INT32, out);
}

KvResult read_float32_array_kv(const gguf_context * ctx, const char * key, std::vector<float> & out) {
    return read_numeric_array(ctx, key, GGUF_TYPE_FLOAT32, out);
}

transcribe_status read_required_u32_kv(const gguf_context * ctx, const char * key, const char * name, int32_t & out) {
    // Read through a local because the file stores the value unsigned while the caller's field is
    // signed.
    uint32_t value = 0;
    const transcribe_status status = required(read_uint32_kv(ctx, key, value), key, name);
    if (status == TRANSCRIBE_OK) out = static_cast<int32_t>(value);
    return status;
}

transcribe_status read_required_f32_kv(const gguf_context * ctx, const char * key, const char * name, float & out) {
    return required(read_float32_kv(ctx, key, out), key, name);
}

transcribe_status read_required_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          std::string & out) {
    return required(read_string_kv(ctx, key, out), key, name);
}

transcribe_status read_optional_bool_kv(const gguf_context * ctx, const char * key, const char * name, bool fallback,
                                        bool & out) {
    // The fallback is loaded first and an absent key does not overwrite it, so one assignment
    // serves both cases. On a wrong type out is left alone.
    bool value = fallback;
    const transcribe_status status = optional(read_bool_kv(ctx, key, value), key, name);
    if (status == TRANSCRIBE_OK) out = value;
    return status;
}

transcribe_status read_optional_int32_kv(const gguf_context * ctx, const char * key, const char * name,
                                         int32_t fallback, int32_t & out) {
    int64_t id = -1;
    const KvResult found = find_scalar(ctx, key, GGUF_TYPE_INT32, id);
    const transcribe_status status = optional(found, key, name);
    // id is meaningful only when the key was found with the right type, hence the second test of
    // found.
    if (status == TRANSCRIBE_OK) out = found == KV_READ ? gguf_get_val_i32(ctx, id) : fallback;
    return status;
}

// Takes no fallback: for an absent key out keeps what the caller put there, so it must be set
// beforehand.
transcribe_status read_optional_u32_kv(const gguf_context * ctx, const char * key, const char * name, int32_t & out) {
    uint32_t value = 0;
    const KvResult found = read_uint32_kv(ctx, key, value);
    if (found == KV_READ) out = static_cast<int32_t>(value);
    return found == KV_WRONG_TYPE ? family_wrong_type(name, key) : TRANSCRIBE_OK;
}

transcribe_status read_optional_f32_kv(const gguf_context * ctx, const char * key, const char * name, float fallback,
                                       float & out) {
    float value = fallback;
    if (read_float32_kv(ctx, key, value) == KV_WRONG_TYPE) return family_wrong_type(name, key);
    out = value;
    return TRANSCRIBE_OK;
}

transcribe_status read_optional_string_kv(const gguf_context * ctx, const char * key, const char * name,
                                          const char * fallback, std::string & out) {
    // A null fallback becomes an empty string, since std::string cannot be built from a null
    // pointer.
    std::string value = fallback != nullptr ? fallback : "";
    const transcribe_status status = optional(read_string_kv(ctx, key, value), key, name);
    if (status == TRANSCRIBE_OK) out = std::move(value);
    return status;
}

// Unlike required, gives a missing key and a wrong type separate messages. The failure is stored
// in status_, so callers may ignore the returned bool.
bool KvReader::plain(KvResult result, const char * key) {
    if (result == KV_READ) return true;
    if (result == KV_ABSENT) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing KV %s", family_, key);
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has the wrong type", family_, key);
    }
    status_ = TRANSCRIBE_ERR_GGUF;
    return false;
}

// Stricter than the array readers below it: an empty array is read successfully there but refused
// here.
template <class T>
bool KvReader::array(KvResult result, const std::vector<T> & values, const char * kind, const char * key) {
    if (result == KV_READ && !values.empty()) return true;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: required %s array KV \"%s\" is missing, empty, or not an %s array", family_,
            kind, key, kind);
    status_ = TRANSCRIBE_ERR_GGUF;
    return false;
}

// When ok() is false the read is skipped and out stays untouched, so a chain logs only its first
// failure and its status needs checking once, at the end. The other readers of this class follow
// the same rule.
KvReader & KvReader::u32(const char * key, int32_t & out) {
    if (!ok()) return *this;
    // texts_ changes only the wording of a refusal; both branches demand the key and give the same
    // status.
    if (texts_ == Texts::shared) {
        status_ = read_required_u32_kv(ctx_, key, family_, out);
    } else if (uint32_t value = 0; plain(read_uint32_kv(ctx_, key, value), key)) {
        out = static_cast<int32_t>(value);
    }
    return *this;
}

KvReader & KvReader::f32(const char * key, float & out) {
    if (!ok()) return *this;
    if (texts_ == Texts::shared) {
        status_ = read_required_f32_kv(ctx_, key, family_, out);
    } else {
        // out can be handed over directly, because read_float32_kv writes it only when the read
        // succeeds.
        plain(read_float32_kv(ctx_, key, out), key);
    }
    return *this;
}

KvReader & KvReader::str(const char * key, std::string & out) {
    if (!ok()) return *this;
    if (texts_ == Texts::shared) {
        status_ = read_required_string_kv(ctx_, key, family_, out);
    } else {
        plain(read_string_kv(ctx_, key, out), key);
    }
    return *this;
}

// This overload makes the key optional: the fallback applies when it is absent, and a wrong type
// still ends the chain.
KvReader & KvReader::str(const char * key, const char * fallback, std::string & out) {
    if (ok()) status_ = read_optional_string_kv(ctx_, key, family_, fallback, out);
    return *this;
}

KvReader & KvReader::flag(const char * key, bool fallback, bool & out) {
    if (ok()) status_ = read_optional_bool_kv(ctx_, key, family_, fallback, out);
    return *this;
}

KvReader & KvReader::i32(const char * key, int32_t fallback, int32_t & out) {
    if (ok()) status_ = read_optional_int32_kv(ctx_, key, family_, fallback, out);
    return *this;
}

KvReader & KvReader::i32s(const char * key, std::vector<int32_t> & out) {
    // out is passed twice: the inner call fills it, and array sees it by reference, so its empty
    // test looks at the new values. After a refusal for emptiness, out has already been cleared.
    if (ok()) array(read_int32_array_kv(ctx_, key, out), out, "i32", key);
    return *this;
}

KvReader & KvReader::f32s(const char * key, std::vector<float> & out) {
    if (ok()) array(read_float32_array_kv(ctx_, key, out), out, "f32", key);
    return *this;
}

// All nine keys are required. They are read in this order, so when several are missing the log
// names the first one in the chain.
KvReader & KvReader::frontend(FrontendParams & out) {
    return u32("stt.frontend.num_mels", out.num_mels)
        .u32("stt.frontend.sample_rate", out.sample_rate)
        .u32("stt.frontend.n_fft", out.n_fft)
        .u32("stt.frontend.win_length", out.win_length)
        .u32("stt.frontend.hop_length", out.hop_length)
        .str("stt.frontend.window", out.window)
        .str("stt.frontend.normalize", out.normalize)
        .f32("stt.frontend.dither", out.dither)
        .f32("stt.frontend.pre_emphasis", out.pre_emphasis);
}

// An absent flag keeps the value already in caps, so the caller sets the defaults first. A wrong
// type returns without logging, and flags read before it stay written: if streaming has the wrong
// type, translate and lang_detect may already have changed.
transcribe_status read_capability_kv(const gguf_context * ctx, transcribe_capabilities & caps) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const std::pair<const char *, bool *> flags[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const auto & [key, field] : flags) {
        if (read_bool_kv(ctx, key, *field) == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_languages_kv(const gguf_context * ctx, transcribe_model & model) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    using Setter = void (transcribe_model::*)(std::vector<std::string>);
    // Pairs each key with the model's setter for it, so one loop applies the same rules to all
    // three lists.
    const std::pair<const char *, Setter> lists[] = {
        {"general.languages", &transcribe_model::set_languages},
        {"stt.translation.target_languages", &transcribe_model::set_translate_target_languages},
        {"stt.translation.pairs", &transcribe_model::set_translation_pairs},
    };
    for (const auto & [key, set] : lists) {
        std::vector<std::string> values;
        const KvResult found = read_string_array_kv(ctx, key, values);
        if (found == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
        // The setter is called only when the key was read, so an absent list leaves the model's
        // own value, while an empty list in the file is passed on. Lists set before a wrong type
        // stay set.
        if (found == KV_READ) (model.*set)(std::move(values));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
