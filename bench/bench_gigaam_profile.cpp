// Where the GigaAM encoder's time goes: the synthetic `v4` (Q8_0, emitting
// at a speech-like rate) encoded
// node by node through the scheduler's evaluation callback, each node timed
// and summed by operation (and by weight type for products), with the GFLOP/s
// of the products. Splitting the graph adds a thread start per node, so the
// sum exceeds one whole computation (printed beside it). Then the host
// decoder's time on the encoder's output.
//
//     bench_gigaam_profile [threads] [seconds]     (default 8 and 10)
#include "arch/gigaam/decoder.h"
#include "arch/gigaam/run.h"
#include "product_flops.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"
#include "synthetic_audio.h"

#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
    double seconds = 0.0, flops = 0.0;
    int count = 0;
};

struct Profile {
    Clock::time_point last;
    std::map<std::string, Row> rows;
};

using orvel::bench::int8_product;

bool tiled_attention(const ggml_tensor * t) {
    return t->op == GGML_OP_CUSTOM && std::strcmp(t->name, "tiled_attention") == 0;
}

// Our kernels' nodes by the names their builders give them.
std::string key_of(const ggml_tensor * t) {
    if (int8_product(t)) return "int8 product";
    if (t->op == GGML_OP_CUSTOM && t->type == GGML_TYPE_I8) return "int8 quantise";
    std::string key = ggml_op_desc(t);
    if ((t->op == GGML_OP_CUSTOM || t->op == GGML_OP_MAP_CUSTOM2) && t->name[0] != '\0') key = t->name;
    if (t->op == GGML_OP_MUL_MAT) key += std::string(" ") + ggml_type_name(t->src[0]->type);
    return key;
}

// Multiply-adds of a product node: its depth (the length of the rows its
// quantisation node read) times its outputs; of an attention node,
// the scores' and the values' products of every query with every key.
double product_flops(const ggml_tensor * t) {
    if (t->op == GGML_OP_FLASH_ATTN_EXT || tiled_attention(t)) {
        const ggml_tensor * q = t->src[0];  // queries first; keys (as given, or packed) count by the values
        const double keys = static_cast<double>(t->src[2]->ne[t->op == GGML_OP_FLASH_ATTN_EXT ? 1 : 2]);
        return 2.0 * static_cast<double>(ggml_nelements(q) / q->ne[0]) * keys * static_cast<double>(q->ne[0] + t->ne[0]);
    }
    return orvel::bench::product_flops(t);
}

bool observe(ggml_tensor * t, bool ask, void * user) {
    auto & p = *static_cast<Profile *>(user);
    if (ask) return true;
    const auto now = Clock::now();
    Row & r = p.rows[key_of(t)];
    r.seconds += std::chrono::duration<double>(now - p.last).count();
    r.count += 1;
    r.flops += product_flops(t);
    p.last = now;
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    transcribe_log_set([](transcribe_log_level, const char *, void *) {}, nullptr);
    const orvel::test::TempDir dir;
    const auto path = dir / "v4.gguf";
    orvel::test::gigaam::write(orvel::test::gigaam::v4_speechlike(), path);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return 1;
    const auto & m = dynamic_cast<const transcribe::gigaam::GigaamModel &>(*model);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
    auto & s = dynamic_cast<transcribe::gigaam::GigaamSession &>(*session);

    const std::vector<float> pcm = orvel::bench::synthetic_audio(seconds);
    int n_mel = 0;
    if (m.mel.compute(pcm.data(), pcm.size(), s.features, n_mel, threads) != TRANSCRIBE_OK) return 1;
    std::vector<float> out;
    int n_enc = 0, d = 0;
    const auto encode = [&] {
        const auto t0 = Clock::now();
        transcribe::gigaam::encode_mel_slice(s, m, s.features.data(), n_mel, 0, false, out, n_enc, d);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    encode();  // warm-up; creates the scheduler
    double whole = 1e30;
    for (int rep = 0; rep < 3; ++rep) whole = std::min(whole, encode());

    Profile p;
    ggml_backend_sched_set_eval_callback(s.sched, observe, &p);
    p.last = Clock::now();
    encode();
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);

    double total = 0.0;
    std::vector<std::pair<std::string, Row>> sorted(p.rows.begin(), p.rows.end());
    for (const auto & [k, r] : sorted) total += r.seconds;
    std::sort(sorted.begin(), sorted.end(), [](const auto & a, const auto & b) { return a.second.seconds > b.second.seconds; });
    std::printf("GigaAM v4 encoder, %.0f s of audio (%d encoder frames), %d threads: whole %.1f ms, node by node %.1f ms\n",
                seconds, n_enc, threads, 1e3 * whole, 1e3 * total);
    std::printf("%-22s %6s %10s %7s %9s\n", "operation", "nodes", "ms", "share", "GFLOP/s");
    for (const auto & [k, r] : sorted) {
        if (r.flops > 0)
            std::printf("%-22s %6d %10.2f %6.1f%% %9.1f\n", k.c_str(), r.count, 1e3 * r.seconds,
                        100.0 * r.seconds / total, r.flops / r.seconds / 1e9);
        else
            std::printf("%-22s %6d %10.2f %6.1f%%\n", k.c_str(), r.count, 1e3 * r.seconds, 100.0 * r.seconds / total);
    }

    // The host decoder on the same encoder output, best of three.
    std::vector<int> ids, frames;
    double decode = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        transcribe::gigaam::decode_rnnt_greedy(m.host, m.hparams, out.data(), n_enc, m.hparams.max_symbols, ids, frames);
        decode = std::min(decode, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("host RNN-T decoder: %.1f ms for %zu tokens over %d frames\n", 1e3 * decode, ids.size(), n_enc);
    transcribe_session_free(session);
    transcribe_model_free(model);
    return 0;
}
