/*
 * Reads a legacy whisper.cpp model file front to back through one cursor, and separately copies
 * tensor payloads from such a file into allocated tensors. Parsing runs its steps in file order
 * over one shared model and stops at the first failure; the filter and vocabulary steps rely on
 * hyper-parameters that the first step has checked. The directory step records where each payload
 * lies and how long it is, then jumps over the bytes. The copying pass opens the file again by
 * path and checks each slot against both the destination tensor and the file size before it reads.
 */
#include "base/whisper_bin.h"

#include "base/file_cursor.h"
#include "base/log.h"
#include "base/weights.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace transcribe::bin_loader {
namespace {

constexpr const char * kLog = "whisper-bin";
constexpr uint32_t kMagic = 0x67676D6C;
constexpr int32_t kFilterBins = 201;  // n_fft 400 gives 400 / 2 + 1 bins
// Allowance above n_vocab: a model with n_vocab 51864 may list up to 51928 tokens.
constexpr int32_t kMaxExtraTokens = 64;
// Lengths from the file are held to these caps before a string is sized from them.
constexpr uint32_t kMaxTokenBytes = 1024;
constexpr int32_t kMaxNameBytes = 256;

// Every malformed part of a file gives TRANSCRIBE_ERR_GGUF with one error line.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Gate for the later steps: n_mels of 80 or 128 bounds the filter table, and the narrow n_vocab
// range bounds the token count.
bool hparams_look_whisper(const WhisperBinHParams & h) {
    const bool layers = in_range(h.n_audio_layer, 1, 64) && in_range(h.n_text_layer, 1, 64);
    const bool mels = h.n_mels == 80 || h.n_mels == 128;
    const bool vocab = in_range(h.n_vocab, 51864, 51866);
    // The head count is tested before the remainder, so a zero never becomes a divisor. A state of
    // 1280 over 20 heads passes; over 24 heads it leaves 8 and fails.
    const bool audio = h.n_audio_head >= 1 && h.n_audio_state > 0 && h.n_audio_state % h.n_audio_head == 0;
    const bool text = h.n_text_head >= 1 && h.n_text_state > 0 && h.n_text_state % h.n_text_head == 0;
    const bool ctx = in_range(h.n_audio_ctx, 1, 4096) && in_range(h.n_text_ctx, 1, 4096);
    // Only the remainder by 1000 is bounded, so 2007 passes as 7 while 1031 fails as 31.
    const bool ftype = h.ftype >= 0 && h.ftype % 1000 <= 30;
    return layers && mels && vocab && audio && text && ctx && ftype;
}

// The ggml types the format stores.
bool known_type(int32_t type) {
    static constexpr int32_t kTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                                         GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K,
                                         GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_K, GGML_TYPE_BF16};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The element count of ne, or false when it does not fit in 64 bits.
bool element_count(const int64_t ne[4], uint64_t & count) {
    // A negative innermost size counts as 0, which makes the whole product 0 and tensor_nbytes
    // return 0.
    count = static_cast<uint64_t>(std::max<int64_t>(ne[0], 0));
    for (int d = 1; d < 4; ++d)
        if (ne[d] >= 2 && __builtin_mul_overflow(count, static_cast<uint64_t>(ne[d]), &count)) return false;
    return true;
}

transcribe_status read_hparams(Cursor & in, WhisperBinModel & out) {
    WhisperBinHParams & h = out.hparams;
    // The loop fills these by position, so the list must keep the file's order; a swap would give
    // no read error, only values in the wrong fields.
    int32_t * fields[] = {&h.n_vocab,       &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                          &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                          &h.n_text_layer,  &h.n_mels,      &h.ftype};
    for (int32_t * field : fields)
        if (!in.value(*field)) return log_error(kBad, "%s: short read on hparams", kLog);
    if (!hparams_look_whisper(h)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                "n_vocab=%d) — refusing to load as Whisper",
                kLog, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
        return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    }
    // Examples: 51864 is not multilingual and gives 99 languages, 51865 is and also gives 99, and
    // 51866 gives 100.
    out.multilingual = h.n_vocab > 51864;
    out.n_languages = h.n_vocab - 51765 - (out.multilingual ? 1 : 0);
    return TRANSCRIBE_OK;
}

transcribe_status read_filters(Cursor & in, WhisperBinModel & out) {
    if (!in.value(out.n_mel) || !in.value(out.n_fft)) return log_error(kBad, "%s: short read on mel filter dims", kLog);
    if (out.n_mel != out.hparams.n_mels)
        return log_error(kBad, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kLog, out.n_mel,
                         out.hparams.n_mels);
    if (out.n_mel < 1 || out.n_fft < 1)
        return log_error(kBad, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kLog, out.n_mel, out.n_fft);
    if (out.n_fft != kFilterBins)
        return log_error(
            kBad, "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
            kLog, out.n_fft);
    // n_mel is 80 or 128 here, so the table is small; it is read only when the file holds it.
    const size_t count = static_cast<size_t>(out.n_mel) * kFilterBins;
    // With 80 rows this is 16080 floats, or 64320 bytes, compared with the rest of the file before
    // the vector grows.
    if (count * sizeof(float) > in.remaining())
        return log_error(kBad, "%s: short read on mel filterbank (%zu floats)", kLog, count);
    out.filters.resize(count);
    if (!in.read(out.filters.data(), count * sizeof(float)))
        return log_error(kBad, "%s: short read on mel filterbank (%zu floats)", kLog, count);
    return TRANSCRIBE_OK;
}

transcribe_status read_vocab(Cursor & in, WhisperBinModel & out) {
    int32_t count = 0;
    if (!in.value(count)) return log_error(kBad, "%s: short read on vocab count", kLog);
    const int32_t n_vocab = out.hparams.n_vocab;
    // Zero and negative counts stop here, ahead of the unsigned casts below, and n_vocab is
    // already range-checked, so the addition cannot overflow.
    if (count < 1 || count > n_vocab + kMaxExtraTokens)
        return log_error(kBad, "%s: implausible vocab count %d (hparams n_vocab=%d)", kLog, count, n_vocab);
    // Each token takes at least its four length bytes.
    out.vocab.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), in.remaining() / 4)));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!in.value(length)) return log_error(kBad, "%s: short read on vocab token %d length", kLog, i);
        if (length > kMaxTokenBytes)
            return log_error(kBad, "%s: vocab token %d claims absurd length %u", kLog, i, length);
        // A length past the end of the file yields an empty string, which the size comparison
        // below then refuses, so nothing is allocated for bytes the file does not hold.
        std::string token(length > in.remaining() ? 0 : length, '\0');
        if (token.size() != length || !in.read(token.data(), length))
            return log_error(kBad, "%s: short read on vocab token %d body", kLog, i);
        // Tokens are appended without gaps, so a token's index in the vector is its place in the
        // file.
        out.vocab.push_back(std::move(token));
    }
    return TRANSCRIBE_OK;
}

// One directory entry after its n_dims; its payload is skipped.
transcribe_status read_tensor(Cursor & in, int32_t n_dims, size_t index, BinTensorEntry & entry) {
    // Both fields follow n_dims in the file and are read before any of the three is judged, so a
    // cut-off header is reported as truncated and not as out of range.
    int32_t name_len = 0, type = 0;
    if (!in.value(name_len) || !in.value(type))
        return log_error(kBad, "%s: truncated tensor header (after %zu tensors)", kLog, index);
    if (!in_range(n_dims, 1, 4)) return log_error(kBad, "%s: tensor n_dims=%d out of range", kLog, n_dims);
    if (!in_range(name_len, 1, kMaxNameBytes))
        return log_error(kBad, "%s: tensor name_len=%d out of range", kLog, name_len);
    // The type must be settled before the sizes are used: the byte count and the error text below
    // both treat it as a ggml_type.
    if (!known_type(type)) return log_error(kBad, "%s: unknown ttype %d", kLog, type);
    entry.type = type;
    entry.n_dims = n_dims;
    // Only n_dims sizes are stored; the others keep the entry's initial 1, so a two-dimensional
    // 384 by 51864 tensor becomes {384, 51864, 1, 1}.
    for (int32_t d = 0; d < n_dims; ++d) {
        int32_t size = 0;
        if (!in.value(size)) return log_error(kBad, "%s: truncated tensor dims", kLog);
        if (size < 1) return log_error(kBad, "%s: tensor dim ne[%d]=%d non-positive", kLog, d, size);
        entry.ne[d] = size;
    }
    entry.name.resize(static_cast<size_t>(name_len));
    if (!in.read(entry.name.data(), entry.name.size())) return log_error(kBad, "%s: truncated tensor name", kLog);

    // Taken after the name and before the skip, so it marks the first payload byte.
    entry.offset = in.position();
    uint64_t elements = 0;
    // A size beyond 64 bits cannot lie in the file either.
    entry.nbytes = element_count(entry.ne, elements) ? tensor_nbytes(type, entry.ne) : UINT64_MAX;
    // Every size is at least 1 here, so 0 means a partial block or a byte count past 64 bits. For
    // example, 33 elements of Q4_0 do not fill whole blocks of 32.
    if (entry.nbytes == 0) {
        const int64_t * ne = entry.ne;
        return log_error(
            kBad, "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
            kLog, entry.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)), (long long)ne[0], (long long)ne[1],
            (long long)ne[2], (long long)ne[3]);
    }
    // The skip both proves that the payload lies inside the file and leaves the cursor on the next
    // entry's n_dims.
    if (!in.skip(entry.nbytes))
        return log_error(
            kBad, "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kLog,
            entry.name.c_str(), (unsigned long long)entry.offset, (unsigned long long)entry.nbytes);
    return TRANSCRIBE_OK;
}

transcribe_status read_directory(Cursor & in, WhisperBinModel & out) {
    for (;;) {
        // The format has no tensor count, so the list ends only when an entry finishes exactly at
        // the end of the file. One to three stray bytes cannot fill n_dims and are reported as a
        // truncated header.
        if (in.remaining() == 0) break;
        int32_t n_dims = 0;
        if (!in.value(n_dims))
            return log_error(kBad, "%s: truncated tensor header (after %zu tensors)", kLog, out.tensors.size());
        BinTensorEntry entry;
        if (const transcribe_status s = read_tensor(in, n_dims, out.tensors.size(), entry); s != TRANSCRIBE_OK)
            return s;
        // Reached only after the payload was skipped successfully, so each listed tensor lay
        // wholly inside the file at parse time.
        out.tensors.push_back(std::move(entry));
    }
    if (out.tensors.empty()) return log_error(kBad, "%s: file declares no tensors", kLog);
    return TRANSCRIBE_OK;
}

}  // namespace

uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]) {
    // The range test comes before the ggml queries, which look the type up in a table.
    if (type < 0 || type >= GGML_TYPE_COUNT) return 0;
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    uint64_t count = 0;
    // A block size of 0 is caught before it can be used as a divisor.
    if (block <= 0 || !element_count(ne, count) || count % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    // Example: 64 elements of Q4_0 are 2 blocks of 18 bytes, giving 36.
    if (__builtin_mul_overflow(count / static_cast<uint64_t>(block), static_cast<uint64_t>(ggml_type_size(t)), &bytes))
        return 0;
    return bytes;
}

transcribe_status parse_whisper_bin(const char * path, WhisperBinModel & out) {
    // The reset precedes every test, so a NULL path leaves an empty model. A later failure leaves
    // whatever had been read by then, so out is meaningful only on success.
    out = WhisperBinModel();
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    std::error_code ec;
    // A missing file is told apart here because a failed open below gives the general file error.
    // The error_code form reports failure without throwing.
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found)
        return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    out.path = path;
    uint64_t size = 0;
    const File file = open_regular_file(path, size);
    if (!file) return log_error(kBad, "%s: failed to open %s", kLog, path);
    Cursor in(file.get(), size);

    uint32_t magic = 0;
    if (!in.value(magic)) return log_error(kBad, "%s: short read on magic", kLog);
    if (magic != kMagic)
        return log_error(kBad, "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kLog, magic,
                         kMagic);
    // The order is the file's own, and read_hparams must come first because the next two steps
    // compare against its n_mels and n_vocab.
    for (auto step : {read_hparams, read_filters, read_vocab, read_directory})
        if (const transcribe_status s = step(in, out); s != TRANSCRIBE_OK) return s;
    return TRANSCRIBE_OK;
}

transcribe_status stream_tensor_data_from_bin(const char * path, const std::vector<BinStreamSlot> & slots,
                                              const char * log_name) {
    // Filled by this opening of the file, so slots are held to its present size and not to the
    // size seen when it was parsed.
    uint64_t size = 0;
    const File file = path != nullptr ? open_regular_file(path, size) : nullptr;
    if (!file) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name, path ? path : "(null)");
        return TRANSCRIBE_ERR_GGUF;
    }
    // Shared by all slots, so the buffer is not allocated again for each tensor.
    std::vector<uint8_t> staging;
    for (const BinStreamSlot & slot : slots) {
        ggml_tensor * t = slot.dst;
        if (t == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: stream slot has null dst tensor", log_name);
            return TRANSCRIBE_ERR_GGUF;
        }
        // read_tensor_payload takes its length from the tensor and not from the slot, so a
        // mismatch would read too little or run into the next entry.
        if (ggml_nbytes(t) != slot.nbytes) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                    log_name, t->name, (unsigned long long)slot.nbytes, ggml_nbytes(t));
            return TRANSCRIBE_ERR_GGUF;
        }
        if (t->buffer == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has no buffer to read into", log_name, t->name);
            return TRANSCRIBE_ERR_GGUF;
        }
        // The offset is compared first, which also keeps the subtraction below from wrapping
        // around.
        if (slot.offset > size || fseeko(file.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, t->name);
            return TRANSCRIBE_ERR_GGUF;
        }
        // Example: in a file of 1000 bytes, offset 900 leaves 100, so a slot of 200 bytes fails
        // before any read. Tensors filled by earlier slots keep their data after a failure.
        if (slot.nbytes > size - slot.offset || !load_common::read_tensor_payload(file.get(), t, staging)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\"", log_name, t->name);
            return TRANSCRIBE_ERR_GGUF;
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::bin_loader
