/*
 * Turns encoder frames into token ids, each paired with its frame index, by greedy search on the
 * host. Weights are first copied out of the backend, and for the transducer head two derived forms
 * are prepared: a table that replaces the predictor's input product, and narrow joint matrices
 * where AVX2 is available. The transducer search keeps a candidate predictor state, labels blocks
 * of frames against it and commits it when a token is emitted. The CTC path computes the logits of
 * all frames, takes the best class of each and collapses repeats. In both heads the last class is
 * the blank.
 */
#include "arch/gigaam/decoder.h"

#include "base/blas.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::gigaam {
namespace {

// The first maximum wins, so ties go to the lower class.
int argmax(const float * values, int k) {
    // A NaN in a later place is passed over, since no comparison with it holds; for the same
    // reason a NaN in place 0 makes 0 the answer.
    int best = 0;
    for (int i = 1; i < k; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

size_t sz(int v) { return static_cast<size_t>(v); }

bool rnnt_shapes_ok(const HostDecoderWeights & w, const GigaamHParams & hp) {
    // The products read raw pointers, so the sizes are proved here first. pred_vocab >=
    // joint_classes keeps an emitted token inside the input table, which has pred_vocab + 1 rows.
    // An empty pred_input is accepted because the decode can build it. Layer 0 is the one
    // measured, being the one the search reads.
    const size_t d = sz(hp.d_model), p = sz(hp.pred_hidden), j = sz(hp.joint_hidden), k = sz(hp.joint_classes);
    return hp.d_model > 0 && hp.pred_hidden > 0 && hp.joint_hidden > 0 && hp.joint_classes > 0 &&
           w.pred_embed.size() == sz(hp.pred_vocab) * p && hp.pred_vocab >= hp.joint_classes && !w.lstm_wx.empty() &&
           w.lstm_wx[0].size() == 4 * p * p && w.lstm_wh.size() == w.lstm_wx.size() && w.lstm_wh[0].size() == 4 * p * p &&
           w.lstm_bias.size() == w.lstm_wx.size() && w.lstm_bias[0].size() == 4 * p && w.joint_enc_w.size() == j * d &&
           w.joint_enc_b.size() == j && w.joint_pred_w.size() == j * p && w.joint_pred_b.size() == j &&
           w.joint_out_w.size() == k * j && w.joint_out_b.size() == k &&
           (w.pred_input.empty() || w.pred_input.size() == (sz(hp.pred_vocab) + 1) * 4 * p);
}

// The predictor and the joint over one block of frames.
class RnntSearch {
public:
    RnntSearch(const HostDecoderWeights & w, const std::vector<float> & pred_input,
               const HostDecoderWeights::NarrowJoint & narrow, const GigaamHParams & hp, const float * encoder,
               int n_frames)
        : w_(w), pred_input_(pred_input), joint_out_(narrow.out), p_(hp.pred_hidden), j_(hp.joint_hidden), k_(hp.joint_classes),
          e_(sz(n_frames) * sz(j_)), h_(sz(p_)), c_(sz(p_)), h_next_(sz(p_)), c_next_(sz(p_)),
          gates_(4 * sz(p_)), q_(sz(j_)), hidden_(kMaxBlock * sz(j_)), logits_(kMaxBlock * sz(k_)) {
        // The encoder side of the joint does not depend on the tokens, so it is projected once for
        // all frames, bias included. The narrow matrices serve when present, else the float
        // product.
        if (!narrow.empty())
            narrow_product(narrow.enc, encoder, n_frames, e_.data());
        else
            blas::sgemm_abt(n_frames, j_, hp.d_model, encoder, w.joint_enc_w.data(), e_.data());
        for (int t = 0; t < n_frames; ++t) {
            float * row = e_.data() + sz(t) * sz(j_);
            for (int i = 0; i < j_; ++i) row[i] += w.joint_enc_b[sz(i)];
        }
    }

    // hidden_ and logits_ have this many rows, so label_block must not be given more frames.
    static constexpr size_t kMaxBlock = 32;

    // The candidate state: the predictor after the last emitted token.
    void advance_candidate() {
        // The table row already holds bias plus input product, leaving the recurrent part to the
        // cell. Results go to h_next_ and c_next_, so the committed state survives until accept.
        // q_ depends on no frame and stays valid for as many frames as follow without a token.
        const float * input = pred_input_.data() + sz(input_row_) * 4 * sz(p_);
        std::copy(input, input + 4 * p_, gates_.begin());
        lstm_cell(h_.data(), c_.data(), w_.lstm_wh[0].data(), p_, h_next_.data(), c_next_.data(), gates_.data());
        std::copy(w_.joint_pred_b.begin(), w_.joint_pred_b.end(), q_.begin());
        blas::sgemv_acc(j_, p_, w_.joint_pred_w.data(), h_next_.data(), q_.data());
    }

    // Labels of frames t .. t + n - 1 against the candidate, one product.
    void label_block(int t, int n, int * labels) {
        // Every frame is scored as if no token came before it in the block, so the labels hold
        // only up to and including the first non-blank one.
        for (int f = 0; f < n; ++f) relu_row(t + f, hidden_.data() + sz(f) * sz(j_));
        joint(n);
        for (int f = 0; f < n; ++f) labels[f] = label(logits_.data() + sz(f) * sz(k_));
    }

    int label_frame(int t) {
        relu_row(t, hidden_.data());
        joint(1);
        return label(logits_.data());
    }

    // The candidate becomes the state; the next input is the token's embedding.
    void accept(int token) {
        // Needs a preceding advance_candidate. The swap leaves the old state in the next buffers
        // and q_ still describes the old candidate, so advance_candidate must run again before
        // more labelling. Row 0 is the start without a token, hence token + 1: token 4 reads row
        // 5.
        std::swap(h_, h_next_);
        std::swap(c_, c_next_);
        input_row_ = token + 1;
    }

private:
    // Logits of the first n hidden rows, before the bias.
    void joint(int n) {
        if (!joint_out_.empty())
            narrow_product(joint_out_, hidden_.data(), n, logits_.data());
        else
            blas::sgemm_abt(n, k_, j_, hidden_.data(), w_.joint_out_w.data(), logits_.data());
    }
    void relu_row(int t, float * out) const {
        const float * e = e_.data() + sz(t) * sz(j_);
        for (int i = 0; i < j_; ++i) {
            const float v = e[i] + q_[sz(i)];
            out[i] = v > 0.0f ? v : 0.0f;  // NaN becomes 0 too
        }
    }
    int label(float * logits) const {
        // A single class can only be the blank, which is then class 0. Otherwise the bias is added
        // in place, so a row of logits may be labelled once per product.
        if (k_ < 2) return 0;
        for (int i = 0; i < k_; ++i) logits[i] += w_.joint_out_b[sz(i)];
        return argmax(logits, k_);
    }

    const HostDecoderWeights & w_;
    const std::vector<float> & pred_input_;
    const NarrowMatrix & joint_out_;
    // Declared ahead of the vectors, as members are initialised in this order and the vectors take
    // their sizes from these.
    int p_, j_, k_;
    int input_row_ = 0;  // of pred_input_: the start, then the last token
    std::vector<float> e_;  // encoder projection, T rows of J, bias added
    std::vector<float> h_, c_, h_next_, c_next_, gates_, q_, hidden_, logits_;
};

}  // namespace

void readback_f32(const ggml_tensor * tensor, std::vector<float> & out) {
    // A failed read leaves an empty vector, which the size checks of the decode functions then
    // refuse.
    if (!read_tensor_to_f32(tensor, out, "gigaam decoder")) out.clear();
}

transcribe_status build_host_decoder_weights(const GigaamWeights & w, const GigaamHParams & hp,
                                             HostDecoderWeights & out) {
    out = HostDecoderWeights{};
    if (hp.head_kind == HEAD_CTC) {
        readback_f32(w.ctc_w, out.ctc_w);
        readback_f32(w.ctc_b, out.ctc_b);
        return TRANSCRIBE_OK;
    }
    readback_f32(w.pred_embed, out.pred_embed);
    const size_t layers = w.lstm.size();
    out.lstm_wx.resize(layers);
    out.lstm_wh.resize(layers);
    out.lstm_bias.resize(layers);
    for (size_t l = 0; l < layers; ++l) {
        readback_f32(w.lstm[l].wx, out.lstm_wx[l]);
        readback_f32(w.lstm[l].wh, out.lstm_wh[l]);
        readback_f32(w.lstm[l].bias, out.lstm_bias[l]);
    }
    readback_f32(w.joint_enc_w, out.joint_enc_w);
    readback_f32(w.joint_enc_b, out.joint_enc_b);
    readback_f32(w.joint_pred_w, out.joint_pred_w);
    readback_f32(w.joint_pred_b, out.joint_pred_b);
    readback_f32(w.joint_out_w, out.joint_out_w);
    readback_f32(w.joint_out_b, out.joint_out_b);
    // Both derived forms are computed from the vectors in out, so they come after the reads.
    out.pred_input = fold_predictor_input(out, hp.pred_hidden, hp.pred_vocab);
    out.narrow = narrow_joint(out, hp);
    return TRANSCRIBE_OK;
}

HostDecoderWeights::NarrowJoint narrow_joint(const HostDecoderWeights & w, const GigaamHParams & hp) {
    // An empty result sends the search to the float products. The shapes are checked first because
    // from_rows gets bare pointers.
    if (!avx2_supported() || !rnnt_shapes_ok(w, hp)) return {};
    return {NarrowMatrix::from_rows(w.joint_enc_w.data(), hp.joint_hidden, hp.d_model),
            NarrowMatrix::from_rows(w.joint_out_w.data(), hp.joint_classes, hp.joint_hidden)};
}

std::vector<float> fold_predictor_input(const HostDecoderWeights & w, int pred_hidden, int pred_vocab) {
    // One row has the four gate inputs of each hidden unit. With pred_hidden 2 and pred_vocab 3
    // the table is 4 rows of 8 floats: row 0 is the bias alone, row 2 the bias plus the product
    // for token 1.
    const size_t row = 4 * sz(pred_hidden);
    std::vector<float> table((sz(pred_vocab) + 1) * row);
    if (w.lstm_bias.empty() || w.lstm_wx.empty() || w.lstm_bias[0].size() != row || w.lstm_wx[0].size() != row * sz(pred_hidden) ||
        w.pred_embed.size() != sz(pred_vocab) * sz(pred_hidden))
        return {};
    // Each row is independent: the tokens share out over the machine's threads.
    parallel_for_all(pred_vocab + 1, 0, [&](int r) {
        float * out = table.data() + sz(r) * row;
        std::copy(w.lstm_bias[0].begin(), w.lstm_bias[0].end(), out);
        if (r > 0)
            blas::sgemv_acc(4 * pred_hidden, pred_hidden, w.lstm_wx[0].data(),
                            w.pred_embed.data() + sz(r - 1) * sz(pred_hidden), out);
        return true;
    });
    return table;
}

transcribe_status decode_rnnt_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * encoder,
                                     int n_frames, int max_symbols, std::vector<int> & ids, std::vector<int> & frames,
                                     std::vector<int> * blocks) {
    ids.clear();
    frames.clear();
    if (encoder == nullptr || n_frames <= 0) return TRANSCRIBE_OK;
    if (!rnnt_shapes_ok(w, hp)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host weights do not match the model's sizes");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int blank = hp.joint_classes - 1;
    // At least one token per frame, or a hit could not be emitted.
    const int symbols = std::max(max_symbols, 1);
    // Weights read back at load carry the table; others get it here.
    std::vector<float> folded;
    if (w.pred_input.empty()) folded = fold_predictor_input(w, hp.pred_hidden, hp.pred_vocab);
    HostDecoderWeights::NarrowJoint narrow;
    if (w.narrow.empty()) narrow = narrow_joint(w, hp);
    // The search keeps references to the table and the narrow output matrix, so folded and narrow
    // are declared before it and live longer.
    RnntSearch search(w, w.pred_input.empty() ? folded : w.pred_input, w.narrow.empty() ? narrow : w.narrow, hp,
                      encoder, n_frames);
    int labels[RnntSearch::kMaxBlock];
    bool stale = true;
    int t = 0, block = 8;
    while (t < n_frames) {
        if (stale) search.advance_candidate();
        stale = false;
        const int n = std::min(block, n_frames - t);
        if (blocks != nullptr) blocks->push_back(n);
        search.label_block(t, n, labels);
        const int * hit = std::find_if(labels, labels + n, [&](int label) { return label != blank; });
        if (hit == labels + n) {
            t += n;
            // Blank runs widen the block and a token sets it back to 8: 100 blank frames go as 8,
            // 16, 32, 32 and 12. The candidate stays valid throughout, so the predictor does not
            // run again.
            block = std::min(2 * block, static_cast<int>(RnntSearch::kMaxBlock));
            continue;
        }
        // Frames before the hit were blank and are done with; labels after it are dropped, since
        // the new token changes the candidate.
        t += static_cast<int>(hit - labels);
        int token = *hit;
        for (int emitted = 1;; ++emitted) {
            ids.push_back(token);
            frames.push_back(t);
            search.accept(token);
            stale = true;
            // At the cap the frame is left without looking for a blank, and stale stays true
            // because the last token has not gone through the predictor. After a blank the
            // candidate already includes that token, so stale is cleared.
            if (emitted == symbols) break;
            search.advance_candidate();
            token = search.label_frame(t);
            if (token == blank) {
                stale = false;
                break;
            }
        }
        t += 1;
        block = 8;
    }
    return TRANSCRIBE_OK;
}

transcribe_status decode_ctc_greedy(const HostDecoderWeights & w, const GigaamHParams & hp, const float * encoder,
                                    int n_frames, std::vector<int> & ids, std::vector<int> & frames) {
    ids.clear();
    frames.clear();
    const int d = hp.d_model, classes = hp.ctc_classes;
    if (encoder == nullptr || n_frames <= 0 || d <= 0 || classes <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (w.ctc_w.size() != sz(d) * sz(classes) || w.ctc_b.size() != sz(classes)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), d * classes, w.ctc_b.size(), classes);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const size_t c = sz(classes);
    std::vector<float> logits(sz(n_frames) * c);
    for (int t = 0; t < n_frames; ++t) {
        float * row = logits.data() + sz(t) * c;
        std::copy(w.ctc_b.begin(), w.ctc_b.end(), row);
        blas::sgemv_acc(classes, d, w.ctc_w.data(), encoder + sz(t) * sz(d), row);
    }
    if (debug::enabled()) {
        const int64_t shape[] = {n_frames, classes};
        debug::dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.logits_raw");
        std::vector<float> log_probs(logits);
        for (int t = 0; t < n_frames; ++t) {
            float * row = log_probs.data() + sz(t) * c;
            // Subtracting the maximum keeps the exponentials at 1 or below. For a row of 1000,
            // 1000 the sum is 2, the shift about 1000.693 and both log probabilities about -0.693.
            // The search below uses the raw logits, as the shift does not change which class is
            // largest.
            const float m = *std::max_element(row, row + classes);
            double s = 0.0;
            for (size_t k = 0; k < c; ++k) s += std::exp(static_cast<double>(row[k] - m));
            const float shift = m + static_cast<float>(std::log(s));
            for (size_t k = 0; k < c; ++k) row[k] -= shift;
        }
        debug::dump_host_f32("ctc.log_probs", log_probs.data(), static_cast<int64_t>(log_probs.size()), shape, 2,
                             "decoder.ctc.log_probs");
    }
    if (classes < 2) return TRANSCRIBE_OK;
    const int blank = classes - 1;
    // -1 equals no class, so the first frame can emit.
    int prev = -1;
    for (int t = 0; t < n_frames; ++t) {
        const int k = argmax(logits.data() + sz(t) * c, classes);
        if (k != prev && k != blank) {
            ids.push_back(k);
            frames.push_back(t);
        }
        // Blanks are remembered too, so a token repeated after one counts anew: 3, 3, blank, 3
        // gives ids 3, 3 at frames 0 and 3.
        prev = k;
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
