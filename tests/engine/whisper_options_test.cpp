// The Whisper run's options: the extension record and the trace record
// through the interface, and everything a run refuses before any audio.
#include "arch/whisper/run_options.h"
#include "whisper_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace synth = orvel::test::whisper;
using orvel::test::LogLines;

TEST(WhisperOptions, RecordDefaults) {
    transcribe_whisper_run_ext ext;
    // Filling the record with 0xAB first means a field the initializer leaves untouched shows up
    // as garbage instead of passing as an accidental zero.
    std::memset(&ext, 0xAB, sizeof ext);
    ASSERT_EQ(transcribe_whisper_run_ext_init(&ext), &ext);
    EXPECT_EQ(ext.struct_size, 80u);
    // The comparison is on bytes in memory, so the tag must read W, H, R, N at rising addresses,
    // whatever integer value that gives.
    EXPECT_EQ(std::memcmp(&ext.kind, "WHRN", 4), 0);
    EXPECT_EQ(ext.reserved, 0u);
    EXPECT_EQ(ext.initial_prompt, nullptr);
    EXPECT_EQ(ext.prompt_tokens, nullptr);
    EXPECT_EQ(ext.n_prompt_tokens, 0);
    EXPECT_EQ(ext.prompt_condition, 0);
    EXPECT_FALSE(ext.condition_on_prev_tokens);
    EXPECT_EQ(ext.max_context_tokens, 223);
    EXPECT_EQ(ext.temperature, 0.0f);
    EXPECT_EQ(ext.temperature_increment, 0.2f);
    EXPECT_EQ(ext.compression_ratio_threshold, 2.4f);
    EXPECT_EQ(ext.logprob_threshold, -1.0f);
    EXPECT_EQ(ext.no_speech_threshold, 0.6f);
    EXPECT_EQ(ext.seed, 0u);
    EXPECT_EQ(ext.max_initial_timestamp, 1.0f);
    EXPECT_EQ(transcribe_whisper_run_ext_init(nullptr), nullptr);

    transcribe_whisper_chunk_trace trace;
    std::memset(&trace, 0xCD, sizeof trace);
    ASSERT_EQ(transcribe_whisper_chunk_trace_init(&trace), &trace);
    EXPECT_EQ(trace.struct_size, 48u);
    const auto * bytes = reinterpret_cast<const unsigned char *>(&trace);
    // The size field holds 48, so it must lie in the first 8 bytes. Bytes 8 to 47 are then checked
    // one by one, which covers padding as well as named fields, and the index is printed on a
    // mismatch.
    for (size_t i = 8; i < sizeof trace; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(transcribe_whisper_chunk_trace_init(nullptr), nullptr);
}

class WhisperRefusals : public orvel::test::TinyWhisperSuite {
protected:
    // Each test starts from a valid request: a new session, default parameters with English set,
    // and a default extension record. The record is not attached here; a test that needs it sets
    // params_.extension itself, so the others run without one.
    void SetUp() override {
        transcribe_session * s = nullptr;
        ASSERT_EQ(transcribe_session_init(file_->model.get(), nullptr, &s), TRANSCRIBE_OK);
        session_.reset(s);
        transcribe_run_params_init(&params_);
        params_.language = "en";
        transcribe_whisper_run_ext_init(&ext_);
    }

    // The run's status on a moment of audio; the messages in log_.
    transcribe_status run() {
        // The capture has to exist before transcribe_run is called, because the messages are read
        // from it right after. The audio is 1600 zero samples, 0.1 s at Whisper's 16 kHz.
        LogLines lines;
        const std::vector<float> pcm(1600, 0.0f);
        const transcribe_status status = transcribe_run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), &params_);
        // Each run replaces the text, so logged() searches the messages of the latest run and
        // cannot match one left by an earlier refusal in the same test.
        log_ = lines.all();
        return status;
    }
    bool logged(const std::string & text) const { return log_.find(text) != std::string::npos; }

    // A prefix of n words, each one token.
    static std::string words(int n) {
        // The leading space belongs to the token, so the count of words equals the count of
        // tokens: words(223) is 1338 characters and 223 tokens.
        std::string text;
        for (int i = 0; i < n; ++i) text += " hello";
        return text;
    }

    struct SessionFree {
        void operator()(transcribe_session * s) const { transcribe_session_free(s); }
    };
    std::unique_ptr<transcribe_session, SessionFree> session_;
    transcribe_run_params params_;
    transcribe_whisper_run_ext ext_;
    std::string log_;
};

TEST_F(WhisperRefusals, TheExtensionItself) {
    const transcribe_model * m = file_->model.get();
    const uint32_t whrn = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    // Acceptance depends on the slot and the kind together: the same kind is refused in the stream
    // and diarize slots, and another kind is refused in the run slot.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_STREAM, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_DIARIZE, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND('N', '3', 'D', 'D')));

    params_.extension = &ext_;
    // One byte short of the 80 that the initializer writes is already refused, and with a status
    // of its own rather than the general invalid argument.
    ext_.struct_size = 79;
    EXPECT_EQ(run(), TRANSCRIBE_ERR_STRUCT_SIZE);
    // The size is put back so that the next refusal can only come from the unknown kind.
    ext_.struct_size = 80;
    ext_.kind = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'X');
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(WhisperRefusals, TranscriptPrefix) {
    params_.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    params_.prefix = "hello";
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"));
    // Whitespace alone still counts as a prefix here.
    params_.prefix = "   ";
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    // Half the decoder context (224) is one token too many.
    params_.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // Both strings are named locals because params_.prefix takes a bare pointer from c_str(); a
    // temporary would be gone before run() reads it.
    const std::string long_prefix = words(224), fitting = words(223);
    params_.prefix = long_prefix.c_str();
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: transcript prefix is 224 tokens; the limit is 223")) << log_;
    // The longest accepted prefix is checked through the validator directly, so the test needs no
    // decoding to see that 223 tokens pass.
    params_.prefix = fitting.c_str();
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(session_.get(), &params_), TRANSCRIBE_OK);
}

TEST_F(WhisperRefusals, PromptsThatDoNotCombine) {
    const char * vocabulary[] = {"Orvel"};
    params_.vocabulary = vocabulary;
    params_.n_vocabulary = 1;
    params_.extension = &ext_;
    // Vocabulary with an attached but default extension is valid. This shows that the refusal
    // below comes from adding initial_prompt, not from the two records being present together.
    EXPECT_EQ(transcribe::whisper::whisper_run_validate(session_.get(), &params_), TRANSCRIBE_OK);
    ext_.initial_prompt = "a meeting";
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                       "initial_prompt/prompt_tokens"));

    // The vocabulary and the initial prompt are cleared first; otherwise their conflict could be
    // what refuses the run, instead of the prompt condition under test.
    params_.vocabulary = nullptr;
    params_.n_vocabulary = 0;
    ext_.initial_prompt = nullptr;
    // condition_on_prev_tokens is still false from the initializer, so a condition of 1 lacks the
    // setting it depends on.
    ext_.prompt_condition = 1;
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"));

    ext_.prompt_condition = 0;
    // The special token is spelled out inside ordinary text, so the refusal has to come from
    // looking at the prompt's content and not just its length.
    ext_.initial_prompt = " <|endoftext|> hello";
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: initial_prompt contains disallowed special token \"<|endoftext|>\" (id 50257)"));
}

// Caller values that would reach the embedding lookup out of range, or make a
// schedule that never ends, are refused before any audio.
TEST_F(WhisperRefusals, PromptTokensAndTemperatures) {
    params_.extension = &ext_;
    // The first id is a valid text token and the second is the first id past the half-open range,
    // so the message must name index 1. This pins both the boundary and the reported position.
    const int32_t past_text[] = {300, 50257};
    ext_.prompt_tokens = past_text;
    ext_.n_prompt_tokens = 2;
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: prompt_tokens[1] is 50257, outside the text tokens [0, 50257)")) << log_;
    const int32_t negative[] = {-3};
    ext_.prompt_tokens = negative;
    ext_.n_prompt_tokens = 1;
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The pointer still refers to a real array here, so the negative count is the only new fault,
    // and the message check tells it apart from the bad token id before it.
    ext_.n_prompt_tokens = -1;
    EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("whisper run: n_prompt_tokens must not be negative (-1)"));
    // With the prompt tokens removed, the refusals in the loop below can only be about the
    // temperatures.
    ext_.prompt_tokens = nullptr;
    ext_.n_prompt_tokens = 0;

    struct Case {
        float temperature, increment;
    };
    // The first two cases are not finite. The other two are finite but far too long: from -1e6 in
    // steps of 0.2 it takes about 5 million steps to reach 1.0, and from 0 in steps of 1e-9 about
    // a billion.
    for (const Case & c : std::vector<Case>{{std::nanf(""), 0.2f}, {0.0f, INFINITY}, {-1e6f, 0.2f}, {0.0f, 1e-9f}}) {
        ext_.temperature = c.temperature;
        ext_.temperature_increment = c.increment;
        EXPECT_EQ(run(), TRANSCRIBE_ERR_INVALID_ARGUMENT) << c.temperature << " " << c.increment;
        EXPECT_TRUE(logged("gives no usable schedule")) << log_;
        // A refused run must also leave no segments to read.
        EXPECT_FALSE(transcribe_n_segments(session_.get()) > 0);
    }
}

}  // namespace
