// Voxtral Realtime streaming through the operations table: the stream
// options, feeds of any size against the offline run, the pass interval, the
// update record, bounded memory on long streams, the decoder's ring and
// position cap, and the guards around an open stream.
#include "api/registry.h"
#include "arch/voxtral_realtime/stream.h"
#include "log_lines.h"
#include "support/scoped_env.h"
#include "voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral_realtime::clip_for_tokens;
using orvel::test::voxtral_realtime::Loaded;
using orvel::test::voxtral_realtime::run_params;
namespace vr = transcribe::voxtral_realtime;

const transcribe::ArchOps & ops() { return *transcribe::find_arch("voxtral_realtime"); }

struct Options {
    transcribe_voxtral_realtime_stream_ext ext;
    transcribe_stream_params params;
    Options(int32_t delay, int32_t interval) {
        transcribe_voxtral_realtime_stream_ext_init(&ext);
        ext.num_delay_tokens = delay;
        ext.process_interval_ms = interval;
        params = {sizeof params, &ext};
    }
};

transcribe_stream_update update_record() {
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    return u;
}

// Begins, feeds `piece` samples at a time and finalises: the final text.
std::string stream(Loaded & m, const std::vector<float> & pcm, size_t piece, int32_t delay = 30,
                   int32_t interval = -1) {
    const Options o(delay, interval);
    transcribe_session * s = m.session.get();
    EXPECT_EQ(ops().stream_begin(s, nullptr, &o.params), TRANSCRIBE_OK);
    for (size_t at = 0; at < pcm.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        EXPECT_EQ(ops().stream_feed(s, pcm.data() + at, n, nullptr), TRANSCRIBE_OK);
    }
    EXPECT_EQ(ops().stream_finalize(s, nullptr), TRANSCRIBE_OK);
    return m.state().full_text;
}

std::string offline(Loaded & m, const std::vector<float> & pcm) {
    const transcribe_run_params p = run_params();
    EXPECT_EQ(transcribe_run(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_OK);
    return m.state().full_text;
}

TEST(VoxtralRealtimeStream, Options) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const struct {
        int32_t delay, interval;
        transcribe_status status;
    } cases[] = {{16, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                 {15, -1, TRANSCRIBE_OK},  {30, 0, TRANSCRIBE_OK}, {-1, 500, TRANSCRIBE_OK},
                 {1, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT}};
    for (const auto & c : cases) {
        const Options o(c.delay, c.interval);
        EXPECT_EQ(ops().stream_validate(s, nullptr, &o.params), c.status) << c.delay << " " << c.interval;
    }
    Options small(-1, -1);
    small.ext.struct_size = 16;
    EXPECT_EQ(ops().stream_validate(s, nullptr, &small.params), TRANSCRIBE_ERR_STRUCT_SIZE);
    Options other(-1, -1);
    other.ext.kind = TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T');
    EXPECT_EQ(ops().stream_validate(s, nullptr, &other.params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ops().stream_validate(s, nullptr, nullptr), TRANSCRIBE_OK);

    // No options: the file's delay and a pass per second of audio.
    ASSERT_EQ(ops().stream_begin(s, nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().live.delay, 6);
    EXPECT_EQ(m.state().live.interval_ms, 1000);
    EXPECT_EQ(m.state().ada_delay, 6);
    const Options own(-1, 0);
    ASSERT_EQ(ops().stream_begin(s, nullptr, &own.params), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().live.delay, 6);
    EXPECT_EQ(m.state().live.interval_ms, 0);
    ops().stream_reset(s);
}

// How the audio is cut into feeds changes only which pass does the work; with
// the offline delay and a decoder window longer than the stream the text is
// the offline run's.
TEST(VoxtralRealtimeStream, FeedsOfAnySizeGiveTheOfflineText) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip_for_tokens(100);
    const std::string want = offline(m, pcm);
    ASSERT_FALSE(want.empty());
    for (const size_t piece : {size_t{1}, size_t{160}, size_t{16000}, pcm.size()})
        EXPECT_EQ(stream(m, pcm, piece), want) << piece;
    EXPECT_EQ(stream(m, pcm, 700, 30, 0), want);
    EXPECT_EQ(m.state().segments.size(), 1u);
    EXPECT_EQ(m.state().segments[0].t1_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
}

TEST(VoxtralRealtimeStream, PassInterval) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const vr::StreamState & live = m.state().live;
    const std::vector<float> pcm = clip_for_tokens(100);

    // -1: a pass once 1000 ms of new audio arrived.
    const Options second(-1, -1);
    ASSERT_EQ(ops().stream_begin(s, nullptr, &second.params), TRANSCRIBE_OK);
    ASSERT_EQ(ops().stream_feed(s, pcm.data(), 15999, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(live.consumed, 0);
    ASSERT_EQ(ops().stream_feed(s, pcm.data() + 15999, 1, nullptr), TRANSCRIBE_OK);
    EXPECT_GT(live.consumed, 0);

    // 0: a pass on every feed, an empty one too; nothing is decoded before
    // the prompt's audio tokens exist.
    const Options every(6, 0);
    ASSERT_EQ(ops().stream_begin(s, nullptr, &every.params), TRANSCRIBE_OK);
    const int32_t prompt = 32 + 6 + 1;
    int64_t consumed = 0;
    bool decoded = false;
    for (size_t at = 0; at < pcm.size(); at += 1280) {
        ASSERT_EQ(ops().stream_feed(s, pcm.data() + at, 1280, nullptr), TRANSCRIBE_OK);
        EXPECT_GT(live.consumed, consumed) << at;
        consumed = live.consumed;
        if (live.available < prompt) {
            EXPECT_EQ(m.state().full_text, "") << at;
        }
        decoded = decoded || !live.tokens.empty();
    }
    EXPECT_TRUE(decoded);
    // The empty feed's pass releases the samples the last one consumed.
    const size_t buffered = live.samples.size();
    ASSERT_EQ(ops().stream_feed(s, nullptr, 0, nullptr), TRANSCRIBE_OK);
    EXPECT_LT(live.samples.size(), buffered);
    EXPECT_EQ(live.last_pass_size, live.samples.size());

    // The longest interval's sample count does not wrap.
    const Options longest(6, INT32_MAX);
    ASSERT_EQ(ops().stream_begin(s, nullptr, &longest.params), TRANSCRIBE_OK);
    ASSERT_EQ(ops().stream_feed(s, pcm.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(live.consumed, 0);
    ops().stream_reset(s);
}

TEST(VoxtralRealtimeStream, UpdateRecord) {
    Loaded m(voxtral_realtime_scripted());  // ends at once: the text stays empty
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip_for_tokens(90);
    ASSERT_EQ(ops().stream_begin(s, nullptr, nullptr), TRANSCRIBE_OK);
    transcribe_stream_update u = update_record();
    u.pending_ms = 7;
    ASSERT_EQ(ops().stream_feed(s, pcm.data(), 8000, &u), TRANSCRIBE_OK);
    EXPECT_FALSE(u.text_changed);
    EXPECT_EQ(u.received_ms, 500);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, 0);
    ASSERT_EQ(ops().stream_feed(s, pcm.data() + 8000, 8020, &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.received_ms, 1001);
    EXPECT_EQ(m.state().stream.received_us, 16020 * 1000000LL / 16000);
    u = update_record();
    ASSERT_EQ(ops().stream_finalize(s, &u), TRANSCRIBE_OK);
    EXPECT_TRUE(u.text_changed);
    EXPECT_EQ(m.state().full_text, "");
    EXPECT_EQ(u.received_ms, 1001);
    EXPECT_EQ(u.committed_ms, 1001);
}

// A session never begun, or reset, has no caches to feed; a stream in
// progress refuses offline runs, which would replace its decoder cache.
TEST(VoxtralRealtimeStream, GuardsAroundAnOpenStream) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    transcribe_session * s = m.session.get();
    const std::vector<float> pcm = clip_for_tokens(100);
    EXPECT_EQ(ops().stream_feed(s, pcm.data(), 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ops().stream_finalize(s, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    const std::string want = offline(m, pcm);

    const Options o(30, -1);
    ASSERT_EQ(ops().stream_begin(s, nullptr, &o.params), TRANSCRIBE_OK);
    ASSERT_EQ(ops().stream_feed(s, pcm.data(), 20000, nullptr), TRANSCRIBE_OK);
    const transcribe_run_params p = run_params();
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ops().stream_feed(s, pcm.data() + 20000, static_cast<int>(pcm.size()) - 20000, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(ops().stream_finalize(s, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(m.state().full_text, want);
    EXPECT_EQ(offline(m, pcm), want);  // finalised: runs again

    ASSERT_EQ(ops().stream_begin(s, nullptr, &o.params), TRANSCRIBE_OK);
    ops().stream_reset(s);
    EXPECT_EQ(ops().stream_feed(s, pcm.data(), 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(offline(m, pcm), want);
}

TEST(VoxtralRealtimeStream, EncoderCacheFitsAPassAfterCompaction) {
    VoxtralRealtimeSpec spec;
    const struct {
        int32_t window, rows;
    } cases[] = {{64, 1536}, {1024, 1536}, {1025, 1537}, {1100, 1612}};
    for (const auto & c : cases) {
        spec.enc_window = c.window;
        GgufWriter w;
        add_voxtral_realtime_metadata(w, spec);
        transcribe::voxtral_realtime::HParams hp;
        ASSERT_EQ(vr::read_hparams(w.context(), hp), TRANSCRIBE_OK);
        EXPECT_EQ(vr::encoder_cache_rows(hp), c.rows) << c.window;
    }
}

// Past the encoder cache's rows it is compacted and the tokens stay the
// offline run's, for a window above 1024 too; samples and audio tokens are
// released as they are used.
TEST(VoxtralRealtimeStream, LongStreamKeepsMemoryBounded) {
    const std::vector<float> pcm = clip_for_tokens(73 + 440);  // 35.2 s: 1760 encoder frames
    for (const int32_t window : {64, 1100}) {
        VoxtralRealtimeSpec spec;
        spec.enc_window = window;
        Loaded m(spec);
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        const std::string want = offline(m, pcm);
        const ScopedEnv timing("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", "1");
        LogLines log;
        EXPECT_EQ(stream(m, pcm, 4000), want) << window;
        const vr::StreamState & live = m.state().live;
        EXPECT_GT(live.ring_base, 0) << window;
        EXPECT_EQ(live.ring_base + live.write_slot, live.encoded) << window;
        EXPECT_LT(live.samples.size(), 16000u);
        EXPECT_LE(live.store.size() / static_cast<size_t>(m.get().hparams.dec_hidden), 2u);
        EXPECT_TRUE(log.has("[stream-mem] retained PCM=")) << log.all();
        EXPECT_TRUE(log.has("[stream-timing] mel=")) << log.all();
    }
}

TEST(VoxtralRealtimeStream, DecoderRingAndPositionCap) {
    VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
    spec.decoder.cycle(spec.pad(), {spec.vocab.id("a")});
    spec.dec_window = 48;  // above the prompt of 39
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    // A cache of exactly the window: every position after the prompt writes
    // row pos mod 48 and the decode goes on past it.
    m.state().kv.free();
    const std::vector<float> pcm = clip_for_tokens(150);
    const std::string text = stream(m, pcm, 16000, 6);
    EXPECT_EQ(m.state().kv.n_ctx, 48);
    const int64_t total = m.state().live.total;
    EXPECT_EQ(text, std::string(static_cast<size_t>(total - 39 + 1), 'a'));
    EXPECT_FALSE(m.state().truncated);

    VoxtralRealtimeSpec capped = spec;
    capped.dec_max_positions = 60;
    Loaded c(capped);
    ASSERT_EQ(c.status, TRANSCRIBE_OK);
    LogLines log;
    EXPECT_EQ(stream(c, pcm, 16000, 6), std::string(60 - 39 + 1, 'a'));
    EXPECT_TRUE(c.state().truncated);
    const std::string warning = "voxtral_realtime: output truncated at the 60-token context cap";
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [&](const std::string & l) { return l.find(warning) != std::string::npos; }),
              1)
        << log.all();
}

}  // namespace
