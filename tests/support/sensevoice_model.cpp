/*
 * Fills a GgufWriter with a whole SenseVoice model: metadata keys first, then tensors. Both are
 * sized from the same spec fields, so stored shapes agree with stored hyper-parameters. The
 * helpers stack up: block lays out one encoder layer through norm and add, which skip names in the
 * spec's omit set. The path overload runs the same steps on a writer of its own and saves the
 * result.
 */
#include "support/sensevoice_model.h"

namespace orvel::test {

std::vector<int32_t> sensevoice_piece_types(const std::vector<std::string> & pieces) {
    std::vector<int32_t> types;
    for (const std::string & p : pieces) {
        // The length test must come first: p.size() - 2 would wrap for a one-byte piece, and "<|>"
        // would match both ends through its shared bar.
        const bool tag = p.size() >= 4 && p.compare(0, 2, "<|") == 0 && p.compare(p.size() - 2, 2, "|>") == 0;
        types.push_back(tag ? 3 : 1);
    }
    return types;
}

void write_sensevoice(GgufWriter & w, const SenseVoiceSpec & s) {
    const int64_t D = s.d_model, F = s.d_ff, K = s.kernel_size, In = int64_t{s.num_mels} * s.lfr_m;
    const int64_t V = static_cast<int64_t>(s.pieces.size());
    const char * query_keys[] = {"lang_auto", "lang_zh",       "lang_en", "lang_yue", "lang_ja",
                                 "lang_ko",   "lang_nospeech", "withitn", "woitn"};
    w.str("general.architecture", "sensevoice")
        .u32("stt.sensevoice.encoder.n_blocks", s.n_blocks)
        .u32("stt.sensevoice.encoder.tp_blocks", s.tp_blocks)
        .u32("stt.sensevoice.encoder.d_model", s.d_model)
        .u32("stt.sensevoice.encoder.d_input", static_cast<uint32_t>(In))
        .u32("stt.sensevoice.encoder.n_heads", s.n_heads)
        .u32("stt.sensevoice.encoder.d_ff", s.d_ff)
        .u32("stt.sensevoice.encoder.kernel_size", s.kernel_size)
        .u32("stt.sensevoice.encoder.sanm_shift", 0)
        .str("stt.sensevoice.encoder.attention_type", "sanm")
        .boolean("stt.sensevoice.encoder.normalize_before", true);
    // queries is read by position with no bounds check, so a spec needs at least nine entries in
    // the order of query_keys. The embedding below has 16 rows, ids 0 to 15.
    for (size_t i = 0; i < std::size(query_keys); ++i)
        w.u32(std::string("stt.sensevoice.special.") + query_keys[i], s.queries[i]);
    w.str("stt.frontend.type", "kaldi_fbank_lfr")
        .u32("stt.frontend.num_mels", s.num_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", s.win_length)
        .u32("stt.frontend.hop_length", s.hop_length)
        .str("stt.frontend.window", "hamming")
        .str("stt.frontend.normalize", "per_feature")
        .str("stt.frontend.fbank_style", "kaldi_htk")
        .f32("stt.frontend.dither", 0.0f)
        .boolean("stt.frontend.upscale_samples", true)
        .boolean("stt.frontend.snip_edges", true)
        .u32("stt.frontend.lfr_m", s.lfr_m)
        .u32("stt.frontend.lfr_n", s.lfr_n);
    w.str("tokenizer.ggml.model", "unigram")
        .strs("tokenizer.ggml.tokens", s.pieces)
        .i32s("tokenizer.ggml.token_type", sensevoice_piece_types(s.pieces));

    // A types entry acts only on tensors written through here; norm gains, the CMVN pair and a
    // given ctc_bias are stored straight from float values.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale = 0.3f) {
        if (s.omit.contains(name)) return;
        const auto type = s.types.find(name);
        w.tensor(name, ne, type != s.types.end() ? type->second : GGML_TYPE_F32, scale);
    };
    // Layer-norm gains near 1.
    auto norm = [&](const std::string & name, int64_t n) {
        if (!s.omit.contains(name + ".weight")) {
            std::vector<float> gain(static_cast<size_t>(n));
            // As 5 and 9 share no factor, the gains run through nine distinct values in 0.8 to 1.2
            // before repeating: 0.8, 1.05, 0.85 and so on.
            for (size_t i = 0; i < gain.size(); ++i) gain[i] = 0.8f + 0.4f * static_cast<float>((i * 5) % 9) / 8.0f;
            w.tensor(name + ".weight", {n}, gain);
        }
        add(name + ".bias", {n}, 0.1f);
    };
    // Only the first norm and the qkv input are `in` wide; the block's output is D wide. By
    // default the first block takes 24 values, so its qkv weight is {24, 48}.
    auto block = [&](const std::string & p, int64_t in) {
        norm(p + ".norm_attn", in);
        add(p + ".attn.qkv.weight", {in, 3 * D});
        add(p + ".attn.qkv.bias", {3 * D}, 0.1f);
        add(p + ".attn.out.weight", {D, D});
        add(p + ".attn.out.bias", {D}, 0.1f);
        add(p + ".attn.fsmn.weight", {K, 1, D});
        norm(p + ".norm_ffn", D);
        add(p + ".ffn.fc1.weight", {D, F});
        add(p + ".ffn.fc1.bias", {F}, 0.1f);
        add(p + ".ffn.fc2.weight", {F, D});
        add(p + ".ffn.fc2.bias", {D}, 0.1f);
    };

    // Kaldi log energies of speech-level audio lie around 10 to 20.
    if (!s.omit.contains("frontend.cmvn.shift")) w.tensor("frontend.cmvn.shift", {In}, std::vector<float>(In, -14.0f));
    if (!s.omit.contains("frontend.cmvn.scale")) w.tensor("frontend.cmvn.scale", {In}, std::vector<float>(In, 0.25f));
    add("enc.embed.weight", {In, 16}, 0.5f);
    block("enc.encoders0.0", In);
    // enc.encoders0.0 counts as one of the n_blocks, so 3 blocks give encoders.0 and encoders.1
    // here. Comparing i + 1 avoids the unsigned wrap of n_blocks - 1 at zero.
    for (uint32_t i = 0; i + 1 < s.n_blocks; ++i) block("enc.encoders." + std::to_string(i), D);
    norm("enc.after_norm", D);
    for (uint32_t j = 0; j < s.tp_blocks; ++j) block("enc.tp_encoders." + std::to_string(j), D);
    norm("enc.tp_norm", D);
    add("ctc.head.weight", {D, V}, s.ctc_weight_scale);
    // Given biases must number one per piece to fill shape {V}.
    if (!s.ctc_bias.empty()) {
        w.tensor("ctc.head.bias", {V}, s.ctc_bias);
    } else {
        add("ctc.head.bias", {V}, 0.1f);
    }
}

std::filesystem::path write_sensevoice(const SenseVoiceSpec & spec, const std::filesystem::path & path) {
    GgufWriter w;
    write_sensevoice(w, spec);
    return w.write(path);
}

}  // namespace orvel::test
