/*
 * Builds a synthetic MOSS model file whose prompt arrays, vocabulary and tensor shapes agree with
 * each other. The vocabulary comes first: the prompt helpers look up their ids in it, the metadata
 * stores those ids, and the same vocabulary object is then written to the file. Tensor sizes come
 * from the same MossSpec, with the decoder's hidden size doubling as the encoder's width. The path
 * overload of write_moss runs the whole sequence on a writer of its own, while the other leaves
 * the writer open to further changes.
 */
#include "support/moss_model.h"

#include "support/encoder_tensors.h"

namespace orvel::test {
// The prompt helpers look up "user", "assistant" and the control marks as whole tokens, so these
// entries must stay. A leading space makes a separate token: "hello" and " hello" have different
// ids. The default instruction finds "Transcribe", " with" and " speakers" here as whole words.
LmVocab moss_vocab(int32_t size) {
    LmVocabSpec spec;
    spec.words = {"user", "assistant", "Transcribe", " with", " speakers", "hello", " hello", " hi", " Hotwords",
                  " Kubernetes", " gRPC"};
    spec.controls = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_pad|>",
                     "<|audio_end|>"};
    // Whole marks and tags, so a scripted decoder can write a tagged transcript
    // without repeating a token.
    spec.plain = {"[0.00]", "[S1]", " [2.50]", "[S2]", " [4.00]"};
    spec.size = size;
    return lm_vocab(spec);
}

// Opens the user's turn and stops right after the audio start mark, so the audio tokens follow
// directly and moss_head closes them.
std::vector<int32_t> moss_prefix(const MossSpec & s) {
    return {s.vocab.id("<|im_start|>"), s.vocab.id("user"), s.vocab.id("\n"), s.vocab.id("<|audio_start|>")};
}

std::vector<int32_t> moss_head(const MossSpec & s) { return {s.vocab.id("<|audio_end|>")}; }

// Ends the user's turn and opens the assistant's, so the next token decoded is the first of the
// answer.
std::vector<int32_t> moss_tail(const MossSpec & s) {
    return {s.vocab.id("<|im_end|>"), s.vocab.id("\n"), s.vocab.id("<|im_start|>"), s.vocab.id("assistant"),
            s.vocab.id("\n")};
}

// Joins head, encoded instruction and tail: an instruction of n tokens gives 1 + n + 5 ids. The
// metadata also stores head and tail on their own, and building the suffix from the same helpers
// keeps the three arrays consistent.
std::vector<int32_t> moss_suffix(const MossSpec & s) {
    std::vector<int32_t> out = moss_head(s);
    const std::vector<int32_t> text = s.vocab.encode(s.instruction), tail = moss_tail(s);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

void add_moss_metadata(GgufWriter & w, const MossSpec & s) {
    const DecoderSection & d = s.decoder;
    std::vector<int32_t> digits;
    // The order matters: position i holds the id of digit i, so digits[7] is the token "7".
    for (char c = '0'; c <= '9'; ++c) digits.push_back(s.vocab.id(std::string(1, c)));
    // The adaptor's input_dim is hidden * merge because merge encoder frames are joined into one
    // input; add_moss_tensors must size adaptor.fc1 the same way. tokens_per_second is written as
    // given, not worked out from hop_length or merge, so a spec that changes those has to set it
    // too.
    w.str("general.architecture", "moss")
        .u32("stt.moss.encoder.n_layers", static_cast<uint32_t>(s.enc_layers))
        .u32("stt.moss.encoder.d_model", static_cast<uint32_t>(d.hidden))
        .u32("stt.moss.encoder.n_heads", static_cast<uint32_t>(s.enc_heads))
        .u32("stt.moss.encoder.ffn_dim", static_cast<uint32_t>(s.ffn_dim))
        .u32("stt.moss.encoder.num_mel_bins", static_cast<uint32_t>(s.num_mels))
        .u32("stt.moss.encoder.max_source_positions", static_cast<uint32_t>(s.max_positions))
        .str("stt.moss.encoder.activation", "gelu")
        .u32("stt.moss.adaptor.input_dim", static_cast<uint32_t>(d.hidden * s.merge))
        .u32("stt.moss.audio_merge_size", static_cast<uint32_t>(s.merge))
        .u32("stt.moss.decoder.n_layers", static_cast<uint32_t>(d.layers))
        .u32("stt.moss.decoder.hidden_size", static_cast<uint32_t>(d.hidden))
        .u32("stt.moss.decoder.intermediate_size", static_cast<uint32_t>(d.intermediate))
        .u32("stt.moss.decoder.n_heads", static_cast<uint32_t>(d.heads))
        .u32("stt.moss.decoder.n_kv_heads", static_cast<uint32_t>(d.kv_heads))
        .u32("stt.moss.decoder.head_dim", static_cast<uint32_t>(d.head_dim))
        .str("stt.moss.decoder.hidden_act", "silu")
        .f32("stt.moss.decoder.rms_norm_eps", 1e-6f)
        .f32("stt.moss.decoder.rope_theta", 1000000.0f)
        .u32("stt.moss.decoder.max_position_embeddings", static_cast<uint32_t>(s.dec_positions))
        .boolean("stt.moss.decoder.tie_word_embeddings", true)
        .u32("stt.moss.decoder.vocab_size", static_cast<uint32_t>(s.vocab.size()))
        .u32("stt.moss.audio_token_id", static_cast<uint32_t>(s.vocab.id("<|audio_pad|>")))
        .f32("stt.moss.audio_tokens_per_second", s.tokens_per_second)
        .u32("stt.moss.time_marker_every_seconds", static_cast<uint32_t>(s.marker_every))
        .boolean("stt.moss.enable_time_marker", true)
        .i32s("stt.moss.prompt_prefix_tokens", moss_prefix(s))
        .i32s("stt.moss.prompt_suffix_tokens", moss_suffix(s))
        .i32s("stt.moss.digit_tokens", digits)
        .str("stt.moss.prompt_instruction", s.instruction)
        .i32s("stt.moss.prompt_instruction_head_tokens", moss_head(s))
        .i32s("stt.moss.prompt_instruction_tail_tokens", moss_tail(s));
    // At 16 kHz the 400-sample window lasts 25 ms and the default hop of 160 lasts 10 ms. f_max is
    // half the sample rate, the highest frequency the signal can hold.
    w.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", static_cast<uint32_t>(s.num_mels))
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", static_cast<uint32_t>(s.hop_length))
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "global")
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.0f)
        .f32("stt.frontend.f_min", 0.0f)
        .f32("stt.frontend.f_max", 8000.0f);
    if (s.n_samples > 0) w.u32("stt.frontend.n_samples", static_cast<uint32_t>(s.n_samples));
    // Written from the object that supplied the ids above, so these point at the right tokens in
    // the file.
    s.vocab.write(w);
}

int64_t add_moss_tensors(GgufWriter & w, const MossSpec & s) {
    // d and h are the same number: the adaptor's output must match the decoder, and the encoder
    // shares that width.
    const int64_t d = s.decoder.hidden, f = s.ffn_dim, h = s.decoder.hidden;
    EncoderTensors t(w, s.omit, s.types, s.shapes, s.matrix_type, s.scale);
    // ggml lists the fastest-varying dimension first, so this is a kernel of 3 over num_mels
    // inputs with d outputs.
    t.add("enc.conv.0.weight", {3, s.num_mels, d}, GGML_TYPE_F32, 0.3f);
    t.bias("enc.conv.0.bias", d);
    t.add("enc.conv.1.weight", {3, d, d}, GGML_TYPE_F32, 0.3f);
    t.bias("enc.conv.1.bias", d);
    t.add("enc.pos_emb.weight", {d, s.max_positions}, GGML_TYPE_F32, 0.2f);
    t.norm("enc.final_norm", d);
    t.prenorm_blocks(s.enc_layers, d, f, false);
    t.matrix("adaptor.fc1.weight", d * s.merge, h);
    t.bias("adaptor.fc1.bias", h);
    t.matrix("adaptor.fc2.weight", h, h);
    t.bias("adaptor.fc2.bias", h);
    t.norm("adaptor.norm_out", h);
    // The decoder section is sized by vocab.size(), the number the vocab_size key carries, and its
    // result is added to the count of the encoder and adaptor tensors.
    return t.count() + write_decoder(w, s.decoder, s.vocab.size());
}

int64_t write_moss(GgufWriter & w, const MossSpec & spec) {
    add_moss_metadata(w, spec);
    return add_moss_tensors(w, spec);
}

std::filesystem::path write_moss(const MossSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_moss(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
