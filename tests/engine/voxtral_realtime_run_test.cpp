// The Voxtral Realtime offline run: the lock-step decode greedy and
// speculative, the prompt and position limits, the cache size, the text and
// the result.
#include "arch/voxtral_realtime/run.h"
#include "log_lines.h"
#include "support/fresh_process.h"
#include "voxtral_realtime_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace orvel::test;
using orvel::test::voxtral_realtime::clip_for_tokens;
using orvel::test::voxtral_realtime::Loaded;
using orvel::test::voxtral_realtime::run_params;
namespace vr = transcribe::voxtral_realtime;

// Holds copies of the strings, because the next run on the same session overwrites them. `graphs`
// has to count one run only: the comparison of depths 0 and 8 on a single session could not hold
// if the count kept growing from run to run.
struct Outcome {
    transcribe_status status;
    std::string text, raw;
    int64_t graphs;
};

// The default depth of -1 selects the default speculation, which is 1. A failed run still returns
// an Outcome, so callers check `status` before trusting the texts.
Outcome run(Loaded & m, const std::vector<float> & pcm, int32_t depth = -1) {
    const transcribe_run_params p = run_params(depth);
    const transcribe_status st = transcribe_run(m.session.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
    return {st, m.state().full_text, m.state().raw_text, m.state().graphs_computed};
}

TEST(VoxtralRealtimeRun, DepthOption) {
    transcribe_run_params p = run_params();
    const struct {
        int32_t option;
        int32_t depth;
    } cases[] = {{-1, 1}, {0, 0}, {1, 1}, {-7, 1}, {5, 5}, {8, 8}, {20, 8}};
    // Any negative option means the default of 1, 0 turns speculation off, and values above 8 are
    // cut to 8.
    for (const auto & c : cases) {
        p.family_option = c.option;
        EXPECT_EQ(vr::speculative_depth(&p), c.depth) << c.option;
    }
    EXPECT_EQ(vr::speculative_depth(nullptr), 1);
    // 0 is chosen because it differs from the default: if the field were read despite the short
    // struct_size, the depth would be 0 and not 1.
    p.family_option = 0;
    p.struct_size = offsetof(transcribe_run_params, family_option);  // a caller without the field
    EXPECT_EQ(vr::speculative_depth(&p), 1);
}

TEST(VoxtralRealtimeRun, ProposalsCopyWhatFollowedTheLastOccurrence) {
    const std::vector<int32_t> history = {1, 7, 8, 9, 7, 8, 5, 7};
    std::vector<int32_t> last(16, -1);
    // Maps each token to its latest position, leaving out the newest entry of the history. Were it
    // included, last[7] would be 7, the end of the history, with nothing after it to copy; now it
    // is 4.
    for (size_t p = 0; p + 1 < history.size(); ++p) last[static_cast<size_t>(history[p])] = static_cast<int32_t>(p);
    // The history ends in 7, last seen at position 4, so copying starts at position 5 and gives 8,
    // 5, 7. Asking for 5 runs off the end after three, and the rest is filled with the pad id 32.
    EXPECT_EQ(vr::propose(history, last, 3), (std::vector<int32_t>{8, 5, 7}));
    EXPECT_EQ(vr::propose(history, last, 5), (std::vector<int32_t>{8, 5, 7, 32, 32}));
    // Ends in 3, for which the table still holds -1: with no earlier occurrence, every proposal is
    // the pad id.
    const std::vector<int32_t> unseen = {1, 7, 3};
    EXPECT_EQ(vr::propose(unseen, last, 2), (std::vector<int32_t>{32, 32}));
}

// Speculation commits exactly the greedy tokens, and on a repetitive history
// it needs fewer graphs.
TEST(VoxtralRealtimeRun, DepthsGiveTheGreedyTokens) {
    Loaded m;
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const std::vector<float> pcm = clip_for_tokens(90);
    const Outcome greedy = run(m, pcm, 0);
    ASSERT_EQ(greedy.status, TRANSCRIBE_OK);
    EXPECT_FALSE(greedy.raw.empty());
    // Covers the default, the smallest speculative depth and, through the cut at 8, the largest
    // one.
    for (int32_t depth : {-1, 1, 20}) {
        const Outcome o = run(m, pcm, depth);
        ASSERT_EQ(o.status, TRANSCRIBE_OK) << depth;
        EXPECT_EQ(o.raw, greedy.raw) << depth;
        EXPECT_EQ(o.text, greedy.text) << depth;
    }

    VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
    const int32_t a = spec.vocab.id("a");
    // After a pad the decoder answers "a" and then "a" again without end, so a proposal copied
    // from the history is right once the first few tokens are out.
    spec.decoder.cycle(spec.pad(), {a});
    Loaded s(spec);
    ASSERT_EQ(s.status, TRANSCRIBE_OK);
    const Outcome one_by_one = run(s, pcm, 0), eight = run(s, pcm, 8);
    ASSERT_EQ(eight.status, TRANSCRIBE_OK);
    EXPECT_EQ(eight.raw, one_by_one.raw);
    // At most two thirds of the greedy graphs, cross-multiplied to stay in integers: 60 greedy
    // graphs would allow 40.
    EXPECT_LE(eight.graphs * 3, one_by_one.graphs * 2) << eight.graphs << " of " << one_by_one.graphs;
}

TEST(VoxtralRealtimeRun, ScriptedFileGivesOneTokenPerPositionAfterThePrompt) {
    VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
    spec.decoder.cycle(spec.pad(), {spec.vocab.id("a")});
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    for (int32_t depth : {0, 1, 8}) {
        const Outcome o = run(m, clip_for_tokens(90), depth);
        ASSERT_EQ(o.status, TRANSCRIBE_OK);
        // With speculation, audio_embeds carries `depth` extra rows after the real audio tokens.
        // They are subtracted here so that the count is 90 at every depth.
        const int32_t n_audio = static_cast<int32_t>(m.state().audio_embeds.size() / 
                                                     static_cast<size_t>(spec.decoder.hidden)) - (depth > 0 ? depth : 0);
        EXPECT_EQ(n_audio, 90);
        // The prompt takes 63 positions (32 + 30 + 1), and the prefill itself already yields the
        // first token: 90 - 63 + 1 = 28 letters.
        EXPECT_EQ(o.text, std::string(static_cast<size_t>(n_audio - 62), 'a')) << depth;
    }
    // The segment spans the clip.
    const std::vector<float> second(16000, 0.1f);
    // The run pads the clip internally, but the segment end is taken from the caller's samples:
    // 16000 at 16 kHz make 1000 ms.
    ASSERT_EQ(run(m, second).status, TRANSCRIBE_OK);
    ASSERT_EQ(m.state().segments.size(), 1u);
    EXPECT_EQ(m.state().segments[0].t1_ms, 1000);
}

TEST(VoxtralRealtimeRun, ControlTokensDroppedAndTextTrimmed) {
    VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
    const int32_t bos = spec.bos(), world = spec.vocab.id(" world");
    // One round of the cycle is bos, " world", pad. The raw text keeps "<s>" and a space for the
    // pad; the final text loses the control token and the spaces at both ends.
    spec.decoder.cycle(spec.pad(), {bos, world, spec.pad()});
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    for (int32_t depth : {0, 1}) {
        const Outcome o = run(m, clip_for_tokens(80), depth);
        ASSERT_EQ(o.status, TRANSCRIBE_OK);
        EXPECT_EQ(o.text.rfind("world", 0), 0u) << o.text;
        EXPECT_NE(o.text.back(), ' ');
        EXPECT_EQ(o.text.find("<s>"), std::string::npos);
        EXPECT_EQ(o.raw.rfind("<s> world <s> world", 0), 0u) << o.raw;
    }
    // An end token from the prefill leaves only that token.
    VoxtralRealtimeSpec ends = voxtral_realtime_scripted();
    // Nothing is scripted on this decoder, so it ends at once. The end token shows up in the raw
    // text but not in the final one.
    Loaded e(ends);
    const Outcome o = run(e, clip_for_tokens(80));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.raw, "</s>");
}

TEST(VoxtralRealtimeRun, PromptAndPositionLimits) {
    VoxtralRealtimeSpec spec;
    spec.audio_length_per_tok = 4;  // half a token of padding per token the encoder makes
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    LogLines log;
    // 640 samples are half an audio token. 53 halves come to 63 tokens after padding, which the
    // prompt of 63 uses up completely; two more halves give 64 and leave a position to decode.
    std::vector<float> pcm(53 * 640, 0.1f);
    EXPECT_EQ(run(m, pcm).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("voxtral_realtime run: prompt 63 >= n_audio 63 (clip too short)")) << log.all();
    pcm.resize(55 * 640, 0.1f);
    EXPECT_EQ(run(m, pcm).status, TRANSCRIBE_OK) << log.all();

    VoxtralRealtimeSpec capped;
    capped.dec_max_positions = 90;
    Loaded c(capped);
    ASSERT_EQ(c.status, TRANSCRIBE_OK);
    // The default depth of 1 adds a row to verify: 90 tokens need 91 positions and are refused, 89
    // need exactly 90 and fit.
    EXPECT_EQ(run(c, clip_for_tokens(90)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has("voxtral_realtime run: clip needs 91 positions > model max 90 (dec_max_position, ~2.9 h). See "
                        "transcribe_capabilities.max_audio_ms."))
        << log.all();
    EXPECT_EQ(run(c, clip_for_tokens(89)).status, TRANSCRIBE_OK);
}

TEST(VoxtralRealtimeRun, CacheHoldsEveryVerifiedRow) {
    const struct {
        // The size must cover n_audio + depth and steps through 2048, 4096 and 8192. 2047 + 1 just
        // fits 2048, 2047 + 8 = 2055 needs 4096, and 5000 + 2 needs 8192.
        int32_t n_audio, depth, positions;
    } cases[] = {{2047, 1, 2048}, {2047, 8, 4096}, {2048, 1, 4096}, {2048, 8, 4096}, {2047, 0, 2048}, {5000, 2, 8192}};
    for (const auto & c : cases)
        EXPECT_EQ(vr::cache_positions(c.n_audio, c.depth), c.positions) << c.n_audio << " " << c.depth;
    Loaded m;
    ASSERT_EQ(run(m, clip_for_tokens(80), 8).status, TRANSCRIBE_OK);
    // 80 + 8 positions fit the session's first cache, so its size stays.
    EXPECT_EQ(m.state().kv.n_ctx, 2048);
}

TEST(VoxtralRealtimeRun, RefusesWhatItCannotDo) {
    VoxtralRealtimeSpec spec;
    GgufWriter w;
    write_voxtral_realtime(w, spec);
    // The file claims translation, so the refusal below comes from the run itself and not from an
    // absent capability.
    w.boolean("stt.capability.translate", true);
    TempDir dir;
    ModelHolder model;
    ASSERT_EQ(load_model(w.write(dir / "t.gguf"), model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session * raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
    // Takes ownership at once, so a failing assertion further down still frees the session. Being
    // declared after `model`, it is destroyed before the model it uses.
    SessionPtr session(raw);
    const std::vector<float> pcm = clip_for_tokens(80);
    transcribe_run_params p = run_params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p),
              TRANSCRIBE_ERR_UNSUPPORTED_TASK);

    // An extension on the run parameters, of any kind.
    transcribe_ext_header ext{sizeof(transcribe_ext_header), TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T'), 0};
    // Starts from fresh parameters; with the translate task left in, the run would be refused for
    // that and the extension never tested.
    p = run_params();
    p.extension = &ext;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &p),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// With a dump folder the run replays the whole sequence in one prefill and
// dumps its intermediates; the text stays that of the decode.
void dumps_leave_the_text() {
    TempDir dir;
    // Set for the rest of the process and not restored, which is why this body runs through
    // in_fresh_process: tests sharing the process would start dumping as well.
    setenv("TRANSCRIBE_DUMP_DIR", dir.path().c_str(), 1);
    VoxtralRealtimeSpec spec = voxtral_realtime_scripted();
    spec.decoder.cycle(spec.pad(), {spec.vocab.id("a")});
    Loaded m(spec);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    const Outcome o = run(m, clip_for_tokens(80));
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    // 80 audio tokens less the prompt of 63, plus the token from the prefill.
    EXPECT_EQ(o.text, std::string(18, 'a'));
    for (const char * name : {"enc.mel.in", "enc.embedder.out", "enc.block.1.out", "enc.out", "proj.out", "dec.token_emb",
                              "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                              "dec.logits_raw", "dec.logits_raw.gen8"})
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".json"))) << name;
}

TEST(VoxtralRealtimeRun, DumpsReplayTheSequence) { in_fresh_process(dumps_leave_the_text); }

}  // namespace
