// Parakeet streaming through the family table's stream slots: the chunk
// emitter against the whole-input encoder, the cache-aware hooks (pieces,
// forced heads, geometry, failures) and buffered windows.
#include "arch/parakeet/chunk_emitter.h"
#include "arch/parakeet/encode.h"
#include "arch/parakeet/stream.h"
#include "base/dump.h"
#include "log_lines.h"
#include "parakeet_fixture.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::parakeet;
namespace pk = transcribe::parakeet;
using orvel::test::LogLines;
using orvel::test::noise;
using orvel::test::ParakeetLoaded;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;

using orvel::test::cache_aware;

// Biases the joint so that token 1 wins every step whatever the audio says, which lets the tests
// predict exact token counts and frames. The bias is computed from the cache-aware spec, so any
// change to that spec must come before the forced_bias call.
synth::Spec forced_cache_aware() {
    synth::Spec s = cache_aware();
    s.joint_bias = synth::forced_bias(s, 1);
    return s;
}

transcribe_run_params run_defaults() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
}

// The odd starting revision shows a hook that never writes the record: if neither a feed nor the
// finalize filled it in, both reads would give -7 and a check for revision + 1 would fail.
transcribe_stream_update no_update() {
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    u.revision = -7;
    return u;
}

// Calls the family table's slot directly. A null extension asks for the model's default geometry.
// Both parameter records are locals that end with this call, so the session cannot rely on their
// addresses afterwards.
transcribe_status begin(ParakeetLoaded & g, const void * extension = nullptr) {
    const transcribe_run_params params = run_defaults();
    transcribe_stream_params stream{sizeof(transcribe_stream_params), extension};
    return pk::arch.stream_begin(g.handle(), &params, &stream);
}

// Passes a slice of pcm without copying it. Nothing checks the range here, so from + count must
// stay within pcm, and count must fit an int.
transcribe_status feed(ParakeetLoaded & g, const std::vector<float> & pcm, size_t from, size_t count,
                       transcribe_stream_update * update = nullptr) {
    return pk::arch.stream_feed(g.handle(), pcm.data() + from, static_cast<int>(count), update);
}

// The whole stream in pieces of the given sizes, then finalize.
std::vector<pk::TdtToken> stream_in_pieces(ParakeetLoaded & g, const std::vector<float> & pcm,
                                           const std::vector<size_t> & pieces) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // cannot be used in a function that returns a vector.
    EXPECT_EQ(begin(g), TRANSCRIBE_OK);
    size_t at = 0;
    for (size_t n : pieces) {
        EXPECT_EQ(feed(g, pcm, at, n), TRANSCRIBE_OK);
        at += n;
    }
    EXPECT_EQ(pk::arch.stream_finalize(g.handle(), nullptr), TRANSCRIBE_OK);
    // The tokens are returned as a copy, so one run's result survives the next begin on the same
    // session and the two can be compared.
    return g.session().raw_tokens;
}

// Splits total into count non-empty pieces by drawing count - 1 distinct cut points from 1 to
// total - 1 and taking the differences. With total 10 and cuts 3 and 7 the pieces are 3, 4 and 3.
// It needs total of at least 2 and count no larger than total, since the loop ends only once
// enough distinct cuts are found.
std::vector<size_t> random_pieces(size_t total, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<size_t> cuts;
    std::uniform_int_distribution<size_t> at(1, total - 1);
    while (cuts.size() + 1 < static_cast<size_t>(count)) {
        const size_t c = at(rng);
        if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<size_t> pieces;
    size_t last = 0;
    for (size_t c : cuts) {
        pieces.push_back(c - last);
        last = c;
    }
    // The stretch after the last cut closes the list, so the sizes add up to total again; with
    // count 1 it is the whole input.
    pieces.push_back(total - last);
    return pieces;
}

// The four-iterator form of std::equal also returns false when the lengths differ, so a stream
// that merely stops early does not pass. Only id, frame and duration are compared.
bool same_tokens(const std::vector<pk::TdtToken> & a, const std::vector<pk::TdtToken> & b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const pk::TdtToken & x, const pk::TdtToken & y) {
        return x.id == y.id && x.frame == y.frame && x.duration == y.duration;
    });
}

// Five chunks of a 73-frame mel through the emitter against the whole-input
// chunked encoder over the same mel: ten encoder frames.
void streamed_frames_equal_whole_input() {
    ParakeetLoaded g(cache_aware());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    pk::ParakeetSession & s = g.session();
    const pk::ParakeetModel & m = g.model();
    // 73 mel frames are one opening chunk of 9 and four further chunks of 16, which are the sizes
    // the loop below feeds.
    const int mels = 16, total = 9 + 16 * 4, d = 16;
    const std::vector<float> mel = orvel::test::parakeet_features(mels, total);

    s.features = mel;
    pk::EncodeJob job;
    job.hp = &m.hparams;
    job.frames = total;
    job.mel_frames = {total};
    job.samples = {int64_t{total} * 160};
    pk::Encoded whole;
    ASSERT_EQ(pk::encode_features(s, m, job, whole), TRANSCRIBE_OK);
    ASSERT_EQ(whole.frames, 10);
    // Must be copied before the streaming part starts, because every emitted chunk replaces
    // encoder_output.
    const std::vector<float> expected = s.encoder_output;

    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    std::vector<float> streamed;
    for (int k = 0; k < 5; ++k) {
        // Later windows repeat the 9 mel frames before their 16 new ones. Chunk 1 covers frames 0
        // to 24, and chunk 4 starts at 48 and ends with frame 72, the last of the 73.
        const int first = k == 0 ? 0 : 9 + 16 * (k - 1) - 9, frames = k == 0 ? 9 : 25;
        std::vector<float> window(static_cast<size_t>(mels * frames));
        // Both buffers hold one band after another, so cutting out a time range means copying band
        // by band: the row stride shrinks from 73 in mel to 9 or 25 in window.
        for (int b = 0; b < mels; ++b)
            for (int t = 0; t < frames; ++t) window[b * frames + t] = mel[b * total + first + t];
        // The argument after the frame count is 0 for the first chunk, which has no history, and 2
        // for the others, whose windows begin with repeated mel frames. Either way two encoder
        // frames come out, five times two matching the ten of the whole input.
        ASSERT_EQ(pk::emit_streaming_chunk(s, m, window.data(), frames, k == 0 ? 0 : 2, frames, nullptr, nullptr, 0),
                  TRANSCRIBE_OK);
        ASSERT_EQ(s.encoder_output.size(), size_t{2} * d);
        streamed.insert(streamed.end(), s.encoder_output.begin(), s.encoder_output.end());
    }
    // Checked before the value loop, which indexes both vectors by the size of expected.
    ASSERT_EQ(streamed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(streamed[i], expected[i], 1e-4) << "value " << i;
    // Ten encoder frames went through, yet the fill stands at 4: the cache keeps a bounded left
    // context and does not grow with the stream.
    EXPECT_EQ(s.caches.fill, 4);
    if (transcribe::debug::enabled()) {
        EXPECT_EQ(s.stream_graph.builds, 5);  // dumping never reuses a graph
    } else {
        // The first chunk's graph fills the projections; the next one serves the rest.
        EXPECT_EQ(s.stream_graph.builds, 2);
        // This is 7, the number of distinct distances between two new frames and the six keys they
        // can meet (four cached and two new): from one frame ahead to five frames back.
        EXPECT_EQ(s.caches.proj_len, 4 + 2 * 2 - 1);
    }
}

TEST(ParakeetChunkEmitter, StreamedFramesEqualTheWholeInputEncoder) { streamed_frames_equal_whole_input(); }

TEST(ParakeetChunkEmitter, StreamedFramesEqualTheWholeInputEncoderWhileDumping) {
    // The dump switch is read through a global call, so turning it on in a separate process keeps
    // it from changing the graph reuse that other tests count.
    orvel::test::in_fresh_process([] {
        // Declared before the environment variable's guard, so it is destroyed after it: the
        // variable stops naming the directory before the directory object goes away.
        TempDir dir;
        const ScopedEnv dump("TRANSCRIBE_DUMP_DIR", dir.path().string());
        // Has to follow the guard above, so that the variable is already set when the dump code
        // initialises.
        transcribe::debug::init();
        streamed_frames_equal_whole_input();
        EXPECT_TRUE(std::filesystem::exists(dir / "stream.chunk.4.enc_out.f32"));
        EXPECT_TRUE(std::filesystem::exists(dir / "stream.chunk.0.cache_lc_out_1.f32"));
    });
}

TEST(ParakeetChunkEmitter, ShortMaskCountPadsOnesAndZeros) {
    synth::Spec spec = cache_aware();
    spec.spk_kernels = spec.bg_kernel = true;
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    pk::ParakeetSession & s = g.session();
    const std::vector<float> window = orvel::test::parakeet_features(16, 9);
    // The first chunk's output with masks of two pre-encoded frames.
    const auto first_chunk = [&](const float * speaker, const float * background, int count) {
        EXPECT_EQ(begin(g), TRANSCRIBE_OK);
        EXPECT_EQ(pk::emit_streaming_chunk(s, g.model(), window.data(), 9, 0, 9, speaker, background, count),
                  TRANSCRIBE_OK);
        return s.encoder_output;
    };
    // The second entries of half and quarter are exactly the padding values, 1 for the speaker and
    // 0 for the background. That is why passing a count of 1 must reproduce the result of a count
    // of 2.
    const float ones[2] = {1.0f, 1.0f}, zeros[2] = {0.0f, 0.0f}, half[2] = {0.5f, 1.0f}, quarter[2] = {0.25f, 0.0f};
    const std::vector<float> full = first_chunk(half, quarter, 2);
    EXPECT_EQ(first_chunk(half, quarter, 1), full);  // the second frame padded with 1 and 0
    EXPECT_EQ(first_chunk(ones, zeros, 0), first_chunk(ones, zeros, 2));
    // Shows that the masks do reach the output; without this, the equalities here would also hold
    // for an encoder that ignored them.
    EXPECT_NE(first_chunk(ones, zeros, 0), full);
    // A negative count behaves like zero: both frames are padded.
    EXPECT_EQ(first_chunk(ones, zeros, -3), first_chunk(ones, zeros, 0));
}

TEST(ParakeetChunkEmitter, AttentionMaskSeesTheFilledCacheAndEarlierChunks) {
    // Four cached keys (two filled), four queries in chunks of two, one left chunk.
    std::vector<float> mask;
    pk::fill_stream_attention_mask(mask, 4, 4, 2, 2, 1);
    // Keys 0 to 3 are the cache and 4 to 7 the new frames. The two filled slots sit at the cache's
    // right end, so queries 0 and 1 see keys 2 and 3 and their own chunk. Queries 2 and 3 see the
    // chunk before theirs, keys 4 and 5, and their own; the cache lies further back than their one
    // left chunk.
    const char * rows[] = {"..oooo..", "..oooo..", "....oooo", "....oooo"};
    // A visible pair holds exactly 0 and a hidden one something else, as in a mask that is added
    // to the attention scores.
    for (int q = 0; q < 4; ++q)
        for (int j = 0; j < 8; ++j)
            EXPECT_EQ(mask[q * 8 + j] == 0.0f, rows[q][j] == 'o') << "query " << q << " key " << j;
}

TEST(ParakeetCacheAwareStream, PiecesGiveTheTokensOfOneFeed) {
    synth::Spec spec = cache_aware();
    spec.weight_scale = 3.0f;
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(48000, 9);
    const std::vector<pk::TdtToken> whole = stream_in_pieces(g, pcm, {pcm.size()});
    // Two empty token lists would compare as equal, so the comparison means something only if the
    // single feed produced tokens.
    ASSERT_FALSE(whole.empty());
    const std::vector<pk::TdtToken> pieces = stream_in_pieces(g, pcm, random_pieces(pcm.size(), 37, 4));
    EXPECT_TRUE(same_tokens(whole, pieces)) << whole.size() << " vs " << pieces.size();
    // The samples behind the next window are dropped as the stream goes.
    EXPECT_LT(g.session().stream_samples.size(), size_t{4000});
}

TEST(ParakeetCacheAwareStream, ForcedHeadGivesTenTokensOnEveryFrame) {
    ParakeetLoaded g(forced_cache_aware());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(48000);
    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    transcribe_stream_update u = no_update();
    // Too little audio for the front end: nothing happens yet.
    ASSERT_EQ(feed(g, pcm, 0, 100, &u), TRANSCRIBE_OK);
    EXPECT_FALSE(u.text_changed);
    // 100 samples at 16 kHz last 6.25 ms, and the reported time is cut to whole milliseconds.
    EXPECT_EQ(u.received_ms, 6);
    EXPECT_EQ(u.committed_ms, 0);
    ASSERT_EQ(feed(g, pcm, 100, 24000 - 100, &u), TRANSCRIBE_OK);
    EXPECT_TRUE(u.text_changed);
    EXPECT_EQ(u.received_ms, 1500);
    EXPECT_GT(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, u.received_ms - u.committed_ms);
    EXPECT_EQ(transcribe_n_tokens(g.handle()), static_cast<int>(g.session().raw_tokens.size()));
    ASSERT_EQ(feed(g, pcm, 24000, 24000, &u), TRANSCRIBE_OK);
    // Kept aside because finalize writes into the same record; finishing a stream that changes the
    // text raises the revision by exactly one.
    const int32_t revision = u.revision;
    ASSERT_EQ(pk::arch.stream_finalize(g.handle(), &u), TRANSCRIBE_OK);
    EXPECT_TRUE(u.text_changed);
    EXPECT_EQ(u.revision, revision + 1);
    EXPECT_EQ(u.committed_ms, 3000);
    EXPECT_EQ(u.pending_ms, 0);

    const std::vector<pk::TdtToken> & raw = g.session().raw_tokens;
    // 39 encoder frames with ten tokens each. The forced head never yields a blank, so what ends a
    // frame is the limit of ten symbols.
    ASSERT_EQ(raw.size(), 390u);
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(raw[i].id, 1);
        EXPECT_EQ(raw[i].frame, static_cast<int32_t>(i / 10)) << i;
    }
    ASSERT_EQ(transcribe_n_tokens(g.handle()), 390);
    transcribe_token t;
    t.struct_size = sizeof t;
    ASSERT_EQ(transcribe_get_token(g.handle(), 389, &t), TRANSCRIBE_OK);
    // Token 389 belongs to frame 389 / 10 = 38 and spans one 80 ms frame, 3040 to 3120 ms. Its end
    // lies past the 3000 ms received, so token times follow the frame grid here.
    EXPECT_EQ(t.t0_ms, 38 * 80);
    EXPECT_EQ(t.t1_ms, 39 * 80);
    EXPECT_EQ(transcribe_n_segments(g.handle()), 0);
    EXPECT_EQ(std::string(transcribe_full_text(g.handle())).substr(0, 4), "a a ");
}

TEST(ParakeetCacheAwareStream, StreamWithoutTokensEndsWithoutResult) {
    synth::Spec spec = cache_aware();
    spec.joint_bias = synth::forced_bias(spec, synth::classes(spec) - 1);  // the blank always wins
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000);
    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    ASSERT_EQ(feed(g, pcm, 0, pcm.size()), TRANSCRIBE_OK);
    transcribe_stream_update u = no_update();
    ASSERT_EQ(pk::arch.stream_finalize(g.handle(), &u), TRANSCRIBE_OK);
    EXPECT_FALSE(u.text_changed);
    // The committed time follows the audio, not the text: it reaches the full 1000 ms although no
    // token was produced.
    EXPECT_EQ(u.committed_ms, 1000);
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 0);
}

TEST(ParakeetCacheAwareStream, GeometryRefusals) {
    synth::Spec spec = forced_cache_aware();
    ParakeetLoaded g(spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    struct Case {
        const char * name;
        uint64_t size;
        uint32_t kind;
        int32_t right;
        transcribe_status status;
        const char * text;
    };
    const uint32_t pkst = TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T'), pkbs = TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S');
    // Every row passes a complete record and varies only what it declares about itself: the size,
    // the kind or the requested right context.
    const Case cases[] = {
        {"model_default", 24, pkst, -1, TRANSCRIBE_OK, ""},
        {"menu_entry", 24, pkst, 1, TRANSCRIBE_OK, ""},
        {"not_in_menu", 24, pkst, 13, TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "parakeet: requested att_context_right=13 not in model's training menu; available: 1 "},
        {"below_minus_one", 24, pkst, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"short_record", 20, pkst, -1, TRANSCRIBE_ERR_STRUCT_SIZE, ""},
        {"header_only", 12, pkst, -1, TRANSCRIBE_ERR_STRUCT_SIZE, ""},
        {"buffered_kind", 32, pkbs, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, ""},
    };
    for (const Case & c : cases) {
        transcribe_parakeet_stream_ext ext{c.size, c.kind, 0, c.right};
        transcribe_stream_params stream{sizeof stream, &ext};
        const transcribe_run_params params = run_defaults();
        // A new capture for each row, so a message logged for an earlier row cannot satisfy this
        // one. Validate and begin share it, so the text may come from either.
        LogLines log;
        EXPECT_EQ(pk::arch.stream_validate(g.handle(), &params, &stream), c.status) << c.name;
        EXPECT_EQ(pk::arch.stream_begin(g.handle(), &params, &stream), c.status) << c.name;
        EXPECT_TRUE(log.has(c.text)) << c.name << "\n" << log.all();
    }
    // Which extension kinds are accepted depends on the loaded model: a cache-aware one takes its
    // own kind and turns down the buffered one.
    EXPECT_FALSE(pk::arch.accepts_ext_kind(&g.model(), TRANSCRIBE_EXT_SLOT_STREAM, pkbs));
    EXPECT_TRUE(pk::arch.accepts_ext_kind(&g.model(), TRANSCRIBE_EXT_SLOT_STREAM, pkst));

    // A model without a streaming attention style loads normally and refuses only when a stream is
    // begun.
    ParakeetLoaded regular(synth::tiny());
    const transcribe_run_params params = run_defaults();
    EXPECT_EQ(pk::arch.stream_begin(regular.handle(), &params, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

bool abort_always(void *) { return true; }

TEST(ParakeetCacheAwareStream, FeedArgumentsAbortAndWarnings) {
    ParakeetLoaded g(forced_cache_aware());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const char * terms[] = {"hello", "x"};
    transcribe_run_params params = run_defaults();
    params.vocabulary = terms;
    params.n_vocabulary = 2;
    {
        LogLines log;
        ASSERT_EQ(pk::arch.stream_begin(g.handle(), &params, nullptr), TRANSCRIBE_OK);
        EXPECT_TRUE(log.has("parakeet: vocabulary terms are not applied on the streaming API yet; ignoring 2 term(s) "
                            "(use transcribe_run)"));
    }
    const std::vector<float> pcm = noise(16000);
    // A negative count and a null pointer with a positive count are both refused, while a null
    // pointer with no samples is an accepted empty feed.
    EXPECT_EQ(pk::arch.stream_feed(g.handle(), pcm.data(), -1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::arch.stream_feed(g.handle(), nullptr, 5, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::arch.stream_feed(g.handle(), nullptr, 0, nullptr), TRANSCRIBE_OK);
    // Installed after begin and removed again below. The next feed succeeds without a new begin,
    // so an abort, unlike a failure after the compute, does not block the stream.
    g.session().abort_callback = abort_always;
    EXPECT_EQ(feed(g, pcm, 0, pcm.size()), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(g.session().aborted);
    g.session().abort_callback = nullptr;

    // A reset drops the samples and keeps the text.
    ASSERT_EQ(feed(g, pcm, 0, pcm.size()), TRANSCRIBE_OK);
    const int tokens = transcribe_n_tokens(g.handle());
    ASSERT_GT(tokens, 0);
    pk::arch.stream_reset(g.handle());
    EXPECT_TRUE(g.session().stream_samples.empty());
    EXPECT_EQ(transcribe_n_tokens(g.handle()), tokens);
}

TEST(ParakeetCacheAwareStream, FailureAfterTheComputeHoldsUntilTheNextBegin) {
    // A TDT head fails the first chunk after the encoder ran: the caches are
    // ahead of the decoder, so the stream refuses to go on.
    ParakeetLoaded g(cache_aware("tdt"));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000);
    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    EXPECT_EQ(feed(g, pcm, 0, 8000), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(feed(g, pcm, 8000, 8000), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pk::arch.stream_finalize(g.handle(), nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    // The failed chunk is not counted as consumed, even though its encoder pass ran.
    EXPECT_EQ(g.session().caches.consumed, 0);

    ParakeetLoaded r(forced_cache_aware());
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    ASSERT_EQ(begin(r), TRANSCRIBE_OK);
    ASSERT_EQ(feed(r, pcm, 0, 8000), TRANSCRIBE_OK);
    pk::HostDecoderWeights & host = r.model().host;
    // Changing the head kind in mid-stream makes the decoder refuse a chunk after an earlier one
    // succeeded. The 4000 samples fed next are 25 mel frames, more than the 16 a later chunk
    // takes, so a chunk is due and the failure is reached.
    host.head_kind = pk::HEAD_TDT;
    EXPECT_EQ(feed(r, pcm, 8000, 4000), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    host.head_kind = pk::HEAD_RNNT;
    // The head is valid again, yet the feed still returns the earlier status: the failure is held
    // by the stream and only the next begin clears it.
    EXPECT_EQ(feed(r, pcm, 12000, 4000), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    ASSERT_EQ(begin(r), TRANSCRIBE_OK);
    EXPECT_EQ(feed(r, pcm, 0, pcm.size()), TRANSCRIBE_OK);
}

}  // namespace

namespace {

// Windows of L = 4, C = 2 and R = 1 encoder frames of 1280 samples (80 ms).
synth::Spec buffered(bool forced_head = true) {
    synth::Spec s = synth::tiny();
    s.head = "rnnt";
    s.style = "chunked_limited_with_rc";
    s.att_left = 4;
    s.att_right = 1;
    // The three chunk lists form the training menu against which a requested geometry is checked.
    // A forced head suits tests that count tokens; the scaled weights suit those that need tokens
    // depending on the audio.
    s.chunk_left = {2, 4};
    s.chunk_chunk = {2};
    s.chunk_right = {1};
    if (forced_head) {
        s.joint_bias = synth::forced_bias(s, 1);
    } else {
        s.weight_scale = 3.0f;
    }
    return s;
}

constexpr int64_t kFrame = 1280;

// The sizes are in milliseconds, and -1 in any field selects the model's default for it.
transcribe_status begin_buffered(ParakeetLoaded & g, int32_t left_ms, int32_t chunk_ms, int32_t right_ms) {
    transcribe_parakeet_buffered_stream_ext ext{sizeof ext, TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S'), 0, left_ms, chunk_ms,
                                                right_ms};
    return begin(g, &ext);
}

TEST(ParakeetBufferedStream, GeometryFromTheMenuOrTheExtension) {
    ParakeetLoaded g(buffered());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    struct Case {
        const char * name;
        int32_t left, chunk, right;
        transcribe_status status;
        int32_t frames[3];
        const char * text;
    };
    // Zero is allowed for the left and right context but not for the chunk. A geometry outside the
    // menu still runs, with a notice. In the last row 120000 ms is a valid multiple of 80, but
    // 1500 + 1 + 0 frames make 120080 ms, just over the limit.
    const Case cases[] = {
        {"defaults", -1, -1, -1, TRANSCRIBE_OK, {4, 2, 1}, ""},
        {"zero_sides", 0, 160, 0, TRANSCRIBE_OK, {0, 2, 0},
         "parakeet buffered: (L, C, R) = (0, 2, 0) encoder frames is outside the training menu (L=2,4, C=2, R=1,); "
         "running it as requested"},
        {"zero_chunk", -1, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, {},
         "parakeet buffered: requested chunk = 0 encoder frames (0 ms); the chunk must be at least one 80 ms encoder "
         "frame"},
        {"not_a_frame_multiple", 100, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, {},
         "parakeet buffered: requested (L, C, R)_ms = (100, -1, -1) is invalid. Use -1 on any field to select the model "
         "default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"below_minus_one", -1, -1, -80, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, "is invalid"},
        {"over_two_minutes", 120000, 80, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, {},
         "parakeet buffered: requested (L, C, R) = (1500, 1, 0) encoder frames spans more than the 120 s "
         "buffered-window limit (left + chunk + right)"},
    };
    for (const Case & c : cases) {
        LogLines log;
        EXPECT_EQ(begin_buffered(g, c.left, c.chunk, c.right), c.status) << c.name;
        EXPECT_TRUE(log.has(c.text)) << c.name << "\n" << log.all();
        // A refused begin leaves no geometry to compare, and the frames of those rows are empty.
        if (c.status != TRANSCRIBE_OK) continue;
        const pk::BufferedStream & w = g.session().buffered;
        EXPECT_EQ(w.left_frames, c.frames[0]) << c.name;
        EXPECT_EQ(w.chunk_frames, c.frames[1]) << c.name;
        EXPECT_EQ(w.right_frames, c.frames[2]) << c.name;
        EXPECT_EQ(w.chunk_samples, c.frames[1] * kFrame) << c.name;
    }
    // Validation gives the same statuses without the notice.
    transcribe_parakeet_buffered_stream_ext ext{sizeof ext, TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S'), 0, 0, 160, 0};
    transcribe_stream_params stream{sizeof stream, &ext};
    LogLines log;
    EXPECT_EQ(pk::arch.stream_validate(g.handle(), nullptr, &stream), TRANSCRIBE_OK);
    EXPECT_FALSE(log.has("outside the training menu"));
    // stream points at ext, so edits to ext are seen by the next validate call without rebuilding
    // the parameters.
    ext.struct_size = 28;
    EXPECT_EQ(pk::arch.stream_validate(g.handle(), nullptr, &stream), TRANSCRIBE_ERR_STRUCT_SIZE);
    // The full size is restored first, so that the wrong kind is the only reason left for the
    // refusal.
    ext.struct_size = 32;
    ext.kind = TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T');
    EXPECT_EQ(pk::arch.stream_validate(g.handle(), nullptr, &stream), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(ParakeetBufferedStream, WindowsWaitForTheirAudioAndKeepTheirLeftContext) {
    ParakeetLoaded g(buffered());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(20 * kFrame);
    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    const pk::BufferedStream & w = g.session().buffered;
    size_t at = 0;
    // Feeds up to an absolute sample position, sending only what has not been sent yet. Ends must
    // therefore never decrease.
    const auto feed_to = [&](int64_t end) {
        EXPECT_EQ(feed(g, pcm, at, static_cast<size_t>(end) - at), TRANSCRIBE_OK);
        at = static_cast<size_t>(end);
    };
    // The first window needs C + R frames, every later one C more.
    feed_to(3 * kFrame - 1);
    EXPECT_EQ(w.chunk_index, 0);
    feed_to(3 * kFrame);
    EXPECT_EQ(w.chunk_index, 1);
    // Each window adds its two chunk frames to the context of the next one until the limit of four
    // is reached, so the values go 0, 2, 4 and then stay.
    const int32_t lefts[] = {0, 2, 4, 4, 4};
    EXPECT_EQ(w.left_available, 0);
    // Window k becomes due at 3 + 2(k - 1) frames, for example 5 frames or 6400 samples for the
    // second. Stopping one sample short and then adding it pins the threshold exactly.
    for (int k = 2; k <= 5; ++k) {
        feed_to((3 + 2 * (k - 1)) * kFrame - 1);
        EXPECT_EQ(w.chunk_index, k - 1);
        feed_to((3 + 2 * (k - 1)) * kFrame);
        EXPECT_EQ(w.chunk_index, k);
        EXPECT_EQ(w.left_available, lefts[k - 1] * kFrame) << "window " << k;
    }
    // Each window decodes its chunk: two frames of ten forced tokens.
    EXPECT_EQ(g.session().raw_tokens.size(), 5u * 2 * 10);
    EXPECT_EQ(g.session().raw_tokens.back().frame, 9);
}

TEST(ParakeetBufferedStream, FinalizeDecodesThePendingLookAheadWithinTheReceivedAudio) {
    ParakeetLoaded g(buffered());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(3 * kFrame);
    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    transcribe_stream_update u = no_update();
    ASSERT_EQ(feed(g, pcm, 0, pcm.size(), &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.committed_ms, 160);  // the look-ahead frame is not final yet
    EXPECT_EQ(u.pending_ms, 80);
    // Two chunk frames of ten tokens. The look-ahead frame was encoded as context only, so its
    // tokens must not show up before finalize.
    ASSERT_EQ(g.session().raw_tokens.size(), 20u);
    ASSERT_EQ(pk::arch.stream_finalize(g.handle(), &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.committed_ms, 240);
    EXPECT_EQ(u.pending_ms, 0);
    const std::vector<pk::TdtToken> & raw = g.session().raw_tokens;
    ASSERT_GT(raw.size(), 20u);
    EXPECT_EQ(raw[20].frame, 2);  // the look-ahead frame
    const int n = transcribe_n_tokens(g.handle());
    for (int i = 0; i < n; ++i) {
        transcribe_token t;
        t.struct_size = sizeof t;
        ASSERT_EQ(transcribe_get_token(g.handle(), i, &t), TRANSCRIBE_OK);
        // Unlike on the cache-aware path, token times stay within the 240 ms of audio received.
        EXPECT_LE(t.t1_ms, 240) << i;
        EXPECT_LE(t.t0_ms, t.t1_ms) << i;
    }
}

TEST(ParakeetBufferedStream, FailedWindowIsRetriedWhereItStood) {
    // Uses the unforced head, since a forced one would emit the same token for any audio and could
    // hide a window decoded from the wrong samples.
    ParakeetLoaded g(buffered(false));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16 * kFrame, 13);
    const std::vector<pk::TdtToken> undisturbed = stream_in_pieces(g, pcm, {5 * kFrame, 5 * kFrame, 6 * kFrame});
    ASSERT_FALSE(undisturbed.empty());

    ASSERT_EQ(begin(g), TRANSCRIBE_OK);
    ASSERT_EQ(feed(g, pcm, 0, 5 * kFrame), TRANSCRIBE_OK);
    // The decoder refuses the next window after its encoder ran.
    pk::HostDecoderWeights & host = g.model().host;
    host.head_kind = pk::HEAD_TDT;
    // Five frames have already served the windows due at 3 and 5, so this feed makes the one at 7
    // due, and that is the one refused.
    EXPECT_EQ(feed(g, pcm, 5 * kFrame, 5 * kFrame), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    host.head_kind = pk::HEAD_RNNT;
    // Continues at frame 10 and does not send the refused feed again. Equal tokens at the end
    // therefore show that its samples were kept and the failed window was run again from them.
    ASSERT_EQ(feed(g, pcm, 10 * kFrame, 6 * kFrame), TRANSCRIBE_OK);
    ASSERT_EQ(pk::arch.stream_finalize(g.handle(), nullptr), TRANSCRIBE_OK);
    EXPECT_TRUE(same_tokens(g.session().raw_tokens, undisturbed));
}

TEST(ParakeetBufferedStream, TenMinutesKeepOnlyTheNextWindowsSamples) {
    ParakeetLoaded g(buffered());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> second = noise(16000, 3);
    ASSERT_EQ(begin_buffered(g, 160, 2560, 80), TRANSCRIBE_OK);  // 2, 32 and 1 frames
    size_t largest = 0;
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(feed(g, second, 0, second.size()), TRANSCRIBE_OK) << i;
        largest = std::max(largest, g.session().stream_samples.size());
    }
    // What the final window may reach back to, a chunk not yet taken and one feed.
    EXPECT_LE(largest, size_t{(35 + 32) * kFrame + 16000});
    // The first window ends at 33 frames and each later one 32 further on, so the remainder is the
    // audio past the last complete window. Here it is 14080 samples, or 11 frames, which puts the
    // position at 9585920, the end of the 234th window with its look-ahead.
    EXPECT_EQ(g.session().buffered.position, 600 * 16000 - (600 * 16000 - 33 * kFrame) % (32 * kFrame));
}

}  // namespace
