// Moonshine streaming streams through the operations table: the extension
// checks and the decode interval, commits waiting for the lookahead, the
// revision and stable-token counters, the frame limit, finalising with and
// without audio, streamed cross keys and values against the offline run, and
// partial decodes in a cache that holds more frames than the stream.
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/stream.h"
#include "ctc_fixture.h"
#include "graph_kit.h"
#include "log_lines.h"
#include "support/moonshine_streaming_model.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::moonshine_streaming;
namespace mss = transcribe::moonshine_streaming;
using Loaded = orvel::test::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>;

Loaded load(const synth::Spec & spec) {
    return Loaded([spec](const std::filesystem::path & p) { synth::write(spec, p); });
}

std::vector<float> tone(int n, float hz = 220.0f) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * hz * static_cast<float>(i) / 16000.0f);
    return pcm;
}

synth::Spec chain(int length) {
    synth::Spec spec = synth::tiny();
    int32_t from = spec.start;
    for (int i = 0; i < length; ++i) from = spec.script[from] = 3 + i;
    spec.script[from] = spec.eos;
    return spec;
}

transcribe_moonshine_streaming_ext ext(int32_t interval_ms) {
    transcribe_moonshine_streaming_ext e{};
    e.struct_size = sizeof e;
    e.kind = mss::kStreamKind;
    e.decode_interval_ms = interval_ms;
    return e;
}

// The stream slots of the family's table on one loaded session.
struct Stream {
    explicit Stream(const synth::Spec & spec) : g(load(spec)) {}
    const transcribe::ArchOps & ops() { return *g.model().ops; }
    mss::MoonshineStreamingSession & s() { return g.session(); }

    transcribe_status begin(const transcribe_moonshine_streaming_ext * e) {
        transcribe_run_params run;
        transcribe_run_params_init(&run);
        const transcribe_stream_params params{sizeof(transcribe_stream_params), e};
        return ops().stream_begin(g.handle(), &run, &params);
    }
    transcribe_status feed(const std::vector<float> & pcm) {
        return ops().stream_feed(g.handle(), pcm.data(), static_cast<int>(pcm.size()), &update);
    }
    transcribe_status finalize() { return ops().stream_finalize(g.handle(), &update); }

    Loaded g;
    transcribe_stream_update update{sizeof(transcribe_stream_update), 0, 0, 0, 0, 0};
};

TEST(MoonshineStreamingStream, ExtensionChecksAndDecodeInterval) {
    synth::Spec spec = chain(2);
    spec.frame_len = 80;  // 320 samples a frame: 240 ms is 12 frames
    Stream st(spec);
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    transcribe_run_params run;
    transcribe_run_params_init(&run);
    struct Case {
        const char * what;
        transcribe_moonshine_streaming_ext e;
        transcribe_status want;
        int32_t frames;  // after a successful begin
    };
    transcribe_moonshine_streaming_ext short_one = ext(0), other = ext(0);
    short_one.struct_size = 20;
    other.kind = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    const Case cases[] = {
        {"20 bytes", short_one, TRANSCRIBE_ERR_STRUCT_SIZE, 0},
        {"another kind", other, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"-2", ext(-2), TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
        {"-1", ext(-1), TRANSCRIBE_OK, 12},
        {"0", ext(0), TRANSCRIBE_OK, 1},
        {"100 ms", ext(100), TRANSCRIBE_OK, 5},
    };
    for (const Case & c : cases) {
        const transcribe_stream_params params{sizeof(transcribe_stream_params), &c.e};
        EXPECT_EQ(st.ops().stream_validate(st.g.handle(), &run, &params), c.want) << c.what;
        EXPECT_EQ(st.begin(&c.e), c.want) << c.what;
        if (c.want == TRANSCRIBE_OK) {
            EXPECT_EQ(st.s().live.decode_step_frames, c.frames) << c.what;
        }
    }
    EXPECT_EQ(st.begin(nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(st.s().live.decode_step_frames, 12);
    EXPECT_EQ(st.ops().stream_begin(st.g.handle(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Frames wait for the lookahead; finalising commits the rest and decodes once.
TEST(MoonshineStreamingStream, CommitsWaitForTheLookahead) {
    Stream st(chain(3));
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    ASSERT_EQ(st.begin(nullptr), TRANSCRIBE_OK);
    const int frame = 64;  // lookahead 1: a frame is stable once the next one is in
    ASSERT_EQ(st.feed(tone(2 * frame - 1)), TRANSCRIBE_OK);
    EXPECT_EQ(st.s().live.n_stable, 0);
    EXPECT_EQ(st.update.committed_ms, 0);
    EXPECT_EQ(st.update.received_ms, 7);  // 127 samples
    EXPECT_EQ(st.update.pending_ms, 7);
    ASSERT_EQ(st.feed(tone(1)), TRANSCRIBE_OK);
    EXPECT_EQ(st.s().live.n_stable, 1);
    EXPECT_EQ(st.update.committed_ms, 4);
    EXPECT_FALSE(st.s().has_result);  // the 240 ms interval has not passed
    const int32_t revision = st.update.revision;
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    EXPECT_EQ(st.s().live.n_stable, 2);
    EXPECT_EQ(st.s().full_text, "hello world moon");
    EXPECT_EQ(st.update.text_changed, 1);
    EXPECT_EQ(st.update.revision, revision + 1);
    EXPECT_EQ(st.update.pending_ms, 0);
    EXPECT_EQ(st.s().stream.reported_tokens, 3);
}

// A decode after every frame: the text never changes, so only finalising
// moves the revision; stable tokens appear from the third partial on.
TEST(MoonshineStreamingStream, RevisionAndStableTokens) {
    Stream st(chain(3));
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    const transcribe_moonshine_streaming_ext every = ext(0);
    ASSERT_EQ(st.begin(&every), TRANSCRIBE_OK);
    std::vector<int32_t> stable, revisions;
    std::vector<uint8_t> changed;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(st.feed(tone(64)), TRANSCRIBE_OK) << i;
        stable.push_back(st.s().stream.reported_tokens);
        revisions.push_back(st.update.revision);
        changed.push_back(st.update.text_changed);
    }
    // The first feed leaves frame 0 waiting for its lookahead.
    EXPECT_EQ(stable, (std::vector<int32_t>{0, 0, 0, 3, 3, 3}));
    EXPECT_EQ(revisions, (std::vector<int32_t>{0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(changed, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    EXPECT_EQ(st.update.revision, 2);
}

TEST(MoonshineStreamingStream, FinalisingWithoutAudio) {
    Stream st(chain(2));
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    ASSERT_EQ(st.begin(nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    EXPECT_FALSE(st.s().has_result);
    EXPECT_EQ(st.update.revision, 1);
    EXPECT_EQ(st.update.text_changed, 0);
    EXPECT_EQ(st.update.received_ms, 0);
}

// Once the position table is full, later audio only moves the received time.
TEST(MoonshineStreamingStream, AfterTheFrameLimitOnlyTheReceivedTimeMoves) {
    synth::Spec spec = chain(2);
    spec.max_positions = 8;
    Stream st(spec);
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    ASSERT_EQ(st.begin(nullptr), TRANSCRIBE_OK);
    orvel::test::LogLines log;
    ASSERT_EQ(st.feed(tone(64 * 10)), TRANSCRIBE_OK);
    EXPECT_TRUE(st.s().live.input_capped);
    EXPECT_TRUE(log.has("moonshine_streaming stream: input reached the model's 8-frame limit")) << log.all();
    EXPECT_TRUE(st.s().live.pcm_buffer.empty());
    const transcribe_stream_update before = st.update;
    ASSERT_EQ(st.feed(tone(1600)), TRANSCRIBE_OK);
    EXPECT_EQ(st.update.received_ms, before.received_ms + 100);
    EXPECT_EQ(st.update.committed_ms, st.update.received_ms);
    EXPECT_EQ(st.update.pending_ms, 0);
    EXPECT_EQ(st.update.revision, before.revision);
    EXPECT_EQ(st.s().live.n_stable, 8);
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    EXPECT_EQ(st.s().full_text, "hello world");
    EXPECT_TRUE(st.s().truncated);
}

// Received time in microseconds outgrows 32 bits within a single large feed.
TEST(MoonshineStreamingStream, TimeCountersHoldLongFeeds) {
    synth::Spec spec = chain(2);
    spec.max_positions = 8;
    Stream st(spec);
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    ASSERT_EQ(st.begin(nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(st.feed(tone(16000 * 200)), TRANSCRIBE_OK);  // 200 s
    EXPECT_EQ(st.update.received_ms, 200000);
}

// Audio in pieces of random sizes commits the cross keys and values the offline run computes.
TEST(MoonshineStreamingStream, RandomPiecesGiveTheOfflineCrossKeysAndValues) {
    synth::Spec spec = synth::tiny();  // random decoder
    spec.windows = {4, 2, 3, 3};
    Stream st(spec);
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    const std::vector<float> pcm = tone(64 * 40, 370.0f);
    ASSERT_NE(transcribe_run(st.g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_ERR_BACKEND);
    const mss::MoonshineStreamingSession & s = st.s();
    ASSERT_EQ(s.kv.n_cross(), 40);
    const size_t per_layer = size_t{40} * static_cast<size_t>(spec.dec_d);
    std::vector<float> k(static_cast<size_t>(ggml_nelements(s.kv.cross.k))), v(k.size());
    ggml_backend_tensor_get(s.kv.cross.k, k.data(), 0, k.size() * sizeof(float));
    ggml_backend_tensor_get(s.kv.cross.v, v.data(), 0, v.size() * sizeof(float));

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> piece(1, 300);
    ASSERT_EQ(st.begin(nullptr), TRANSCRIBE_OK);
    for (size_t at = 0; at < pcm.size();) {
        const size_t n = std::min(pcm.size() - at, static_cast<size_t>(piece(rng)));
        ASSERT_EQ(st.feed(std::vector<float>(pcm.begin() + static_cast<ptrdiff_t>(at), pcm.begin() + static_cast<ptrdiff_t>(at + n))),
                  TRANSCRIBE_OK);
        at += n;
        // The buffer keeps only what the next slice reaches back to.
        EXPECT_LE(static_cast<int64_t>(s.live.pcm_buffer.size()),
                  int64_t{s.live.left_context + s.live.conv_halo + s.live.lookahead + 2} * 64 + 300);
    }
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    ASSERT_EQ(s.live.n_stable, 40);
    for (size_t l = 0; l < static_cast<size_t>(spec.dec_layers); ++l) {
        const std::vector<float> want_k(k.begin() + static_cast<ptrdiff_t>(l * per_layer),
                                        k.begin() + static_cast<ptrdiff_t>((l + 1) * per_layer));
        const std::vector<float> want_v(v.begin() + static_cast<ptrdiff_t>(l * per_layer),
                                        v.begin() + static_cast<ptrdiff_t>((l + 1) * per_layer));
        EXPECT_LT(orvel::test::max_diff(s.live.cross_k_acc[l], want_k), 1e-5) << "layer " << l;
        EXPECT_LT(orvel::test::max_diff(s.live.cross_v_acc[l], want_v), 1e-5) << "layer " << l;
    }
}

// The stream decodes in the cache a longer offline run left behind, kept
// for every partial decode, and ends on the offline run's text.
TEST(MoonshineStreamingStream, PartialDecodesInALargerCacheGiveTheOfflineText) {
    Stream st(synth::tiny());  // random decoder
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    const std::vector<float> pcm = tone(64 * 40, 290.0f), longer = tone(64 * 60, 610.0f);
    ASSERT_NE(transcribe_run(st.g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_ERR_BACKEND);
    const std::string offline = st.s().raw_text;
    ASSERT_FALSE(offline.empty());
    ASSERT_NE(transcribe_run(st.g.handle(), longer.data(), static_cast<int>(longer.size()), nullptr),
              TRANSCRIBE_ERR_BACKEND);
    ASSERT_EQ(st.s().kv.n_cross(), 60);

    const transcribe_moonshine_streaming_ext every = ext(0);
    ASSERT_EQ(st.begin(&every), TRANSCRIBE_OK);
    for (size_t at = 0; at < pcm.size(); at += 200)
        ASSERT_EQ(st.feed(std::vector<float>(pcm.begin() + static_cast<ptrdiff_t>(at),
                                             pcm.begin() + static_cast<ptrdiff_t>(std::min(at + 200, pcm.size())))),
                  TRANSCRIBE_OK);
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    EXPECT_EQ(st.s().raw_text, offline);
    EXPECT_EQ(st.s().kv.n_cross(), 60);  // kept, not made anew for each decode
}

TEST(MoonshineStreamingStream, ResetEmptiesTheStreamAndKeepsItsSettings) {
    Stream st(chain(2));
    ASSERT_EQ(st.g.status, TRANSCRIBE_OK) << st.g.log;
    const transcribe_moonshine_streaming_ext every = ext(0);
    ASSERT_EQ(st.begin(&every), TRANSCRIBE_OK);
    ASSERT_EQ(st.feed(tone(64 * 4)), TRANSCRIBE_OK);
    ASSERT_GT(st.s().live.n_stable, 0);
    st.ops().stream_reset(st.g.handle());
    const mss::StreamState & live = st.s().live;
    EXPECT_EQ(live.n_stable, 0);
    EXPECT_EQ(live.pcm_start, 0);
    EXPECT_TRUE(live.pcm_buffer.empty());
    ASSERT_EQ(live.cross_k_acc.size(), 2u);
    EXPECT_TRUE(live.cross_k_acc[0].empty());
    EXPECT_EQ(live.decode_step_frames, 1);
    ASSERT_EQ(st.feed(tone(64 * 3)), TRANSCRIBE_OK);
    EXPECT_EQ(live.n_stable, 2);
    EXPECT_EQ(st.s().full_text, "hello world");
}

}  // namespace
