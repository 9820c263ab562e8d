// Parakeet multitalker runs through transcribe_run with diarisation on: an
// embedded diariser forced to chosen speaker slots, each speaker transcribed
// by the streaming or the offline passes, in speaker-kernel or masked mode,
// and merged by start time.
#include "arch/parakeet/multitalker.h"
#include "log_lines.h"
#include "parakeet_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::parakeet;
namespace pk = transcribe::parakeet;
using orvel::test::noise;
using orvel::test::ParakeetLoaded;
using orvel::test::ScopedEnv;

// A cache-aware RNN-T file with speaker kernels whose head always says "a",
// and a diariser whose slots have the given biases.
synth::Spec multitalker(std::vector<float> slots) {
    // The forced token makes the text independent of the audio, so noise will do as input and
    // token counts follow from the number of frames alone. A slot with a bias of 8 is active
    // throughout, one with -8 stays silent.
    synth::Spec s = orvel::test::cache_aware();
    s.spk_kernels = s.bg_kernel = true;
    s.joint_bias = synth::forced_bias(s, 1);
    s.diarizer = true;
    s.diarizer_bias = std::move(slots);
    return s;
}

// The init call comes first because it fills the whole struct; fields set before it would be lost.
transcribe_run_params diarized(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = 2;
    p.timestamps = timestamps;
    return p;
}

// The getter is told the size of the caller's struct through struct_size, so that is set before
// the call. EXPECT is used since ASSERT needs a function returning void; after a failure the other
// fields may be unset.
transcribe_segment segment(transcribe_session * s, int i) {
    transcribe_segment seg;
    seg.struct_size = sizeof seg;
    EXPECT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_OK);
    return seg;
}

// A nullopt stands for the default of that choice: streaming for the first, speaker kernels for
// the second.
struct Mode {
    const char * name;
    std::optional<std::string> offline, masking;
};

class ParakeetMultitalkerModes : public testing::TestWithParam<Mode> {};

// The same expectations hold for the four modes, so any difference in segments, tokens or times
// between the passes shows up here. Both variables are set before the model is loaded and stay set
// until after it is destroyed.
TEST_P(ParakeetMultitalkerModes, TwoForcedSpeakersGiveOneSegmentEach) {
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", GetParam().offline);
    const ScopedEnv masking("TRANSCRIBE_MULTITALKER_MODE", GetParam().masking);
    // Slots 0 and 2 are active. Public speaker ids count from 1, so they appear as 1 and 3, which
    // is the 1 + 2 * i below.
    ParakeetLoaded g(multitalker({8.0f, -8.0f, 8.0f, -8.0f}));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(48000);
    const transcribe_run_params params = diarized();
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), &params), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_n_segments(g.handle()), 2);
    // Each speaker has 390 tokens, ten for each of 39 frames, and the two together 780.
    ASSERT_EQ(transcribe_n_tokens(g.handle()), 780);
    for (int i = 0; i < 2; ++i) {
        const transcribe_segment seg = segment(g.handle(), i);
        EXPECT_EQ(seg.speaker_id, 1 + 2 * i);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 3000);  // the last token's duration held within the clip
        EXPECT_EQ(seg.n_tokens, 390);
        // Indices run on through the merged result: the second segment starts at token 390, not at
        // 0. Each token is a word of its own, because its text begins with a space, so word and
        // token indices agree.
        EXPECT_EQ(seg.first_token, 390 * i);
        EXPECT_EQ(seg.first_word, 390 * i);
    }
    // The last token shows the renumbering from the other end: number 389 of the second speaker
    // becomes 779 overall and points to segment 1.
    transcribe_token last;
    last.struct_size = sizeof last;
    ASSERT_EQ(transcribe_get_token(g.handle(), 779, &last), TRANSCRIBE_OK);
    EXPECT_EQ(last.seg_index, 1);
    EXPECT_EQ(last.word_index, 779);
    EXPECT_EQ(last.t1_ms, 3000);
    EXPECT_STREQ(last.text, " a");
    // Speaker segments are a separate list from the transcript segments. Both active slots span
    // the whole 3 s clip, so the two turns overlap completely.
    ASSERT_EQ(transcribe_n_speaker_segments(g.handle()), 2);
    for (int i = 0; i < 2; ++i) {
        transcribe_speaker_segment sp;
        sp.struct_size = sizeof sp;
        ASSERT_EQ(transcribe_get_speaker_segment(g.handle(), i, &sp), TRANSCRIBE_OK);
        EXPECT_EQ(sp.t0_ms, 0);
        EXPECT_EQ(sp.t1_ms, 3000);
        EXPECT_EQ(sp.speaker_id, 1 + 2 * i);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ParakeetMultitalkerModes,
                         testing::Values(Mode{"streaming_kernels", std::nullopt, std::nullopt},
                                         Mode{"streaming_masked", std::nullopt, "masked"},
                                         Mode{"offline_kernels", "1", std::nullopt},
                                         Mode{"offline_masked", "1", "masked"}),
                         [](const testing::TestParamInfo<Mode> & mode) { return std::string(mode.param.name); });

TEST(ParakeetMultitalker, SilentSlotsGiveAnEmptyResult) {
    // Naming the variable here, even without a value, keeps a setting in the caller's environment
    // from choosing the offline passes.
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", std::nullopt);
    ParakeetLoaded g(multitalker({-8.0f, -8.0f, -8.0f, -8.0f}));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(32000);
    const transcribe_run_params params = diarized();
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), &params), TRANSCRIBE_OK);
    // Silence is a success with an empty result, not an error, so the session must still be marked
    // as having one.
    EXPECT_TRUE(g.session().has_result);
    EXPECT_STREQ(transcribe_full_text(g.handle()), "");
    EXPECT_EQ(transcribe_n_segments(g.handle()), 0);
    EXPECT_EQ(transcribe_n_speaker_segments(g.handle()), 0);
    // With no active speaker no transcription pass starts, hence no time for mel or decoding.
    EXPECT_EQ(g.session().mel_us, 0);
    EXPECT_GT(g.session().encode_us, 0);  // the diarisation alone
    EXPECT_EQ(g.session().decode_us, 0);
}

TEST(ParakeetMultitalker, NoTimestampsKeepSpeakersAndText) {
    const ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", std::nullopt);
    ParakeetLoaded g(multitalker({-8.0f, 8.0f, -8.0f, -8.0f}));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000);
    const transcribe_run_params params = diarized(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), &params), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_n_segments(g.handle()), 1);
    // Tokens and words are left out when no timestamps are asked for, and the segment's end stays
    // 0. The speaker id and the text still come through; slot 1 is speaker 2.
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 0);
    EXPECT_EQ(transcribe_n_words(g.handle()), 0);
    const transcribe_segment seg = segment(g.handle(), 0);
    EXPECT_EQ(seg.speaker_id, 2);
    EXPECT_EQ(seg.t1_ms, 0);
    // Only the start is compared, as the full length depends on the frame count. The first token's
    // leading space is gone from the segment text.
    EXPECT_EQ(std::string(seg.text).substr(0, 4), "a a ");
}

TEST(ParakeetMultitalker, KeptFramesReachBackOneChunk) {
    // Chunks of 2 frames over 16 frames; the speaker is active only in chunk 3.
    std::vector<float> activity(16, 0.0f);
    activity[6] = activity[7] = 0.9f;
    // A chunk is kept when it or the chunk before it is active. Frames 6 and 7 are active
    // themselves, and 8 and 9 follow an active chunk.
    EXPECT_EQ(pk::kept_frames(activity, 16, 2, 0.5f), (std::vector<int32_t>{6, 7, 8, 9}));
    // Active in the last chunk: one frame past the end is kept too.
    std::vector<float> late(6, 0.0f);
    late[5] = 0.9f;
    // Frame 4 is kept with frame 5 because whole chunks are kept. Index 6 equals the frame count,
    // so code using this list must allow for one index past the activity values.
    EXPECT_EQ(pk::kept_frames(late, 6, 2, 0.5f), (std::vector<int32_t>{4, 5, 6}));
    // Activity must exceed the threshold; a value equal to it does not count.
    EXPECT_TRUE(pk::kept_frames(std::vector<float>(6, 0.5f), 6, 2, 0.5f).empty());
}

TEST(ParakeetMultitalker, MergeOrdersSegmentsByStartThenSpeaker) {
    ParakeetLoaded g(synth::tiny());
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // Builds the result of one speaker as if decoded alone: one token, one word and one segment,
    // with the word index counted from 0 within that speaker. The merge has to shift these local
    // indices.
    const auto decode = [](int32_t speaker, int64_t t0, const char * text) {
        pk::SpeakerDecode d;
        d.speaker = speaker;
        transcribe_session::TokenEntry t;
        t.t0_ms = t0;
        t.t1_ms = t0 + 80;
        t.word_index = 0;
        d.tokens = {t};
        transcribe_session::WordEntry w;
        w.text = text;
        w.n_tokens = 1;
        d.words = {w};
        transcribe_session::SegmentEntry seg;
        seg.text = text;
        seg.t0_ms = t0;
        seg.t1_ms = t0 + 80;
        seg.n_words = seg.n_tokens = 1;
        d.segments = {seg};
        d.text = d.raw_text = text;
        return d;
    };
    // Slot 0 comes first in the input but starts last, at 400 ms. Slots 1 and 3 both start at 0
    // and the lower one wins, so the order of public ids is 2, 4, 1.
    std::vector<pk::SpeakerDecode> decodes = {decode(0, 400, "late"), decode(1, 0, "first"), decode(3, 0, "tie")};
    const transcribe_run_params params = diarized();
    pk::merge_speaker_decodes(g.session(), g.model(), decodes, params, {}, 0, 4, 80.0, 1000);
    ASSERT_EQ(transcribe_n_segments(g.handle()), 3);
    const int speakers[] = {2, 4, 1};
    for (int i = 0; i < 3; ++i) {
        const transcribe_segment seg = segment(g.handle(), i);
        EXPECT_EQ(seg.speaker_id, speakers[i]) << i;
        EXPECT_EQ(seg.first_token, i) << i;
        EXPECT_EQ(seg.first_word, i) << i;
    }
    // The last token belongs to "late", whose local word index 0 has become 2 after the two words
    // ahead of it.
    transcribe_token t;
    t.struct_size = sizeof t;
    ASSERT_EQ(transcribe_get_token(g.handle(), 2, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.seg_index, 2);
    EXPECT_EQ(t.word_index, 2);
    // Both texts are joined in the merged order with single spaces, not in the order of the input.
    EXPECT_STREQ(transcribe_full_text(g.handle()), "first tie late");
    EXPECT_EQ(g.session().raw_text, "first tie late");
}

}  // namespace

namespace {

TEST(ParakeetMultitalker, DiarizerFramesBelowOneMillisecondAreRefused) {
    // The offline time map steps in whole milliseconds of diarizer frames.
    ParakeetLoaded g(multitalker({8.0f, -8.0f, -8.0f, -8.0f}));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    // The hop is changed after loading, so the run itself has to catch it. At 16000 Hz, 8 samples
    // last 0.5 ms, which has no step in whole milliseconds.
    g.model().diarizer->hparams.frame_hop = 8;  // 0.5 ms
    const std::vector<float> pcm = noise(16000);
    const transcribe_run_params params = diarized();
    // Capturing starts after the load, so the message must come from the run.
    orvel::test::LogLines log;
    EXPECT_EQ(transcribe_run(g.handle(), pcm.data(), static_cast<int>(pcm.size()), &params),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("parakeet multitalker: diarizer frame of 0.500 ms is below 1 ms")) << log.all();
}

}  // namespace

namespace {

TEST(ParakeetMultitalker, StreamsAreDecodedSingleSpeakerWithAWarning) {
    ParakeetLoaded g(multitalker({8.0f, -8.0f, 8.0f, -8.0f}));
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    const transcribe_run_params params = diarized();
    orvel::test::LogLines log;
    // Asking for diarisation does not make the stream fail: begin returns OK and only logs the
    // warning. The calls go straight to the architecture's own entry points, in the order begin,
    // feed, finalize.
    ASSERT_EQ(pk::arch.stream_begin(g.handle(), &params, nullptr), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                        "single-speaker (use transcribe_run for multitalker)"));
    const std::vector<float> pcm = noise(16000);
    ASSERT_EQ(pk::arch.stream_feed(g.handle(), pcm.data(), static_cast<int>(pcm.size()), nullptr), TRANSCRIBE_OK);
    // Finalizing decodes what the feed held back, so the tokens are counted only after it.
    ASSERT_EQ(pk::arch.stream_finalize(g.handle(), nullptr), TRANSCRIBE_OK);
    // Ten per frame; the last, longer chunk's causal front ends one frame past the whole input's 13.
    EXPECT_EQ(transcribe_n_tokens(g.handle()), 140);
    // Two slots are active, yet no speaker turns appear, and the 140 tokens above are those of one
    // pass over 14 frames, not of one pass per speaker.
    EXPECT_EQ(transcribe_n_speaker_segments(g.handle()), 0);
}

}  // namespace
