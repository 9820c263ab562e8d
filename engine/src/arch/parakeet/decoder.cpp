/*
 * Turns encoder frames into tokens by greedy search on the host, for CTC, TDT and RNN-T heads,
 * from float copies of the weights made by build_host_decoder_weights. The transducer entry points
 * share decode_transducer, which drives the prediction network and joint in Search and keeps two
 * LSTM states, so that only an emitted token advances the network. The streaming form takes state
 * and last token from the caller and hands them back on success. CTC is a single projection, then
 * the best class per frame with repeats merged and blanks dropped. Tokens are appended to the
 * caller's vector and stay there on failure.
 */
#include "arch/parakeet/decoder.h"

#include "base/blas.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/host_rnn.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace transcribe::parakeet {
namespace {

constexpr const char * kName = "parakeet decoder";

// Widens before multiplying, so that products such as vocabulary times hidden size are formed in
// size_t and not in int.
size_t sz(int64_t v) { return static_cast<size_t>(v); }

// The first maximum wins: a later equal value does not replace it.
int argmax(const float * values, int n) {
    int best = 0;
    // With scores 0.2, 0.9, 0.9 the result is 1. An n of 0 gives 0 without reading anything.
    for (int i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

// Converts the tensor to floats, then checks the element count, since the decode loops index these
// vectors without bounds checks. A layer of 0 or more selects the message that names the LSTM
// layer.
bool read_sized(const ggml_tensor * t, std::vector<float> & out, size_t expected, const char * what, int layer = -1) {
    if (!read_tensor_to_f32(t, out, kName)) return false;
    if (out.size() == expected) return true;
    if (layer >= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d %s wrong size", layer, what);
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet decoder: %s size %zu != %zu", what, out.size(), expected);
    }
    return false;
}

transcribe_status build_ctc(const ParakeetHParams & hp, const ParakeetWeights & w, HostDecoderWeights & out) {
    out.ctc_classes = hp.ctc_classes;
    // The blank is the last class: 1025 classes put it at 1024.
    out.ctc_blank = hp.ctc_classes - 1;
    out.ctc_width = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, out.ctc_w, kName) || !read_tensor_to_f32(w.ctc_b, out.ctc_b, kName))
        return TRANSCRIBE_ERR_GGUF;
    const size_t expected = sz(hp.ctc_classes) * sz(hp.d_model);
    if (out.ctc_w.size() != expected)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                         out.ctc_w.size(), expected);
    if (out.ctc_b.size() != sz(hp.ctc_classes))
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                         out.ctc_b.size(), hp.ctc_classes);
    // CTC has no durations or symbol limit; the general blank field is still set, to the same
    // index as ctc_blank.
    out.durations.clear();
    out.max_symbols = 0;
    out.blank = out.ctc_blank;
    return TRANSCRIBE_OK;
}

transcribe_status build_transducer(const ParakeetHParams & hp, const ParakeetWeights & w, HostDecoderWeights & out) {
    HostPredictor & p = out.predictor;
    p.hidden = hp.pred_hidden;
    p.vocab = hp.pred_vocab;
    const size_t h = sz(p.hidden);
    if (!read_tensor_to_f32(w.pred_embed, p.embed, kName)) return TRANSCRIBE_ERR_GGUF;
    // One row of `hidden` values per vocabulary entry; predict copies a row by token number, so a
    // short table would be read past its end.
    if (p.embed.size() != sz(p.vocab) * h)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                         p.embed.size(), sz(p.vocab) * h);
    for (size_t l = 0; l < w.pred_layers.size(); ++l) {
        HostLstmLayer & layer = p.layers.emplace_back();
        const int index = static_cast<int>(l);
        // Four gates, each hidden by hidden: the embedding is as wide as the hidden state, so the
        // first layer's input has the same size as the others'. A hidden size of 640 needs 1638400
        // values in wx and in wh, and 2560 biases.
        if (!read_sized(w.pred_layers[l].wx, layer.wx, 4 * h * h, "Wx/Wh", index) ||
            !read_sized(w.pred_layers[l].wh, layer.wh, 4 * h * h, "Wx/Wh", index) ||
            !read_sized(w.pred_layers[l].bias, layer.bias, 4 * h, "bias", index))
            return TRANSCRIBE_ERR_GGUF;
    }

    HostJoint & j = out.joint;
    j.enc_width = hp.d_model;
    j.pred_width = hp.pred_hidden;
    j.hidden = hp.joint_hidden;
    // Vocabulary scores come first, then the extra ones. For TDT the decode loop reads its
    // duration scores from index pred_vocab on, so the extras must cover the duration table.
    j.outputs = hp.pred_vocab + hp.joint_extra_outputs;
    j.activation = hp.joint_activation;
    const size_t jh = sz(j.hidden);
    if (!read_sized(w.joint_enc_w, j.enc_w, jh * sz(j.enc_width), "joint.enc.weight") ||
        !read_sized(w.joint_enc_b, j.enc_b, jh, "joint.enc.bias") ||
        !read_sized(w.joint_pred_w, j.pred_w, jh * h, "joint.pred.weight") ||
        !read_sized(w.joint_pred_b, j.pred_b, jh, "joint.pred.bias") ||
        !read_sized(w.joint_out_b, j.out_b, sz(j.outputs), "joint.out.bias"))
        return TRANSCRIBE_ERR_GGUF;
    // Checked by hand because the shape is read before read_tensor_to_f32 sees the tensor.
    if (w.joint_out_w == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "parakeet decoder: joint out_w missing");
    // Both dimensions are compared, not just the element count, because a transposed matrix has
    // the same count and would give wrong scores.
    if (w.joint_out_w->ne[0] != j.hidden || w.joint_out_w->ne[1] != j.outputs)
        return log_error(TRANSCRIBE_ERR_GGUF, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                         static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.hidden,
                         j.outputs);
    if (!read_tensor_to_f32(w.joint_out_w, j.out_w, kName)) return TRANSCRIBE_ERR_GGUF;

    out.durations = hp.tdt_durations;
    out.max_symbols = hp.max_symbols;
    out.global_budget = hp.global_symbol_budget;
    // Blank is the last vocabulary entry and not the last joint output, which may be a duration
    // score.
    out.blank = hp.pred_vocab - 1;
    return TRANSCRIBE_OK;
}

enum class Kind { tdt, rnnt, rnnt_stream };

// Formats for log_error: mismatch takes two ints and cap one long long, and a new text has to keep
// to that.
struct Texts {
    const char * mismatch;
    const char * cap;
};

Texts texts_of(Kind kind) {
    switch (kind) {
        case Kind::tdt:
            return {"parakeet decoder: enc d_model mismatch (got %d, expected %d)",
                    "parakeet decoder: hit iteration cap (%lld) — pathological logits or loop bug"};
        case Kind::rnnt:
            return {"parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)",
                    "parakeet decoder (rnnt): hit iteration cap (%lld) — pathological logits or loop bug"};
        // Leaves the switch for the return below, so the function has a result on every path.
        case Kind::rnnt_stream: break;
    }
    return {"parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)",
            "parakeet decoder (rnnt-stream): hit iteration cap (%lld)"};
}

double ms_since(int64_t start_us) { return static_cast<double>(ggml_time_us() - start_us) / 1000.0; }

// The prediction network and the joint over one utterance's encoder frames,
// with the time each part took.
class Search {
public:
    // Projects all T frames at once, so that each joint step only has to look up a row. The sizes
    // h_, j_ and n_ are declared before the buffers because members are initialised in declaration
    // order. The weights are held by reference and must outlive the object.
    Search(const HostDecoderWeights & w, const float * enc, int T)
        : w_(w), h_(w.predictor.hidden), j_(w.joint.hidden), n_(w.joint.outputs), x_(sz(h_)), gates_(4 * sz(h_)),
          q_(sz(j_)), a_(sz(j_)), logits_(sz(n_)) {
        const int64_t t0 = ggml_time_us();
        e_.resize(sz(T) * sz(j_));
        blas::sgemm_abt(T, j_, w.joint.enc_width, enc, w.joint.enc_w.data(), e_.data());
        for (int t = 0; t < T; ++t) {
            float * row = e_.data() + sz(t) * sz(j_);
            for (int i = 0; i < j_; ++i) row[i] += w.joint.enc_b[sz(i)];
        }
        proj_ms = ms_since(t0);
    }

    // `to` becomes the network's state after reading `token` (zeros for a
    // negative one) from `from`; the joint's predictor term follows it.
    void predict(int32_t token, const LstmState & from, LstmState & to) {
        const int64_t t0 = ggml_time_us();
        const HostPredictor & p = w_.predictor;
        // Tokens at or beyond the vocabulary size read zeros as well, like the -1 that starts an
        // utterance.
        if (token >= 0 && token < p.vocab) {
            const float * row = p.embed.data() + sz(token) * sz(h_);
            std::copy(row, row + h_, x_.begin());
        } else {
            std::fill(x_.begin(), x_.end(), 0.0f);
        }
        const float * input = x_.data();
        for (size_t l = 0; l < p.layers.size(); ++l) {
            const HostLstmLayer & layer = p.layers[l];
            // `from` is only read: the caller keeps it as the state to go on from until the next
            // token is accepted.
            lstm_step(input, from.h[l].data(), from.c[l].data(), layer.wx.data(), layer.wh.data(), layer.bias.data(),
                      h_, to.h[l].data(), to.c[l].data(), gates_.data());
            // Each further layer reads the new hidden state of the one below, and the last one's
            // feeds the joint.
            input = to.h[l].data();
        }
        // The bias goes in first because sgemv_acc adds the product to what q_ already holds.
        std::copy(w_.joint.pred_b.begin(), w_.joint.pred_b.end(), q_.begin());
        blas::sgemv_acc(j_, h_, w_.joint.pred_w.data(), input, q_.data());
        pred_ms += ms_since(t0);
    }

    // The joint's outputs for frame t against the last prediction.
    const float * joint(int t) {
        const int64_t t0 = ggml_time_us();
        const float * e = e_.data() + sz(t) * sz(j_);
        const std::string & act = w_.joint.activation;
        for (int i = 0; i < j_; ++i) {
            // q_ is what the latest predict left, so predict has to run before the first joint
            // call; later calls may reuse it for other frames.
            const float z = e[i] + q_[sz(i)];
            if (act == "relu") {
                a_[sz(i)] = z > 0.0f ? z : 0.0f;
            } else if (act == "sigmoid") {
                a_[sz(i)] = 1.0f / (1.0f + std::exp(-z));
            } else {
                // Any activation name other than relu and sigmoid ends up here.
                a_[sz(i)] = std::tanh(z);
            }
        }
        std::copy(w_.joint.out_b.begin(), w_.joint.out_b.end(), logits_.begin());
        blas::sgemv_acc(n_, j_, w_.joint.out_w.data(), a_.data(), logits_.data());
        // Dumps compare log-probabilities; a shift decides nothing.
        if (debug::enabled()) log_softmax(logits_.data(), n_);
        joint_ms += ms_since(t0);
        return logits_.data();
    }

    // 1 - H / ln V over the first V logits, in the precision the reference keeps.
    float confidence(const float * logits) {
        // Equal scores have the entropy ln V and give 0; one dominant score has an entropy near 0
        // and gives almost 1. With V = 4 and equal logits each p is 0.25, H is ln 4 and the result
        // is 0, up to rounding.
        const int64_t t0 = ggml_time_us();
        const int v = w_.predictor.vocab;
        const double log_v = std::log(static_cast<double>(v));
        float result = 1.0f;
        // A vocabulary of one has ln 1 = 0, which would be the divisor below; the result stays 1.
        if (log_v > 0.0) {
            // With the maximum subtracted no exponent is above 0, so exp cannot overflow and the
            // sum is at least 1.
            const float m = *std::max_element(logits, logits + v);
            probs_.resize(sz(v));
            float s = 0.0f;
            for (int k = 0; k < v; ++k) s += (probs_[sz(k)] = std::exp(logits[k] - m));
            const float inv = 1.0f / s;
            double entropy = 0.0;
            for (int k = 0; k < v; ++k) {
                const float p = probs_[sz(k)] * inv;
                // The small term keeps the logarithm finite when p has underflowed to 0.
                entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
            }
            result = static_cast<float>(1.0 - entropy / log_v);
        }
        conf_ms += ms_since(t0);
        return result;
    }

    const std::vector<float> & embedding_input() const { return x_; }

    // Subtracts ln of the summed exponentials, taken relative to the maximum against overflow.
    // Scores 0, 0 give m = 0 and s = 2, so each becomes -0.693. The order of the scores does not
    // change. decode_ctc_greedy uses it too.
    static void log_softmax(float * x, int n) {
        const float m = *std::max_element(x, x + n);
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += std::exp(static_cast<double>(x[i] - m));
        const float shift = m + static_cast<float>(std::log(s));
        for (int i = 0; i < n; ++i) x[i] -= shift;
    }

    double proj_ms = 0.0, pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;

private:
    const HostDecoderWeights & w_;
    int h_, j_, n_;
    std::vector<float> e_;  // encoder projection, T rows of J, bias added
    std::vector<float> x_, gates_, q_, a_, logits_, probs_;
};

// Takes the candidate state, since the first prediction was written there; the loop calls this
// before the swap that would move it to current.
void dump_first_step(const Search & search, const LstmState & candidate, const float * logits, int n) {
    if (!debug::enabled()) return;
    const std::vector<float> & x = search.embedding_input();
    const int64_t h_shape[1] = {static_cast<int64_t>(x.size())};
    debug::dump_host_f32("dec.embed.0", x.data(), h_shape[0], h_shape, 1, "decoder.embed");
    for (size_t l = 0; l < candidate.h.size(); ++l) {
        char name[48];
        std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
        debug::dump_host_f32(name, candidate.h[l].data(), h_shape[0], h_shape, 1, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
        debug::dump_host_f32(name, candidate.c[l].data(), h_shape[0], h_shape, 1, "decoder.lstm");
    }
    const int64_t n_shape[1] = {n};
    debug::dump_host_f32("dec.joint.0", logits, n, n_shape, 1, "decoder.joint");
}

// A default-constructed state has no layers and fails here, so a caller may pass one in and have
// it reset.
bool state_fits(const LstmState & s, size_t layers, size_t hidden) {
    if (s.h.size() != layers || s.c.size() != layers) return false;
    for (size_t l = 0; l < layers; ++l)
        if (s.h[l].size() != hidden || s.c[l].size() != hidden) return false;
    return true;
}

// Points into the caller's variables, which are replaced only when a decode succeeds; frame_offset
// is added to each token's frame.
struct Carried {
    LstmState * state;
    int32_t * last_token;
    int32_t frame_offset;
};

transcribe_status decode_transducer(Kind kind, const HostDecoderWeights & w, const float * enc, int T, int d,
                                    std::vector<TdtToken> & tokens, const PhraseBoost * boost, const Carried * carried) {
    if (enc == nullptr || T < 1 || d < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (kind == Kind::rnnt_stream && w.head_kind != HEAD_RNNT)
        return log_error(TRANSCRIBE_ERR_NOT_IMPLEMENTED,
                         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is "
                         "not RNN-T");
    const Texts texts = texts_of(kind);
    if (d != w.joint.enc_width) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, texts.mismatch, d, w.joint.enc_width);

    const int64_t start = ggml_time_us();
    const HostPredictor & p = w.predictor;
    const size_t layers = p.layers.size(), hidden = sz(p.hidden);
    const int v = p.vocab, n = w.joint.outputs, blank = w.blank;
    const int n_durations = static_cast<int>(w.durations.size());
    // `current` has not read `last` yet, `candidate` has. A blank leaves both alone, while a token
    // swaps them and becomes the new `last`.
    LstmState current, candidate;
    candidate.reset(static_cast<int>(layers), p.hidden);
    int32_t last = -1;
    if (carried != nullptr) {
        // A state of the wrong shape is zeroed together with its last token, as the token means
        // nothing without the state that led to it.
        if (!state_fits(*carried->state, layers, hidden)) {
            carried->state->reset(static_cast<int>(layers), p.hidden);
            *carried->last_token = -1;
        }
        // Copied, not moved, so that the caller still has its state if the decode fails.
        current = *carried->state;
        last = *carried->last_token;
    } else {
        current.reset(static_cast<int>(layers), p.hidden);
    }
    Search search(w, enc, T);
    const bool boosting = kind != Kind::rnnt_stream && boost != nullptr && boost->nodes.size() > 1;
    const bool dumps = kind != Kind::rnnt_stream && debug::enabled();
    std::vector<float> boosted;

    // 64 bits throughout: durations and symbol limits come from the file.
    const int64_t cap = 16 * int64_t{T} + 1024;
    const int64_t max_symbols = w.max_symbols;
    // The budget is counted only for TDT with global_budget: a max_symbols of 10 over 100 frames
    // allows 1000 steps.
    int64_t t = 0, step = 0, counter = 0, budget = max_symbols * T;
    int32_t boost_state = 0;
    bool run_predictor = true;
    const size_t first_token = tokens.size();
    const auto running = [&] {
        // The cap ends a loop that never leaves a frame: for T = 100 it is 16 * 100 + 1024 = 2624
        // steps.
        if (t >= T || step >= cap) return false;
        return !(kind == Kind::tdt && w.global_budget && budget < 1);
    };
    while (running()) {
        // After a blank the last token is the same, so the joint's predictor term still holds and
        // the LSTM step is skipped.
        if (run_predictor) search.predict(last, current, candidate);
        const float * logits = search.joint(static_cast<int>(t));
        // Only the first v outputs compete here; duration scores behind them are left out.
        int k = argmax(logits, v);
        // Boosting may change which token wins but not whether one does: it is skipped when blank
        // is best, and otherwise blank is set to minus infinity before the second argmax.
        if (boosting && k != blank) {
            boosted.assign(logits, logits + v);
            boost->apply(boost_state, boosted.data(), v, blank);
            if (blank >= 0 && blank < v) boosted[sz(blank)] = -std::numeric_limits<float>::infinity();
            k = argmax(boosted.data(), v);
        }
        // RNN-T tokens always carry a duration of 1. For TDT the best duration score is an index
        // into the table: with durations 0, 1, 2, 3, 4 and the third score highest, the result is
        // 2. A table of one entry needs no scores.
        int64_t duration = 1;
        if (kind == Kind::tdt)
            duration = n_durations < 2 ? w.durations[0] : w.durations[sz(argmax(logits + v, n_durations))];
        if (dumps && step == 0) dump_first_step(search, candidate, logits, n);

        const bool emitted = k != blank;
        if (emitted) {
            const int32_t frame = static_cast<int32_t>(t) + (carried != nullptr ? carried->frame_offset : 0);
            // Confidence comes from the unboosted logits, even when boosting chose the token.
            tokens.push_back({k, search.confidence(logits), frame, static_cast<int32_t>(duration)});
            // Accepts the state that led to this token; the old one becomes scratch space for the
            // next predict.
            std::swap(current, candidate);
            if (boosting) boost_state = boost->next(boost_state, k);
            last = k;
        }
        run_predictor = emitted;

        int64_t steps = 1;
        if (kind != Kind::tdt) {
            // RNN-T stays on a frame while it emits, and a blank moves on. With max_symbols 10 the
            // tenth token in a row moves on too; a limit below 1 leaves only the cap.
            counter = emitted ? counter + 1 : 0;
            if (!emitted || (max_symbols >= 1 && counter >= max_symbols)) {
                t += 1;
                counter = 0;
            }
        } else if (w.global_budget) {
            // A blank of duration 0 still moves one frame, while a token of duration 0 stays for
            // another. Every step costs one unit of budget, blanks included.
            t += !emitted && duration == 0 ? 1 : duration;
            budget -= 1;
        } else {
            // The duration may jump past the last frame, which simply ends the loop.
            t += duration;
            if (duration > 0) {
                counter = 0;
            } else if (max_symbols >= 1 && counter + 1 >= max_symbols) {
                // The limit on zero-duration steps is reached, so the frame is left by force.
                counter = 0;
                t += 1;
            } else if (!emitted && max_symbols >= 1 && step + (max_symbols - counter) < cap) {
                // The same frame with the same prediction would repeat until the limit.
                steps = max_symbols - counter;
                // The skipped repeats are still counted in `steps`: with max_symbols 10 and
                // counter 3 the loop would have taken 7 steps before moving on, so step grows by 7
                // and the cap is met at the same point.
                counter = 0;
                t += 1;
            } else {
                counter += 1;
            }
        }
        step += steps;
    }

    // The vector may already hold tokens of earlier calls, so only the growth is reported.
    const long long appended = static_cast<long long>(tokens.size() - first_token);
    if (kind == Kind::tdt) {
        // No step runs when the budget starts below 1, hence the guard against dividing by zero.
        const double per_iter = step > 0 ? (search.pred_ms + search.joint_ms) * 1000.0 / static_cast<double>(step) : 0.0;
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "decoder: %lld iters, %lld tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                "total=%.1f ms  per_iter=%.0f us",
                static_cast<long long>(step), appended, T, search.proj_ms, search.pred_ms, search.joint_ms,
                search.conf_ms, ms_since(start), per_iter);
    } else if (kind == Kind::rnnt) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "decoder (rnnt): %lld iters, %lld tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                "conf=%.1f ms  total=%.1f ms",
                static_cast<long long>(step), appended, T, search.proj_ms, search.pred_ms, search.joint_ms,
                search.conf_ms, ms_since(start));
    }
    // Under a global budget a long run is an expected way to stop, so it is not reported as an
    // error.
    const bool capped = step >= cap && !(kind == Kind::tdt && w.global_budget);
    if (capped) return log_error(TRANSCRIBE_ERR_BACKEND, texts.cap, static_cast<long long>(cap));
    // Comes after the cap check, so a capped decode leaves the caller's state alone. State and
    // token travel as a pair: the next call's first predict makes this state read this token.
    if (carried != nullptr) {
        *carried->state = std::move(current);
        *carried->last_token = last;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Gives every layer a zeroed hidden and cell vector, replacing any earlier shape.
void LstmState::reset(int layers, int hidden) {
    h.assign(sz(layers), std::vector<float>(sz(hidden), 0.0f));
    c.assign(sz(layers), std::vector<float>(sz(hidden), 0.0f));
}

transcribe_status build_host_decoder_weights(const ParakeetHParams & hp, const ParakeetWeights & w,
                                             HostDecoderWeights & out) {
    // Starts from an empty record because build_transducer appends its LSTM layers; a second call
    // would otherwise stack them on the old ones.
    out = HostDecoderWeights{};
    out.head_kind = hp.head_kind;
    // Every head other than CTC is read as a transducer.
    return hp.head_kind == HEAD_CTC ? build_ctc(hp, w, out) : build_transducer(hp, w, out);
}

// The unnamed int is accepted and ignored, as in the other entry points; the streaming caller
// passes its thread count there.
transcribe_status decode_tdt_greedy(const HostDecoderWeights & w, const float * enc, int T, int d, int,
                                    std::vector<TdtToken> & tokens, const PhraseBoost * boost) {
    return decode_transducer(Kind::tdt, w, enc, T, d, tokens, boost, nullptr);
}

transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const float * enc, int T, int d, int,
                                     std::vector<TdtToken> & tokens, const PhraseBoost * boost) {
    return decode_transducer(Kind::rnnt, w, enc, T, d, tokens, boost, nullptr);
}

transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights & w, const float * enc, int T, int d,
                                               LstmState & state, int32_t & last_token, int32_t frame_offset, int,
                                               std::vector<TdtToken> & tokens) {
    // No phrase boost is passed, so streaming tokens are always the plain best ones.
    const Carried carried{&state, &last_token, frame_offset};
    return decode_transducer(Kind::rnnt_stream, w, enc, T, d, tokens, nullptr, &carried);
}

transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const float * enc, int T, int d, int,
                                    std::vector<TdtToken> & tokens) {
    if (enc == nullptr || T < 1 || d < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (d != w.ctc_width)
        return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)",
                         d, w.ctc_width);
    const int64_t start = ggml_time_us();
    const int classes = w.ctc_classes;
    const size_t c = sz(classes);
    std::vector<float> logp(sz(T) * c);
    // Scores all frames in one product, which takes T times classes floats at once.
    blas::sgemm_abt(T, classes, d, enc, w.ctc_w.data(), logp.data());
    for (int t = 0; t < T; ++t) {
        float * row = logp.data() + sz(t) * c;
        for (size_t k = 0; k < c; ++k) row[k] += w.ctc_b[k];
        // Normalised because the token's confidence is the exponential of its row value, which is
        // a probability only after this.
        Search::log_softmax(row, classes);
    }
    const double proj_ms = ms_since(start);
    if (debug::enabled()) {
        const int64_t row_shape[1] = {classes};
        debug::dump_host_f32("dec.ctc.logprobs.0", logp.data(), classes, row_shape, 1, "decoder.ctc.logprobs.0");
        const int64_t shape[2] = {T, classes};
        debug::dump_host_f32("dec.ctc.logprobs", logp.data(), static_cast<int64_t>(logp.size()), shape, 2,
                             "decoder.ctc.logprobs");
    }
    const size_t first = tokens.size();
    // Matches no class, so the first frame always counts as a change.
    int prev = -1;
    for (int t = 0; t < T; ++t) {
        const float * row = logp.data() + sz(t) * c;
        const int k = argmax(row, classes);
        if (k == prev) continue;
        // Set for blanks too, so a blank separates equal classes: 5, 5, blank, 5 gives tokens at
        // frames 0 and 3, while 5, 5, 5 gives one.
        prev = k;
        // Frame and confidence are those of the run's first frame, and the duration is 1 however
        // long the run is.
        if (k != w.ctc_blank) tokens.push_back({k, std::exp(row[k]), t, 1});
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
            static_cast<int>(tokens.size() - first));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
