/*
 * Loads a model file by checking the parameters, the CPU and the kind of path, then letting the
 * leading bytes choose between GGUF and two legacy formats. The routes meet in two_phases, which
 * runs a header loader that makes the model and then, unless only metadata is wanted, a weights
 * loader on that same model. A GGUF file first goes through Loader, whose architecture name picks
 * the family. A ModelPtr owns the model from the header phase on, so an early return frees it, and
 * the caller's pointer is set only after the role check.
 */
#include "base/loader.h"

#include "base/gguf_check.h"
#include "base/log.h"
#include "base/metadata.h"
#include "base/params.h"
#include "common/cpu_level.h"

#include <ggml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace transcribe {
namespace {

constexpr const char * kEntry = "transcribe_model_load_file";
constexpr uint32_t kLegacyMagic = 0x67676D6C;
constexpr char kSileroTag[] = "silero-16k";

const char * kind_of(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::directory: return "a folder";
        case std::filesystem::file_type::fifo: return "a FIFO";
        case std::filesystem::file_type::socket: return "a socket";
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character: return "a device";
        default: return "something else";
    }
}

// 3 when nothing is at the path; 4 for anything but a regular file, before it is opened: a FIFO
// would block the first open until someone writes to it, and a folder or a device is no model.
transcribe_status check_path(const char * path) {
    std::error_code ec;
    const std::filesystem::file_type type = std::filesystem::status(path, ec).type();
    // Tested before ec, because a missing path can come with an error code too, and the next test
    // would then let it through as OK.
    if (type == std::filesystem::file_type::not_found) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    // A path that cannot be looked at is left to the open, which says why.
    if (ec || type == std::filesystem::file_type::regular) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s is %s, not a regular file", kEntry, path, kind_of(type));
    return TRANSCRIBE_ERR_GGUF;
}

// Both legacy kinds start with kLegacyMagic and differ in what follows it. gguf stands for any
// other first four bytes, so a file of an unrelated format is left to the checks in Loader::open.
enum class FileKind { unreadable, gguf, legacy_vad, legacy_whisper };

// Tells the formats apart by their leading bytes; the stream is closed on return.
FileKind probe(const char * path) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) return FileKind::unreadable;
    uint32_t magic = 0;
    // A file shorter than four bytes counts as unreadable, an empty one included.
    if (std::fread(&magic, 1, sizeof magic, file.get()) != sizeof magic) return FileKind::unreadable;
    if (magic != kLegacyMagic) return FileKind::gguf;
    uint32_t count = 0;
    char tag[sizeof kSileroTag - 1];
    // sizeof kSileroTag counts the terminating zero, so tag is 10 bytes: the file must hold the
    // count 10 and then those ten characters with no terminator. A short read or a mismatch is not
    // an error here; it means legacy_whisper.
    if (std::fread(&count, 1, sizeof count, file.get()) == sizeof count && count == sizeof tag &&
        std::fread(tag, 1, sizeof tag, file.get()) == sizeof tag && std::memcmp(tag, kSileroTag, sizeof tag) == 0)
        return FileKind::legacy_vad;
    return FileKind::legacy_whisper;
}

// A model a loader left behind on failure is destroyed with the holder.
transcribe_status adopt(transcribe_status status, transcribe_model * made, ModelPtr & holder) {
    holder.reset(made);
    if (status != TRANSCRIBE_OK) {
        holder.reset();
        return status;
    }
    // A header loader that reports success without making a model ends as NOT_IMPLEMENTED, so
    // two_phases may dereference the holder after OK.
    return holder ? TRANSCRIBE_OK : TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

// The header phase, then the weights phase unless only metadata is wanted.
template <class Header, class Weights>
transcribe_status two_phases(Header header, Weights weights, const transcribe_model_load_params & params,
                             ModelPtr & out) {
    out.reset();
    const int64_t start = ggml_time_us();
    transcribe_model * made = nullptr;
    // Kept apart from the adopt call: as arguments of one call, made could be read before header
    // had written it.
    const transcribe_status header_status = header(&made);
    const transcribe_status status = adopt(header_status, made, out);
    if (status != TRANSCRIBE_OK) return status;
    if (params.metadata_only) {
        out->metadata_only = true;
    } else if (const transcribe_status s = weights(out.get()); s != TRANSCRIBE_OK) {
        out.reset();
        return s;
    }
    // The time covers the two phases; the format probe and Loader::open run before start and are
    // not counted.
    out->load_us = ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

transcribe_status load_legacy(const LegacyLoader & legacy, const char * path,
                              const transcribe_model_load_params & params, ModelPtr & out) {
    return two_phases([&](transcribe_model ** made) { return legacy.header(path, made); },
                      [&](transcribe_model * model) { return legacy.weights(&params, model); }, params, out);
}

transcribe_status load_gguf(const char * path, const transcribe_model_load_params & params, const Families & families,
                            ModelPtr & out) {
    // The Loader and its gguf context last only for this call, so a family's loaders must not
    // leave the model pointing into them.
    Loader loader;
    if (const transcribe_status s = loader.open(path); s != TRANSCRIBE_OK) return s;
    const ArchOps * ops = families.find(loader.arch.c_str());
    if (ops == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported architecture '%s'", kEntry, loader.arch.c_str());
        return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    // A family can be known by name yet lack a phase. Both pointers are checked here because
    // load_with_arch calls them without a test of its own.
    if (ops->load_header == nullptr || ops->load_weights == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: arch '%s' is not implemented in this build", kEntry, loader.arch.c_str());
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    if (const transcribe_status s = load_with_arch(*ops, loader, params, out); s != TRANSCRIBE_OK) return s;
    out->metadata = loader.strings;
    return TRANSCRIBE_OK;
}

// Copies the caller's parameters over the defaults and checks the request.
transcribe_status take_params(const transcribe_model_load_params * caller, transcribe_model_load_params & params) {
    // The defaults go in first, so a null caller gets a complete set of parameters.
    transcribe_model_load_params_init(&params);
    if (caller == nullptr) return TRANSCRIBE_OK;
    if (const transcribe_status s = copy_in(caller, params); s != TRANSCRIBE_OK) return s;
    // The flag bytes are the caller's: read them as bytes, never as bool.
    for (bool * flag : {&params.no_mmap, &params.metadata_only}) {
        unsigned char byte = 0;
        std::memcpy(&byte, flag, 1);
        *flag = byte != 0;
    }
    // The unsigned cast covers negative values with one comparison: 0 to 6 pass, and -1 becomes
    // 4294967295 and is refused.
    if (static_cast<uint32_t>(params.backend) >= 7) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid backend request %d", kEntry, params.backend);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_file(const char * path, const transcribe_model_load_params * caller, const Families & families,
                            transcribe_model ** out) {
    // two_phases reads ggml's clock, so it is set up before the first load, and only once even
    // when threads load at the same time.
    static std::once_flag clock_once;
    std::call_once(clock_once, ggml_time_init);
    // out is checked before path so that it can be nulled first: every later failure, a null path
    // included, leaves the caller with a null model.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model_load_params params;
    if (const transcribe_status s = take_params(caller, params); s != TRANSCRIBE_OK) return s;
    // Before anything reaches ggml's CPU code, which an older CPU cannot run at all.
    if (const std::string missing = orvel::missing_cpu_features(); !missing.empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: this CPU lacks %s; the engine needs x86-64-v3 (AVX2, FMA, F16C, BMI2)", kEntry,
                missing.c_str());
        return TRANSCRIBE_ERR_BACKEND;
    }
    if (const transcribe_status s = check_path(path); s != TRANSCRIBE_OK) return s;

    // Holds the model until the release at the end; a failed role check returns early and frees it
    // here.
    ModelPtr model;
    transcribe_status status = TRANSCRIBE_OK;
    switch (probe(path)) {
        case FileKind::unreadable:
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: cannot read the beginning of %s", kEntry, path);
            return TRANSCRIBE_ERR_GGUF;
        case FileKind::legacy_vad: status = load_legacy(families.silero_vad, path, params, model); break;
        case FileKind::legacy_whisper: status = load_legacy(families.whisper, path, params, model); break;
        case FileKind::gguf: status = load_gguf(path, params, families, model); break;
    }
    if (status != TRANSCRIBE_OK) return status;
    // Runs for all three formats, and for metadata-only loads as well.
    if (const transcribe_status s = resolve_roles(model.get()); s != TRANSCRIBE_OK) return s;
    *out = model.release();
    return TRANSCRIBE_OK;
}

// Fills path, arch, variant and strings as it goes, so after a failure some of them may be set;
// use them only after OK. The path check is repeated here because open is public and can be called
// without load_file.
transcribe_status Loader::open(const char * file) {
    if (file == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    path = file;
    if (const transcribe_status s = check_path(file); s != TRANSCRIBE_OK) return s;
    std::string problem;
    // The engine's own structure check comes first, so ggml parses only files that passed it.
    if (!check_gguf_structure(file, problem)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s: malformed GGUF file: %s", kEntry, file, problem.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    // no_alloc is true and no ggml context is asked for, so this reads the metadata and tensor
    // descriptions but loads no tensor data.
    gguf_.reset(gguf_init_from_file(file, gguf_init_params{true, nullptr}));
    if (!gguf_) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s: ggml could not read the GGUF file", kEntry, file);
        return TRANSCRIBE_ERR_GGUF;
    }
    if (read_string_kv(gguf(), "general.architecture", arch) != KV_READ) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s: general.architecture missing or not a string", kEntry, file);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Only a wrong type fails here: an absent stt.variant leaves variant empty, whereas the
    // architecture above must be read.
    if (read_string_kv(gguf(), "stt.variant", variant) == KV_WRONG_TYPE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s: stt.variant is not a string", kEntry, file);
        return TRANSCRIBE_ERR_GGUF;
    }
    const int64_t n_kv = gguf_get_n_kv(gguf());
    for (int64_t i = 0; i < n_kv; ++i) {
        // The type is tested first because gguf_get_val_str may only be called on a string value.
        // Arrays of strings are skipped too, as their type is array.
        if (gguf_get_kv_type(gguf(), i) != GGUF_TYPE_STRING) continue;
        const char * value = gguf_get_val_str(gguf(), i);
        strings.emplace(gguf_get_key(gguf(), i), value != nullptr ? value : "");
    }
    return TRANSCRIBE_OK;
}

// Expects a Loader whose open succeeded and an ops with both phases set. The lambdas bind the
// loader and parameters, so two_phases need not know which format it is loading.
transcribe_status load_with_arch(const ArchOps & ops, Loader & loader, const transcribe_model_load_params & params,
                                 ModelPtr & out) {
    return two_phases([&](transcribe_model ** made) { return ops.load_header(loader, &params, made); },
                      [&](transcribe_model * model) { return ops.load_weights(loader, &params, model); }, params, out);
}

}  // namespace transcribe
