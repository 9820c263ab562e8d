// Speaker segments from frame probabilities, and diarisation sessions over
// a small test family whose run returns a scripted matrix.
#include "base/diarize.h"
#include "base/family.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/params.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using transcribe::SpeakerSegmentEntry;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// [t0, t1, speaker] of each segment; every score must be NaN.
std::vector<std::vector<int64_t>> spans(const std::vector<SpeakerSegmentEntry> & segments) {
    std::vector<std::vector<int64_t>> out;
    for (const auto & s : segments) {
        // NaN never equals itself, so the score is checked here and left out of the rows, which
        // can then be compared with ==.
        EXPECT_TRUE(std::isnan(s.score));
        out.push_back({s.t0_ms, s.t1_ms, s.speaker_id});
    }
    return out;
}

// probs is laid out frame by frame with the speakers of one frame side by side, frames * speakers
// values in all.
std::vector<std::vector<int64_t>> convert(const std::vector<float> & probs, int frames, int speakers, double ms) {
    std::vector<SpeakerSegmentEntry> out;
    transcribe::probs_to_segments(probs.data(), frames, speakers, ms, out);
    return spans(out);
}

TEST(ProbsToSegments, RunsBecomeSegmentsGroupedBySpeaker) {
    // One speaker, 10 frames of 80 ms: active in frames 3..5.
    std::vector<float> one(10, 0.1f);
    one[3] = one[4] = one[5] = 0.9f;
    // A segment ends where its last active frame ends: 3 * 80 = 240 up to (5 + 1) * 80 = 480.
    // Speaker ids start at 1.
    EXPECT_EQ(convert(one, 10, 1, 80.0), (std::vector<std::vector<int64_t>>{{240, 480, 1}}));
    one[9] = 0.7f;  // active up to the last frame: closed at the end
    // The run in frame 9 has no inactive frame after it, so it ends with the matrix, at 10 * 80 =
    // 800.
    EXPECT_EQ(convert(one, 10, 1, 80.0), (std::vector<std::vector<int64_t>>{{240, 480, 1}, {720, 800, 1}}));

    // The threshold is strict, and NaN never starts a run but closes one.
    EXPECT_TRUE(convert({0.5f, 0.5f}, 2, 1, 10.0).empty());
    // 0.5000001f is still above 0.5 as a float, so frame 0 is active, and frame 1 at exactly 0.5
    // ends the run.
    EXPECT_EQ(convert({0.5000001f, 0.5f}, 2, 1, 10.0), (std::vector<std::vector<int64_t>>{{0, 10, 1}}));
    // The first NaN closes the run at 10 ms, the second changes nothing, and frame 3 opens a new
    // run at 30 ms.
    EXPECT_EQ(convert({0.9f, kNaN, kNaN, 0.9f}, 4, 1, 10.0),
              (std::vector<std::vector<int64_t>>{{0, 10, 1}, {30, 40, 1}}));

    // Two speakers: speaker 1's segments come first whatever their times.
    const std::vector<float> two = {
        0.1f, 0.9f,  // frame 0: speaker 2
        0.1f, 0.1f,  //
        0.9f, 0.1f,  // frame 2: speaker 1
        0.1f, 0.1f,  //
        0.9f, 0.9f,  // frame 4: both
    };
    // Column 1 is active in frames 2 and 4, column 2 in frames 0 and 4. Each is a run of one
    // frame, 40 ms long, and the overlap in frame 4 gives a segment to both speakers.
    EXPECT_EQ(convert(two, 5, 2, 40.0),
              (std::vector<std::vector<int64_t>>{{80, 120, 1}, {160, 200, 1}, {0, 40, 2}, {160, 200, 2}}));

    // Times round halves away from zero.
    EXPECT_EQ(convert({0.1f, 0.9f, 0.1f}, 3, 1, 2.5), (std::vector<std::vector<int64_t>>{{3, 5, 1}}));
    EXPECT_TRUE(convert({}, 0, 2, 80.0).empty());
}

TEST(DiarizeSegmentBuilder, BlocksContinueAndSnapshotsShowOpenRuns) {
    transcribe::DiarizeSegmentBuilder builder;
    builder.push(std::vector<float>{0.1f, 0.9f, 0.9f}.data(), 3, 1, 80.0);
    builder.push(std::vector<float>{0.9f, 0.2f, 0.1f, 0.9f}.data(), 2, 2, 10.0);  // keeps 1 speaker and 80 ms
    EXPECT_EQ(builder.total_frames, 5);
    std::vector<SpeakerSegmentEntry> out;
    builder.snapshot(out);
    // With one speaker kept, the second block adds frames 3 and 4 with 0.9 and 0.2. The run begun
    // in frame 1 therefore crosses the block border and ends after frame 3, at 4 * 80 = 320.
    EXPECT_EQ(spans(out), (std::vector<std::vector<int64_t>>{{80, 320, 1}}));
    builder.push(std::vector<float>{0.9f}.data(), 1, 1, 80.0);
    out.clear();
    builder.snapshot(out);
    // Frame 5 is active and is the last one pushed, so its run is still open; the snapshot shows
    // it as ending at the frames seen so far, 6 * 80 = 480.
    EXPECT_EQ(spans(out), (std::vector<std::vector<int64_t>>{{80, 320, 1}, {400, 480, 1}}))
        << "a snapshot leaves the open run open";
}

// The scripted diariser.
struct Script {
    // What the next run returns or throws; a test swaps it to script a failure.
    std::function<transcribe_status(transcribe::DiarizeProbs &)> run;
    transcribe_status validate_status = TRANSCRIBE_OK;
    int runs = 0;
    int stream_resets = 0;
    int scratch_released = 0;
    // Raised by the session's constructor and lowered by its destructor, so zero at the end means
    // that each session was destroyed.
    int sessions_alive = 0;
};
// Global because the family's table holds plain function pointers with nowhere to carry a test's
// state. SetUp replaces it, so nothing leaks from one test to the next.
Script g;

struct DiarSession : transcribe_diarize_session {
    DiarSession() { ++g.sessions_alive; }
    ~DiarSession() override { --g.sessions_alive; }
    void on_scratch_released() override { ++g.scratch_released; }
};

transcribe_diarize_session * diar_new_session() { return new DiarSession; }

transcribe_status diar_validate(const transcribe_diarize_params *) { return g.validate_status; }

transcribe_status diar_run(transcribe_diarize_session * session, const float *, int, const transcribe_diarize_params *,
                           transcribe::DiarizeProbs & out) {
    ++g.runs;
    // Leaves a graph context on the session on purpose, so that a test can see whether the
    // interface drops it after the run.
    session->graph_ctx.reset(ggml_init({1024, nullptr, true}));
    // A script may throw; the exception passes through here to the interface, which has to turn it
    // into a status.
    return g.run(out);
}

void diar_stream_reset(transcribe_diarize_session *) { ++g.stream_resets; }

// Takes one kind in the diarize slot only, which lets a test tell a refused extension from one
// that reaches diar_validate.
bool diar_accepts(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D');
}

// Filled by position, so the entries must follow the order of DiarizeOps; the null ones are not
// provided by this family.
const transcribe::DiarizeOps kDiarOps = {nullptr, diar_new_session, diar_validate, diar_run,
                                         nullptr, nullptr,          nullptr,       diar_stream_reset};

// Built in a lambda so that the table can be const while only the entries that matter are named.
const transcribe::ArchOps kDiar = [] {
    transcribe::ArchOps ops{"diar"};
    ops.accepts_ext_kind = diar_accepts;
    ops.diarize = &kDiarOps;
    return ops;
}();

// Speaker 1 in frames 1..2, speaker 2 in frame 0 and frame 3, at 80 ms.
transcribe_status three_segments(transcribe::DiarizeProbs & out) {
    // Two values per frame: {0.1, 0.9}, {0.9, 0.1}, {0.9, 0.1}, {0.1, 0.9}. Speaker 1 gets 80 to
    // 240 ms, speaker 2 gets 0 to 80 and 240 to 320.
    out.probabilities = {0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f};
    out.n_frames = 4;
    out.n_speakers = 2;
    out.ms_per_frame = 80.0;
    return TRANSCRIBE_OK;
}

struct SessionFree {
    void operator()(transcribe_diarize_session * s) const { transcribe_diarize_session_free(s); }
};
using SessionPtr = std::unique_ptr<transcribe_diarize_session, SessionFree>;

class Diarize : public ::testing::Test {
protected:
    // Tests also call this by hand to start over within one body. It clears sessions_alive, so no
    // session may be open at that point, or its later destruction would take the count below zero.
    void SetUp() override {
        g = Script{};
        g.run = three_segments;
        model_.reset(new transcribe_model);
        model_->ops = &kDiar;
        model_->roles = TRANSCRIBE_ROLE_DIARIZE;
        // Comes after ops and roles are set, since it is handed the model to work out its roles
        // from.
        ASSERT_EQ(transcribe::resolve_roles(model_.get()), TRANSCRIBE_OK);
    }

    SessionPtr open() {
        transcribe_diarize_session * s = nullptr;
        // EXPECT and not ASSERT, because ASSERT can only return from a void function; after a
        // failure the caller gets whatever pointer init left.
        EXPECT_EQ(transcribe_diarize_session_init(model_.get(), nullptr, &s), TRANSCRIBE_OK);
        return SessionPtr(s);
    }

    transcribe::ModelPtr model_;
    // 16000 samples make exactly one second at 16 samples per millisecond.
    std::vector<float> audio_ = std::vector<float>(16000, 0.0f);
};

TEST_F(Diarize, InitChecksItsArguments) {
    // The altered tables are copies, so kDiar stays intact, and they are locals that have to
    // outlive each model pointing at them.
    transcribe::ArchOps without_table = kDiar;
    without_table.diarize = nullptr;
    const transcribe::DiarizeOps no_session{};
    transcribe::ArchOps sessionless = kDiar;
    sessionless.diarize = &no_session;
    struct Case {
        const char * name;
        std::function<void(transcribe_model &, transcribe_diarize_session_params &)> change;
        transcribe_status want;
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto &, auto &) {}, TRANSCRIBE_OK},
        {"recognition model", [](auto & m, auto &) { m.roles = TRANSCRIBE_ROLE_ASR; }, TRANSCRIBE_ERR_ROLE},
        {"no diarize table", [&](auto & m, auto &) { m.ops = &without_table; }, TRANSCRIBE_ERR_ROLE},
        {"metadata only", [](auto & m, auto &) { m.metadata_only = true; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"size 8", [](auto &, auto & p) { p.struct_size = 8; }, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"n_threads -1", [](auto &, auto & p) { p.n_threads = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"no new_session", [&](auto & m, auto &) { m.ops = &sessionless; }, TRANSCRIBE_ERR_NOT_IMPLEMENTED},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A case edits the model itself, so each one starts from a new model.
        SetUp();
        orvel::test::LogLines quiet;
        transcribe_diarize_session_params params;
        transcribe_diarize_session_params_init(&params);
        params.n_threads = 4;
        c.change(*model_, params);
        // Starts as a non-null marker, so the check below proves that a refused init writes null
        // and does not merely leave the pointer alone.
        transcribe_diarize_session * s = reinterpret_cast<transcribe_diarize_session *>(0x1);
        EXPECT_EQ(transcribe_diarize_session_init(model_.get(), &params, &s), c.want);
        // Frees the session at the end of the iteration, before the next SetUp clears the
        // counters.
        SessionPtr owned(s);
        ASSERT_EQ(s != nullptr, c.want == TRANSCRIBE_OK);
        if (s != nullptr) {
            EXPECT_EQ(s->model, model_.get());
            EXPECT_EQ(s->n_threads, 4);
        }
    }
    // The last case left a model whose table has no new_session; the calls below need a working
    // one again.
    SetUp();
    transcribe_diarize_session * s = nullptr;
    EXPECT_EQ(transcribe_diarize_session_init(model_.get(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_diarize_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(transcribe_diarize_session_init(model_.get(), nullptr, &s), TRANSCRIBE_OK);
    // Null parameters mean the defaults, and those leave the thread count at 0.
    EXPECT_EQ(s->n_threads, 0);
    transcribe_diarize_session_free(s);
    // SetUp ran just before, so this counts the one session opened and freed since then.
    EXPECT_EQ(g.sessions_alive, 0);
    transcribe_diarize_session_free(nullptr);
}

TEST_F(Diarize, RunGivesSegmentsAndTheDuration) {
    auto s = open();
    // Fakes a stream in progress, so that the checks below can see a one-shot run end it and clear
    // its counter.
    s->stream_active = true;
    s->stream_counter = 9;
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 16000, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(s->duration_ms, 1000);
    EXPECT_EQ(g.stream_resets, 1);
    EXPECT_FALSE(s->stream_active);
    EXPECT_EQ(s->stream_counter, 0);
    // diar_run set this context, so null here means that the interface released it after the run.
    EXPECT_EQ(s->graph_ctx, nullptr);
    EXPECT_EQ(g.scratch_released, 1);
    ASSERT_EQ(transcribe_diarize_n_segments(s.get()), 3);

    // The order is by speaker and then by time, so the segment starting at 0 ms comes second.
    const std::vector<std::vector<int64_t>> want = {{80, 240, 1}, {0, 80, 2}, {240, 320, 2}};
    for (int i = 0; i < 3; ++i) {
        transcribe_speaker_segment seg;
        transcribe_speaker_segment_init(&seg);
        ASSERT_EQ(transcribe_diarize_get_segment(s.get(), i, &seg), TRANSCRIBE_OK);
        EXPECT_EQ((std::vector<int64_t>{seg.t0_ms, seg.t1_ms, seg.speaker_id}), want[static_cast<size_t>(i)]);
        EXPECT_TRUE(std::isnan(seg.score));
    }
    transcribe_speaker_segment seg;
    transcribe_speaker_segment_init(&seg);
    seg.t1_ms = 5;
    // An index past the end is not an error: the call succeeds and clears the entry. The t1_ms of
    // 5 set above shows the clearing, and speaker 0 is no real speaker because ids start at 1.
    EXPECT_EQ(transcribe_diarize_get_segment(s.get(), 5, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_EQ(seg.speaker_id, 0);
    EXPECT_EQ(transcribe_diarize_get_segment(s.get(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // One byte less than the smallest accepted size, which has to be refused before anything is
    // written.
    seg.struct_size = TRANSCRIBE_MIN_SIZE(transcribe_speaker_segment, score) - 1;
    EXPECT_EQ(transcribe_diarize_get_segment(s.get(), 0, &seg), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_diarize_n_segments(nullptr), 0);

    ASSERT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 15, nullptr), TRANSCRIBE_OK);
    // 15 samples are less than one millisecond, and the duration is cut off, not rounded up. It
    // also replaces the 1000 of the earlier run.
    EXPECT_EQ(s->duration_ms, 0);
}

TEST_F(Diarize, RefusedRequestsKeepTheSegmentsAndFailedRunsEmptyThem) {
    auto s = open();
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 16000, nullptr), TRANSCRIBE_OK);
    const transcribe_ext_header n3dd{sizeof(transcribe_ext_header), TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D'), 0};
    const transcribe_ext_header sfdr{sizeof(transcribe_ext_header), TRANSCRIBE_EXT_KIND('S', 'F', 'D', 'R'), 0};
    // 12 bytes is less than a whole header, so the size is refused although the kind is one the
    // family accepts.
    const transcribe_ext_header short_header{12, TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D'), 0};
    struct Case {
        const char * name;
        std::function<void(std::vector<float> &, transcribe_diarize_params &)> change;
        transcribe_status want;
    };
    const std::vector<Case> cases = {
        {"a NaN sample", [](auto & a, auto &) { a[100] = kNaN; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"an infinite sample", [](auto & a, auto &) { a[0] = -INFINITY; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"short parameters", [](auto &, auto & p) { p.struct_size = 8; }, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"short extension header", [&](auto &, auto & p) { p.extension = &short_header; }, TRANSCRIBE_ERR_STRUCT_SIZE},
        {"extension of another kind", [&](auto &, auto & p) { p.extension = &sfdr; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
        {"family validation",
         [&](auto &, auto & p) {
             // This extension passes both the size and the kind check, so the status can only come
             // from diar_validate.
             p.extension = &n3dd;
             g.validate_status = TRANSCRIBE_ERR_STRUCT_SIZE;
         },
         TRANSCRIBE_ERR_STRUCT_SIZE},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so a bad sample written by one case does not reach the next.
        std::vector<float> audio = audio_;
        transcribe_diarize_params params;
        transcribe_diarize_params_init(&params);
        c.change(audio, params);
        EXPECT_EQ(transcribe_diarize_run(s.get(), audio.data(), 16000, &params), c.want);
        // The segments of the run before the loop are still readable, and the run count of 1 below
        // shows that the refusal came before diar_run.
        EXPECT_EQ(transcribe_diarize_n_segments(s.get()), 3);
        EXPECT_EQ(g.runs, 1);
        // Only one case changes this, but it would make all later requests fail.
        g.validate_status = TRANSCRIBE_OK;
    }
    EXPECT_EQ(transcribe_diarize_run(nullptr, audio_.data(), 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_diarize_run(s.get(), nullptr, 16000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    transcribe_diarize_params with_ext;
    transcribe_diarize_params_init(&with_ext);
    with_ext.extension = &n3dd;
    // The same extension goes through once validation agrees.
    ASSERT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 16000, &with_ext), TRANSCRIBE_OK);

    // A status from the family is passed on as it is, while an exception and a matrix that
    // contradicts its own size both become a backend error.
    const std::vector<std::pair<std::function<transcribe_status(transcribe::DiarizeProbs &)>, transcribe_status>> fails = {
        {[](auto &) { return TRANSCRIBE_ERR_AUDIO_TOO_SHORT; }, TRANSCRIBE_ERR_AUDIO_TOO_SHORT},
        {[](auto &) -> transcribe_status { throw std::runtime_error("boom"); }, TRANSCRIBE_ERR_BACKEND},
        {[](auto & p) {
             // 4 frames of 2 speakers need 8 values and the vector is empty, so reading it by
             // these counts would run past its end.
             p.n_frames = 4;
             p.n_speakers = 2;  // but no probabilities
             return TRANSCRIBE_OK;
         },
         TRANSCRIBE_ERR_BACKEND},
    };
    for (const auto & [run, want] : fails) {
        // A good run first, so there are three segments and a duration for the failing run to
        // clear.
        g.run = three_segments;
        ASSERT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 16000, nullptr), TRANSCRIBE_OK);
        // Read after the good run, so the one release expected below belongs to the failing run,
        // even when that run throws.
        const int released = g.scratch_released;
        g.run = run;
        orvel::test::LogLines quiet;
        EXPECT_EQ(transcribe_diarize_run(s.get(), audio_.data(), 16000, nullptr), want);
        EXPECT_EQ(transcribe_diarize_n_segments(s.get()), 0);
        EXPECT_EQ(s->duration_ms, 0);
        EXPECT_EQ(g.scratch_released, released + 1);
        EXPECT_EQ(s->graph_ctx, nullptr);
    }
}

}  // namespace
