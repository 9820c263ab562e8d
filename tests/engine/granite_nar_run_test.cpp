// The Granite Speech NAR run: the collapse and slot rules, the encoder's
// captures, and whole runs through transcribe_run: the empty hypothesis, a
// forced one, the context limit, the segment end, translation and abort.
#include "arch/granite_speech_nar/collapse.h"
#include "arch/granite_speech_nar/graphs.h"
#include "granite_nar_fixture.h"
#include "log_lines.h"
#include "support/fresh_process.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::granite_nar::Loaded;
using orvel::test::granite_nar::Spec;
namespace gn = transcribe::granite_nar;

// Checks the NAR engine at three depths: the id functions on hand-written vectors, the encoder and
// decoder graphs built directly into metadata contexts, and full calls of transcribe_run on small
// generated models. A Spec is edited first, then Loaded turns it into a model with a session, and
// the load status is asserted before either is used. Graph tests read shapes or computed tensors,
// while run tests read the session's text, its counts and the buffers a run leaves in its state.
// LogLines is set up before the call whose message is checked, since refusals are told apart by
// their log line as well as their status.
TEST(GraniteNarRules, BpeWindowsCollapse) {
    struct Case {
        std::vector<int32_t> ids;
        std::vector<float> masses;
        int32_t blank;
        std::vector<int32_t> want;
    };
    const int32_t a = 7;
    // With blank 5 the kept ids come back unchanged; with blank 0 each comes back one lower, so 7
    // gives 6. Equal neighbours merge before blanks go, which is why {7, 7, 5, 7} leaves two ids
    // and not one. In the fourth row 3, 4, 4, 3 merges to 3, 4, 3 and shifts to 2, 3, 2.
    for (const Case & c : {Case{{a, a, 5, a}, {1, 1, 1, 1}, 5, {a, a}},
                           Case{{a, a, 0, a}, {1, 1, 1, 1}, 0, {a - 1, a - 1}},
                           Case{{a, a, a}, {1, 1e-9f, 1}, 0, {a - 1, a - 1}},  // no mass: a blank between
                           Case{{3, 4, 4, 3}, {1, 1, 2, 1}, 0, {2, 3, 2}}, Case{{}, {}, 0, {}}}) {
        // The stale 99 shows that the function replaces the contents of out and does not append,
        // even for empty input.
        std::vector<int32_t> out = {99};
        EXPECT_TRUE(gn::collapse_bpe_window_ids(c.ids, c.masses, c.blank, out));
        EXPECT_EQ(out, c.want);
    }
    std::vector<int32_t> out = {99};
    // Two ids with one mass is a length mismatch: the call returns false and still clears out, so
    // a caller can't pick up old ids.
    EXPECT_FALSE(gn::collapse_bpe_window_ids({1, 2}, {1.0f}, 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(GraniteNarRules, SlotsAndDecoderCollapse) {
    const int32_t s = 50;
    std::vector<int32_t> out;
    gn::add_insertion_slots({}, s, out);
    // A slot goes before each id and one after the last, 2n + 1 in all, with further slots up to a
    // minimum of 8. No ids therefore give 8 bare slots, three ids give 7 plus one of padding, and
    // four ids give 9 with none.
    EXPECT_EQ(out, std::vector<int32_t>(8, s));
    for (const std::vector<int32_t> & ids : {std::vector<int32_t>{1}, {1, 2}}) {
        gn::add_insertion_slots(ids, s, out);
        EXPECT_EQ(out.size(), 8u);
    }
    gn::add_insertion_slots({1, 2, 3}, s, out);
    EXPECT_EQ(out, (std::vector<int32_t>{s, 1, s, 2, s, 3, s, s}));
    gn::add_insertion_slots({1, 2, 3, 4}, s, out);
    EXPECT_EQ(out, (std::vector<int32_t>{s, 1, s, 2, s, 3, s, 4, s}));

    const int32_t eos = 9, x = 4, y = 6;
    // Repeats merge first and the end id is dropped after, so an end between two equal ids keeps
    // both: 9, 4, 4, 9, 4, 6, 6 becomes 9, 4, 9, 4, 6 and then 4, 4, 6.
    gn::collapse_drop_eos({eos, x, x, eos, x, y, y}, eos, out);
    EXPECT_EQ(out, (std::vector<int32_t>{x, x, y}));

    // Rows of 3: argmax 1, a tie taking the first (0), the end, then 1 again.
    const std::vector<float> logits = {0, 2, 1, 5, 5, 1, 0, 0, 3, 0, 2, 1};
    // The arguments after the logits are the row width, the row count and the id to drop. Four
    // rows of three give 1, 0, 2, 1, and dropping 2 leaves 1, 0, 1.
    gn::argmax_collapse_drop_eos(logits.data(), 3, 4, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{1, 0, 1}));
    gn::argmax_collapse_drop_eos(logits.data(), 1, 4, 2, out);  // one class: every row 0
    EXPECT_EQ(out, std::vector<int32_t>{0});
    // Zero rows must empty out, which still holds the 0 of the call before.
    gn::argmax_collapse_drop_eos(logits.data(), 3, 0, 2, out);
    EXPECT_TRUE(out.empty());
}

TEST(GraniteNarEncoder, CapturesNameBlocks) {
    struct Case {
        std::vector<int32_t> indices;
        bool built;
    };
    const int n = 8000;
    const std::vector<float> pcm = granite_nar::clip(n);
    // Index 2 and index -2 both name a capture in this model, while 3 and -3 are one step past it
    // on either side.
    for (const Case & c : {Case{{-1}, true}, Case{{0, 1}, true}, Case{{2, -2}, true}, Case{{3}, false},
                           Case{{-3}, false}}) {
        Spec spec;
        spec.layer_indices = c.indices;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        // The last field is no_alloc: the 32 MiB hold only tensor and graph records, so shapes can
        // be read without a backend buffer or a computation.
        ggml_context_ptr ctx(ggml_init(ggml_init_params{32u << 20, nullptr, true}));
        // Opened ahead of both the direct build and the run, so the checked line counts whichever
        // of the two wrote it.
        LogLines log;
        const gn::EncoderGraph g = gn::build_encoder_graph(ctx.get(), m.get().weights, m.get().hparams, 9);
        EXPECT_EQ(g.graph != nullptr, c.built) << c.indices[0];
        const transcribe_status st = transcribe_run(m.session.get(), pcm.data(), n, nullptr);
        // A bad index passes the load, as the status above shows. The builder answers with a null
        // graph, and the run turns that into a bad-file status.
        if (!c.built) {
            EXPECT_TRUE(log.has("granite_nar encoder: missing capture for layer index " + std::to_string(c.indices[0])))
                << log.all();
            EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF) << c.indices[0];
            continue;
        }
        // Captures are joined along the feature axis, 8 values for each listed index: {-1} gives a
        // width of 8 and {0, 1} a width of 16.
        EXPECT_EQ(g.cat_out->ne[0], 8 * static_cast<int64_t>(c.indices.size()));
        EXPECT_EQ(g.cat_out->ne[1], 9);
        EXPECT_EQ(g.n_windows, 3);  // 9 frames in windows of 4
        EXPECT_EQ(g.bpe_ids.size(), 1u);

        // Through a run: each entry's rows of every frame, [0, 1] block 0's twice.
        ASSERT_EQ(st, TRANSCRIBE_OK) << c.indices[0] << "\n" << log.all();
        const gn::GraniteNarSession & s = m.state();
        const size_t width = 8 * c.indices.size();
        // Frames lie one after another, each with its captures side by side. This size check also
        // keeps the indexing below within the buffer.
        ASSERT_EQ(s.encoder_out.size(), width * static_cast<size_t>(s.frames));
        // Equal halves are expected for {0, 1} alone. At a width of 16, frame 1 compares values 16
        // to 23 with values 24 to 31.
        if (c.indices != std::vector<int32_t>{0, 1}) continue;
        for (size_t f = 0; f < static_cast<size_t>(s.frames); ++f) {
            for (size_t e = 0; e < 8; ++e)
                ASSERT_EQ(s.encoder_out[f * width + e], s.encoder_out[f * width + 8 + e]) << f << " " << e;
        }
    }
}

// The decoder over 300 text positions (two argmax chunks): the graph's
// argmax, the host's argmax of the logits and the flash-attention pass agree.
TEST(GraniteNarDecoder, ArgmaxChunksMatchTheLogits) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const gn::GraniteNarModel & model = m.get();
    const gn::GraniteNarHParams & hp = model.hparams;
    const int32_t n_audio = 5, n_text = 300, v = hp.dec_vocab_size;
    std::vector<float> audio(static_cast<size_t>(n_audio * hp.dec_hidden));
    // A sine gives every position different audio without a random seed, so the three passes see
    // the same input each time.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    std::vector<int32_t> text(static_cast<size_t>(n_text)), positions(static_cast<size_t>(n_audio + n_text));
    // The modulo keeps each id inside the vocabulary, and the step of 37 keeps neighbouring
    // positions from sharing one id.
    for (int32_t i = 0; i < n_text; ++i) text[static_cast<size_t>(i)] = (i * 37 + 11) % v;
    // Positions run on from the audio into the text: 0 to 4 for the audio, 5 to 304 for the text.
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    std::vector<int32_t> ids[3];
    // Passes 0 and 1 differ only in where the argmax is taken, passes 0 and 2 only in the
    // attention kind, so a mismatch at the end points at one of the two.
    const std::pair<bool, bool> passes[] = {{false, false}, {false, true}, {true, false}};  // flash, logits
    for (size_t pass = 0; pass < 3; ++pass) {
        const auto [flash, logits] = passes[pass];
        ggml_context_ptr ctx(ggml_init(ggml_init_params{128u << 20, nullptr, true}));
        const gn::DecoderGraph g = gn::build_forward_graph(ctx.get(), model.weights, hp, n_audio, n_text, flash, logits);
        ASSERT_NE(g.graph, nullptr);
        // The scheduler takes a pointer to non-const handles and the model is const here, so the
        // list is copied.
        std::vector<ggml_backend_t> backends = model.plan.backends;
        ggml_backend_sched_t sched =
            ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 32768, false, true);
        // The context allocated no data, so the inputs have no memory until this call. Setting
        // them has to come after it.
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.text_ids, text.data(), 0, ggml_nbytes(g.text_ids));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        std::vector<int32_t> & out = ids[pass];
        if (logits) {
            std::vector<float> values(static_cast<size_t>(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, values.data(), 0, ggml_nbytes(g.logits));
            // An argmax is never -1, so nothing is dropped as an end and only repeats merge. The
            // other branch passes -1 too, to keep the lists comparable.
            gn::argmax_collapse_drop_eos(values.data(), v, n_text, -1, out);
        } else {
            ASSERT_EQ(g.ids.size(), 2u);
            std::vector<int32_t> all;
            for (const ggml_tensor * t : g.ids) {
                std::vector<int32_t> part(static_cast<size_t>(ggml_nelements(t)));
                ggml_backend_tensor_get(t, part.data(), 0, ggml_nbytes(t));
                // The chunks are joined in order before collapsing. Collapsing each by itself
                // would keep both copies of an id that ends one chunk and starts the next.
                all.insert(all.end(), part.begin(), part.end());
            }
            ASSERT_EQ(all.size(), static_cast<size_t>(n_text));
            gn::collapse_drop_eos(all, -1, out);
        }
        // The scheduler owns the memory of the computed tensors, so the results are copied to the
        // host before it is freed.
        ggml_backend_sched_free(sched);
    }
    // Three empty or nearly empty lists would agree as well, so the comparison counts only if many
    // ids survive the collapse.
    EXPECT_GT(ids[0].size(), 100u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
}

// The forced file: every window votes for " hello".
Spec forced() {
    Spec spec;
    spec.force(spec.tokens.id(" hello"));
    return spec;
}

TEST(GraniteNarRun, Transcripts) {
    struct Case {
        const char * what;
        Spec spec;
        const char * text;
    };
    Spec no_head;
    // With no classes there is no hypothesis to edit. That is a valid result: the run succeeds
    // with empty text and still reports one segment.
    no_head.bpe_classes = 0;
    Spec one_block;
    one_block.enc_layers = 1;
    const std::vector<Case> cases = {
        {"no BPE head", no_head, ""},
        {"one block: no class layer", one_block, ""},
        {"forced", forced(), " hello"},
    };
    // One sample short of a second at 16 kHz: 15999 / 16 is 999.94 ms. The segment end expected
    // below is 999, so the time is cut and not rounded up to 1000.
    const int n = 15999;
    const std::vector<float> pcm = granite_nar::clip(n);
    for (const Case & c : cases) {
        Loaded m(c.spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK) << c.what;
        LogLines log;
        transcribe_session * s = m.session.get();
        ASSERT_EQ(transcribe_run(s, pcm.data(), n, nullptr), TRANSCRIBE_OK) << c.what << "\n" << log.all();
        EXPECT_STREQ(transcribe_full_text(s), c.text) << c.what;
        EXPECT_STREQ(transcribe_raw_text(s), c.text) << c.what;
        EXPECT_EQ(transcribe_returned_timestamp_kind(s), TRANSCRIBE_TIMESTAMPS_NONE) << c.what;
        ASSERT_EQ(transcribe_n_segments(s), 1) << c.what;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
        EXPECT_EQ(seg.t0_ms, 0) << c.what;
        EXPECT_EQ(seg.t1_ms, 999) << c.what;
    }
}

TEST(GraniteNarRun, ContextLimit) {
    // One second: 50 frames, 9 windows of 6, 27 embeddings capped at 50 / 2;
    // the single forced id gives 8 text slots. The limit is the session's
    // n_ctx when it is set and below the file's context, else the file's.
    struct Case {
        int32_t n_ctx, positions;
        transcribe_status status;
        // Read only for refused runs, so the accepted rows leave it at 0.
        int32_t limit;
    };
    const int n = 16000;
    const std::vector<float> pcm = granite_nar::clip(n);
    // The need is 25 + 8 = 33 positions, and a limit of exactly 33 is enough while 32 is refused.
    // A session value of 100 can't raise a file limit of 33 or 32, so the last number in a refused
    // row is the smaller limit in force.
    for (const Case & c : {Case{0, 4096, TRANSCRIBE_OK, 0}, Case{33, 4096, TRANSCRIBE_OK, 0},
                           Case{32, 4096, TRANSCRIBE_ERR_AUDIO_TOO_LONG, 32}, Case{0, 33, TRANSCRIBE_OK, 0},
                           Case{100, 33, TRANSCRIBE_OK, 0}, Case{100, 32, TRANSCRIBE_ERR_AUDIO_TOO_LONG, 32},
                           Case{0, 32, TRANSCRIBE_ERR_AUDIO_TOO_LONG, 32}}) {
        Spec spec = forced();
        spec.max_positions = c.positions;
        Loaded m(spec, c.n_ctx);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), n, nullptr), c.status)
            << c.n_ctx << "/" << c.positions << "\n" << log.all();
        // Holds for refused runs too: the audio is encoded and counted before the limit is tested,
        // because the text part of the sum depends on the hypothesis.
        EXPECT_EQ(m.state().n_audio, 25) << c.n_ctx << "/" << c.positions;
        if (c.status != TRANSCRIBE_OK) {
            EXPECT_TRUE(log.has("granite_nar run: input too long \u2014 25 audio + 8 text tokens exceed the " +
                                std::to_string(c.limit) +
                                "-token context. Shorten audio or see transcribe_capabilities.max_audio_ms."))
                << log.all();
        }
    }
}

TEST(GraniteNarRun, ShortestClips) {
    // 480 samples stack to one encoder frame, fewer than the two of one
    // audio embedding: refused as too short, not as a broken file.
    struct Case {
        int n;
        transcribe_status status;
    };
    Loaded m(forced());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // One session serves both lengths with the refused one first, so the second also shows that a
    // refusal leaves the session usable.
    for (const Case c : {Case{480, TRANSCRIBE_ERR_INVALID_ARGUMENT}, Case{640, TRANSCRIBE_OK}}) {
        const std::vector<float> pcm = granite_nar::clip(c.n);
        LogLines log;
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), c.n, nullptr), c.status) << c.n << "\n" << log.all();
        if (c.status == TRANSCRIBE_OK) {
            EXPECT_STREQ(transcribe_full_text(m.session.get()), " hello");
            continue;
        }
        EXPECT_TRUE(log.has("granite_nar run: audio too short \u2014 1 encoder frames give no audio embedding (2 needed)"))
            << log.all();
    }
}

TEST(GraniteNarRun, GraphsThatDoNotFit) {
    // The decoder needs audio and text positions; the projector's width must
    // split into its heads, which nothing at load checks: the run gives 4.
    Spec spec = forced();
    // The projector is 8 wide here and 8 % 3 is 2, so the heads can't share it evenly.
    spec.prj_heads = 3;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // One count is zero at a time, so each is shown to be refused by itself, before a graph
    // exists. The projector's heads play no part in this.
    for (const auto & [audio, text] : {std::pair{0, 8}, std::pair{5, 0}}) {
        ggml_context_ptr ctx(ggml_init(ggml_init_params{16u << 20, nullptr, true}));
        LogLines log;
        EXPECT_EQ(gn::build_forward_graph(ctx.get(), m.get().weights, m.get().hparams, audio, text, true, false).graph,
                  nullptr);
        EXPECT_TRUE(log.has("granite_nar decoder: invalid (n_audio=" + std::to_string(audio) +
                            ", n_text=" + std::to_string(text) + ")"))
            << log.all();
    }
    const std::vector<float> pcm = granite_nar::clip(8000);
    LogLines log;
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.has("granite_nar projector: prj_hidden (8) % n_heads (3) != 0")) << log.all();
}

TEST(GraniteNarRun, AudioEmbeddingsUndoTheDecoderScale) {
    // The decoder multiplies every embedding; the run divides the audio ones
    // beforehand, unless the multiplier is 0 or below.
    const std::vector<float> pcm = granite_nar::clip(16000);
    std::vector<std::vector<float>> seen;
    // At 2 the stored embeddings are half the size. At 0 and -1 they are stored as they are, which
    // also avoids a division by zero.
    for (const float multiplier : {2.0f, 0.0f, -1.0f}) {
        Spec spec = forced();
        spec.embedding_multiplier = multiplier;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK) << multiplier;
        // Copied out because the model and its session end with this pass of the loop.
        seen.push_back(m.state().audio_embeddings);
    }
    ASSERT_FALSE(seen[0].empty());
    // Halving and doubling change only the exponent of a float, so the values come back bit for
    // bit and exact comparison is right. A multiplier such as 3 could round and would need a
    // tolerance.
    for (float & v : seen[0]) v *= 2.0f;
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[1], seen[2]);
}

TEST(GraniteNarRun, TaskAndAbort) {
    // The file may claim translation; the run still only transcribes.
    Spec spec = forced();
    spec.translate = true;
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const int n = 8000;
    const std::vector<float> pcm = granite_nar::clip(n);
    transcribe_session * s = m.session.get();
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    p.target_language = "en";
    LogLines log;
    // The refusal comes from the run itself, since the file claims the task. The same session is
    // used again below with no parameters.
    EXPECT_EQ(transcribe_run(s, pcm.data(), n, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK) << log.all();
    EXPECT_TRUE(log.has("granite_nar run: translation is not supported")) << log.all();

    // Asked before each stage: stopping at the first, second or third.
    static int asked = 0;
    static int stop_at = 0;
    m.state().abort_callback = [](void *) { return ++asked == stop_at; };
    for (const int stage : {1, 2, 3}) {
        asked = 0;
        stop_at = stage;
        EXPECT_EQ(transcribe_run(s, pcm.data(), n, nullptr), TRANSCRIBE_ERR_ABORTED) << stage;
        // The embeddings are made between the second and the third question: stopping at 1 or 2
        // leaves none, stopping at 3 leaves them in the state.
        EXPECT_EQ(m.state().audio_embeddings.empty(), stage < 3) << stage;
        // Cleared so that what one stage left behind can't be taken for the work of the next.
        m.state().audio_embeddings.clear();
    }
    // The callback stays installed, but the count is raised before it is compared and so never
    // equals 0. This run goes to its end after three aborted ones.
    stop_at = 0;
    EXPECT_EQ(transcribe_run(s, pcm.data(), n, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(s), " hello");
}

// With a dump folder the decoder's logits come back and the host takes their
// argmax: the text stays that of the forced ids, and each stage is dumped.
void dumps_keep_the_text() {
    TempDir dir;
    // Set before the model is loaded, so the load and the run both see the folder. The folder
    // object lives to the end of the function, past the file checks.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    Loaded m(forced());
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = granite_nar::clip(16000);
    ASSERT_EQ(transcribe_run(m.session.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(m.session.get()), " hello");
    for (const char * name : {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                              "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out",
                              "enc.ctc_logits", "enc.bpe_pooled", "proj.qformer.out", "proj.out", "dec.flat_embeds",
                              "dec.text_logits"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".json"))) << name;
}

// The variable is set for the whole process and not removed, so the body gets a process of its own
// and other tests write no dumps.
TEST(GraniteNarRun, DumpsKeepTheText) { in_fresh_process(dumps_keep_the_text); }

}  // namespace
