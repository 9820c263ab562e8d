// Model loading: argument checks, the format probe, the registry, the two
// phases of a family's loaders and the role check.
#include "api/registry.h"
#include "base/family.h"
#include "base/loader.h"
#include "base/model.h"
#include "log_lines.h"
#include "raw_gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using orvel::test::GgufWriter;
using orvel::test::LogLines;
using orvel::test::TempDir;
using orvel::test::write_bytes;

// Checks model loading from the outside in: first the public call on files written to a temporary
// folder, then the family registry, then load_with_arch and resolve_roles on families made up
// here, and last the model accessors. The load helper is for loads that must fail, and LogLines
// collects the messages of one case. The TwoPhases tests steer the hooks of kTestArch through
// globals, which SetUp resets before each test. The role tests work in a similar way: turn_info
// hands out g_turn_info, so a row stores its values there before resolve_roles runs.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Starts each file of the legacy test; what follows it decides which family's reader gets the
// file.
const std::string kLegacyMagic = le32(0x67676D6C);

transcribe_status load(const std::string & path, const transcribe_model_load_params * params = nullptr) {
    // A non-null start value, so that the check below proves the call itself wrote null. Only for
    // loads expected to fail: a successful one is reported as a test failure.
    transcribe_model * model = reinterpret_cast<transcribe_model *>(0x1);
    const transcribe_status status = transcribe_model_load_file(path.c_str(), params, &model);
    EXPECT_EQ(model, nullptr) << "a failed load must leave no model";
    transcribe_model_free(model);
    return status;
}

TEST(Load, StatusTable) {
    TempDir dir;
    // Each writer spoils one thing: the letter case of the family name, the presence of the
    // architecture key, the type of the variant or the type of the architecture.
    GgufWriter wrong_case;
    wrong_case.str("general.architecture", "GigaAM");
    GgufWriter no_arch;
    no_arch.str("general.name", "x");
    GgufWriter bad_variant;
    bad_variant.str("general.architecture", "gigaam").u32("stt.variant", 4);
    GgufWriter arch_not_string;
    arch_not_string.u32("general.architecture", 1);

    struct Case { std::string path; transcribe_status want; std::string log; };
    // A file of 3 bytes is too short for the format probe and gets its own message, while 12 bytes
    // of text are read and then refused as another format.
    const std::vector<Case> cases = {
        {(dir / "absent.gguf").string(), TRANSCRIBE_ERR_FILE_NOT_FOUND, ""},
        {write_bytes(dir.path(), "short.gguf", "GGU"), TRANSCRIBE_ERR_GGUF, "cannot read the beginning"},
        {dir.path().string(), TRANSCRIBE_ERR_GGUF, ""},
        {wrong_case.write(dir / "case.gguf"), TRANSCRIBE_ERR_UNSUPPORTED_ARCH, "'GigaAM'"},
        {no_arch.write(dir / "none.gguf"), TRANSCRIBE_ERR_GGUF, "general.architecture"},
        {arch_not_string.write(dir / "num.gguf"), TRANSCRIBE_ERR_GGUF, "general.architecture"},
        {bad_variant.write(dir / "variant.gguf"), TRANSCRIBE_ERR_GGUF, "stt.variant"},
        {write_bytes(dir.path(), "text.gguf", "hello, world"), TRANSCRIBE_ERR_GGUF, "not a GGUF file"},
    };
    for (const auto & c : cases) {
        // Made anew for each case, so a message from an earlier file cannot satisfy a later check.
        LogLines log;
        EXPECT_EQ(load(c.path), c.want) << c.path;
        EXPECT_TRUE(log.has(c.log)) << c.path << "\n" << log.all();
    }
}

TEST(Load, RefusesWhatIsNotARegularFileBeforeOpeningIt) {
    TempDir dir;
    const std::string fifo = (dir / "model.gguf").string();
    // With no writer on this FIFO, a plain open for reading would block, which is what makes it a
    // test of the order of checks.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case { std::string path; const char * kind; };
    for (const Case & c : {Case{fifo, "a FIFO"}, Case{dir.path().string(), "a folder"}, Case{"/dev/null", "a device"}}) {
        LogLines log;
        // A FIFO opened for reading waits for a writer: the load runs aside, so that a wait
        // fails here at once, and a writer's open then lets it end.
        auto status = std::async(std::launch::async, [&] { return load(c.path); });
        if (status.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << c.path << " is still being opened";
            // The load has to end before this iteration does, since get and the destructor of the
            // async future both wait for it. The loop repeats because the writer's open may come
            // before the reader is waiting.
            while (status.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is
                // reading, so this thread cannot get stuck too. Once it succeeds the reader's open
                // returns, and the close gives it end of file.
                const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            }
        }
        // get also waits for the loading thread, so the log is read only after that thread has
        // finished writing to it.
        EXPECT_EQ(status.get(), TRANSCRIBE_ERR_GGUF) << c.path;
        EXPECT_TRUE(log.has("transcribe_model_load_file: " + c.path + " is " + c.kind + ", not a regular file"))
            << log.all();
    }
}

TEST(Load, ArgumentsAndParameters) {
    TempDir dir;
    GgufWriter w;
    // A family that nobody claims lets a call that passes the argument checks end in
    // UNSUPPORTED_ARCH, which tells it apart from a refused argument.
    w.str("general.architecture", "orvel_no_such_family");
    const auto path = w.write(dir / "m.gguf").string();

    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    transcribe_model * model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    // Too small for the parameter struct. The init call further down restores the right size
    // before the backend checks.
    params.struct_size = 16;
    EXPECT_EQ(load(path, &params), TRANSCRIBE_ERR_STRUCT_SIZE);
    // Size problems come before the file is looked at.
    EXPECT_EQ(load((dir / "absent").string(), &params), TRANSCRIBE_ERR_STRUCT_SIZE);

    transcribe_model_load_params_init(&params);
    // One value just above the accepted 6 and one negative. The file's family is unknown as well,
    // so getting INVALID_ARGUMENT shows that the backend is checked first.
    for (int32_t backend : {7, -1}) {
        LogLines log;
        params.backend = backend;
        EXPECT_EQ(load(path, &params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("transcribe_model_load_file: invalid backend request " + std::to_string(backend)))
            << log.all();
    }
    // 6 is a valid request; no family claims the file, so the load stops there.
    params.backend = 6;
    EXPECT_EQ(load(path, &params), TRANSCRIBE_ERR_UNSUPPORTED_ARCH);
}

TEST(Load, UnknownFamilyIsNamed) {
    TempDir dir;
    GgufWriter w;
    w.str("general.architecture", "orvel_no_such_family");
    LogLines log;
    EXPECT_EQ(load(w.write(dir / "m.gguf").string()), TRANSCRIBE_ERR_UNSUPPORTED_ARCH);
    EXPECT_TRUE(log.has("unsupported architecture 'orvel_no_such_family'")) << log.all();
}

TEST(Load, LegacyFilesGoToTheirFamily) {
    TempDir dir;
    // Each legacy reader refuses its truncated file.
    struct Case { std::string bytes; const char * family; transcribe_status status; };
    // Only the magic, a length of 10 and the exact name silero-16k lead to the silero_vad reader.
    // A capital K, a length of 9, a name cut short or a bare magic each fall through to
    // whisper-bin.
    const std::vector<Case> cases = {
        {kLegacyMagic + le32(10) + "silero-16k" + std::string(64, '\0'), "silero_vad:", TRANSCRIBE_ERR_GGUF},
        {kLegacyMagic + le32(10) + "silero-16K", "whisper-bin:", TRANSCRIBE_ERR_GGUF},
        {kLegacyMagic + le32(9) + "silero-16k", "whisper-bin:", TRANSCRIBE_ERR_GGUF},
        {kLegacyMagic + le32(10) + "silero", "whisper-bin:", TRANSCRIBE_ERR_GGUF},
        {kLegacyMagic, "whisper-bin:", TRANSCRIBE_ERR_GGUF},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        LogLines log;
        EXPECT_EQ(load(write_bytes(dir.path(), "legacy" + std::to_string(i), cases[i].bytes)), cases[i].status);
        // Exactly one line: a second one would mean that another reader had tried the file too or
        // that the failure was reported twice.
        ASSERT_EQ(log.lines.size(), 1u) << i << "\n" << log.all();
        // rfind with position 0 can match only at the start, so this tests that the line begins
        // with the family name.
        EXPECT_EQ(log.lines[0].rfind(cases[i].family, 0), 0u) << i << ": " << log.lines[0];
    }
}

TEST(Registry, AllNamesInOrderExactly) {
    const char * names[] = {"parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime",
                            "canary_qwen", "whisper", "moonshine", "moonshine_streaming", "sensevoice",
                            "funasr_nano", "gigaam", "granite_speech", "granite_speech_nar", "medasr", "moss",
                            "sortformer", "granite_speech5_ctc", "ecapa_tdnn", "silero_vad", "smart_turn", "sava",
                            "nemotron3_diar", "cohere_v2"};
    std::vector<const transcribe::ArchOps *> seen;
    // Each name must find an entry that carries the same name and is a different object from those
    // found before, so two names cannot share one entry.
    for (const char * name : names) {
        const transcribe::ArchOps * ops = transcribe::find_arch(name);
        ASSERT_NE(ops, nullptr) << name;
        EXPECT_STREQ(ops->name, name);
        for (const auto * other : seen) EXPECT_NE(ops, other) << name;
        seen.push_back(ops);
    }
    // The lookup is exact: other letter case, a trailing space or newline and the empty string
    // find nothing, and null is answered with null.
    for (const char * other : {"GigaAM", "gigaam ", "", "whisper\n"}) EXPECT_EQ(transcribe::find_arch(other), nullptr);
    EXPECT_EQ(transcribe::find_arch(nullptr), nullptr);
}

// ---- the two phases, with a family made for the test ----

int g_destroyed = 0;
// Counts calls of test_weights, which shows whether the second phase ran at all.
int g_weights_calls = 0;
transcribe_status g_header_status = TRANSCRIBE_OK;
// Separate from the header status, so that a header can fail after making a model or succeed
// without making one.
bool g_header_makes_model = true;
transcribe_status g_weights_status = TRANSCRIBE_OK;

// This and test_run are there to be present: resolve_roles asks for both hooks before it grants
// the ASR role.
transcribe_status test_init_context(transcribe_model *, const transcribe_session_params *, transcribe_session **) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}
transcribe_status test_run(transcribe_session *, const float *, int, const transcribe_run_params *) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

struct TestModel : transcribe_model {
    // Counts destructions, so a test can tell a model that was released from one that was leaked
    // or never made.
    ~TestModel() override { ++g_destroyed; }
};

// Declared ahead because test_header stores its address while its own initialiser names
// test_header. Without extern, a const object could not be declared here and defined later.
extern const transcribe::ArchOps kTestArch;

// Hands over the model even when it then returns an error, so the caller has to destroy it in that
// case too.
transcribe_status test_header(transcribe::Loader & loader, const transcribe_model_load_params *, transcribe_model ** out) {
    if (g_header_makes_model) {
        auto * model = new TestModel;
        model->ops = &kTestArch;
        model->variant = loader.variant.empty() ? "default" : loader.variant;
        model->set_languages({"en", "ru"});
        *out = model;
    }
    return g_header_status;
}

transcribe_status test_weights(transcribe::Loader &, const transcribe_model_load_params *, transcribe_model *) {
    ++g_weights_calls;
    return g_weights_status;
}

// The members not listed are null, so this family has the ASR hooks but no tables for the other
// roles.
const transcribe::ArchOps kTestArch = {"test_family", test_header, test_weights, test_init_context, test_run};

class TwoPhases : public ::testing::Test {
protected:
    void SetUp() override {
        // The globals outlive a test, so without this reset the counts and statuses of one test
        // would leak into the next.
        g_destroyed = g_weights_calls = 0;
        g_header_status = g_weights_status = TRANSCRIBE_OK;
        g_header_makes_model = true;
        GgufWriter w;
        w.str("general.architecture", "test_family").str("stt.variant", "tiny").str("general.name", "T").u32("n", 3);
        path_ = w.write(dir_ / "t.gguf").string();
        // A fatal failure in SetUp keeps the test body from running on a loader that is not open.
        ASSERT_EQ(loader_.open(path_.c_str()), TRANSCRIBE_OK);
        transcribe_model_load_params_init(&params_);
    }

    // Goes straight to load_with_arch with the test's own table, so no registry lookup takes part.
    transcribe_status run(transcribe::ModelPtr & out) { return transcribe::load_with_arch(kTestArch, loader_, params_, out); }

    TempDir dir_;
    std::string path_;
    transcribe::Loader loader_;
    transcribe_model_load_params params_;
};

TEST_F(TwoPhases, LoaderKeepsTheFilesStrings) {
    EXPECT_EQ(loader_.arch, "test_family");
    EXPECT_EQ(loader_.variant, "tiny");
    // The file also holds the number n = 3, which is missing here: only string values are kept.
    const std::map<std::string, std::string> want = {
        {"general.architecture", "test_family"}, {"general.name", "T"}, {"stt.variant", "tiny"}};
    EXPECT_EQ(loader_.strings, want);
}

TEST_F(TwoPhases, MetadataOnlySkipsWeightsAndRefusesSessions) {
    params_.metadata_only = true;
    transcribe::ModelPtr model;
    ASSERT_EQ(run(model), TRANSCRIBE_OK);
    EXPECT_EQ(g_weights_calls, 0);
    EXPECT_TRUE(model->metadata_only);
    EXPECT_EQ(model->variant, "tiny");
    // The roles are worked out in this separate call. The header hook sets none, and the family's
    // two ASR hooks are enough to give the model the ASR role, even without weights.
    ASSERT_EQ(transcribe::resolve_roles(model.get()), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_model_roles(model.get()), static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(model.get(), &caps), TRANSCRIBE_OK);
    ASSERT_EQ(caps.n_languages, 2);
    // The languages come back in the order in which test_header set them: en, then ru.
    EXPECT_STREQ(caps.languages[1], "ru");

    LogLines log;
    EXPECT_EQ(transcribe::reject_metadata_only(model.get(), "transcribe_session_init"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("transcribe_session_init: the model was loaded with metadata_only (no weights); load it again "
                        "without it to run"));
}

TEST_F(TwoPhases, FullLoadRunsBothPhases) {
    transcribe::ModelPtr model;
    ASSERT_EQ(run(model), TRANSCRIBE_OK);
    EXPECT_EQ(g_weights_calls, 1);
    EXPECT_FALSE(model->metadata_only);
    EXPECT_GE(model->load_us, 0);
    EXPECT_EQ(transcribe::reject_metadata_only(model.get(), "x"), TRANSCRIBE_OK);
    // A null model passes this check: it refuses only models known to have been loaded without
    // weights.
    EXPECT_EQ(transcribe::reject_metadata_only(nullptr, "x"), TRANSCRIBE_OK);
}

TEST_F(TwoPhases, FailuresDestroyWhatWasMade) {
    struct Case { transcribe_status header; bool makes; transcribe_status weights; transcribe_status want; int destroyed; };
    // In order: the header fails after making a model, which must be destroyed; it fails without
    // one; it reports success without one, which becomes NOT_IMPLEMENTED; the weights fail, and
    // the model from the first phase is destroyed.
    const std::vector<Case> cases = {
        {TRANSCRIBE_ERR_UNSUPPORTED_VARIANT, true, TRANSCRIBE_OK, TRANSCRIBE_ERR_UNSUPPORTED_VARIANT, 1},
        {TRANSCRIBE_ERR_GGUF, false, TRANSCRIBE_OK, TRANSCRIBE_ERR_GGUF, 0},
        {TRANSCRIBE_OK, false, TRANSCRIBE_OK, TRANSCRIBE_ERR_NOT_IMPLEMENTED, 0},
        {TRANSCRIBE_OK, true, TRANSCRIBE_ERR_OUT_OF_MEMORY, TRANSCRIBE_ERR_OUT_OF_MEMORY, 1},
    };
    for (const auto & c : cases) {
        // Reset for each row, as the expected count is for that row alone.
        g_destroyed = 0;
        g_header_status = c.header;
        g_header_makes_model = c.makes;
        g_weights_status = c.weights;
        transcribe::ModelPtr model;
        EXPECT_EQ(run(model), c.want);
        EXPECT_EQ(model, nullptr);
        EXPECT_EQ(g_destroyed, c.destroyed) << c.want;
    }
}

// ---- roles ----

transcribe::TurnInfo g_turn_info{};
// Returns the address of the global, so the same ops table can describe a clip model in one row
// and a streaming one in the next.
const transcribe::TurnInfo * turn_info(const transcribe_model *) { return &g_turn_info; }
// The role check looks at whether this function is there, not at what it returns, so null will do;
// the same goes for the score, reset and step functions.
transcribe_turn_session * turn_new() { return nullptr; }
transcribe_status turn_score(transcribe_turn_session *, const float *, int64_t, float *) { return 0; }
void turn_reset(transcribe_turn_session *) {}
transcribe_status turn_step(transcribe_turn_session *, const float *, int64_t, float *, float *) { return 0; }

TEST(Roles, ReasonsInOrder) {
    const transcribe::DiarizeOps diarize{};
    const transcribe::LangidOps langid{};
    const transcribe::VadOps vad{};
    // A clip table has a scorer but no reset or step; the streaming table below is the reverse.
    // Pairing each with the other kind of info gives the two mismatch cases.
    const transcribe::TurnOps clip{turn_info, turn_new, turn_score};
    const transcribe::TurnOps streaming{turn_info, turn_new, nullptr, turn_reset, turn_step};
    const transcribe::TurnOps no_info{nullptr, turn_new, turn_score};

    struct Case {
        uint32_t roles;
        bool asr_hooks;
        const transcribe::TurnOps * turn;
        transcribe::TurnInfo info;
        std::string reason;  // empty: accepted
        uint32_t final_roles;
    };
    // The second value tells the kinds apart: 0 describes a clip model, 160 a streaming one. The
    // first is the limit on audio samples, which a streaming model must leave at 0.
    const transcribe::TurnInfo clip_info{16000, 0, false, 0, 0.5};
    const transcribe::TurnInfo stream_info{0, 160, false, 0, 0.5};
    // The info decides which functions are required, not the table: the streaming table with
    // clip_info is refused for lacking score_clip. Roles 0 with the ASR hooks becomes 1, and 2 | 4
    // | 8 stays 14. A refused model keeps the bits it came with.
    const std::vector<Case> cases = {
        {0, true, nullptr, {}, "", 1},
        {0, false, nullptr, {}, "serves no role", 0},
        {32, true, nullptr, {}, "sets an unknown role bit", 32},
        {1, false, nullptr, {}, "sets the ASR role without init_context / run hooks", 1},
        {2 | 4 | 8, false, nullptr, {}, "", 14},
        {16, false, nullptr, {}, "sets the TURN role without a turn ops table", 16},
        {16, false, &no_info, clip_info, "sets the TURN role with a turn ops table missing info / new_session", 16},
        {16, false, &clip, {-1, 0, false, 0, 0}, "reports negative turn sizes", 16},
        {16, false, &clip, {0, 0, false, -2, 0}, "reports negative turn sizes", 16},
        {16, false, &streaming, clip_info, "is a clip TURN model without score_clip", 16},
        {16, false, &clip, clip_info, "", 16},
        {16, false, &clip, stream_info, "is a streaming TURN model without step / reset", 16},
        {16, false, &streaming, {1, 160, false, 0, 0}, "is a streaming TURN model with max_audio_samples > 0", 16},
        {16, false, &streaming, stream_info, "", 16},
    };
    for (const auto & c : cases) {
        transcribe::ArchOps ops{"turnish"};
        if (c.asr_hooks) {
            ops.init_context = test_init_context;
            ops.run = test_run;
        }
        // These three tables are present in every row, so no refusal here can come from them;
        // their absence is tested in EachRoleNeedsItsTable.
        ops.diarize = &diarize;
        ops.langid = &langid;
        ops.vad = &vad;
        ops.turn = c.turn;
        g_turn_info = c.info;
        transcribe_model model;
        model.ops = &ops;
        model.roles = c.roles;
        LogLines log;
        const transcribe_status status = transcribe::resolve_roles(&model);
        EXPECT_EQ(model.roles, c.final_roles) << c.reason;
        if (c.reason.empty()) {
            EXPECT_EQ(status, TRANSCRIBE_OK) << log.all();
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        EXPECT_EQ(status, TRANSCRIBE_ERR_NOT_IMPLEMENTED) << c.reason;
        char want[256];
        // The whole line is compared, role bits in hex included: roles 32 ends in "(roles 0x20)",
        // and 16 in "(roles 0x10)".
        std::snprintf(want, sizeof want, "transcribe_model_load_file: arch 'turnish' %s (roles 0x%x)", c.reason.c_str(),
                      c.final_roles);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], want);
    }
}

TEST(Roles, EachRoleNeedsItsTable) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {2, "sets the DIARIZE role without a diarize ops table"},
        {4, "sets the LANGID role without a langid ops table"},
        {8, "sets the VAD role without a vad ops table"},
    };
    for (const auto & [bits, reason] : cases) {
        // A null name as well as no tables: the message must then say '(unknown)' in place of the
        // name.
        const transcribe::ArchOps ops{nullptr};
        transcribe_model model;
        model.ops = &ops;
        model.roles = bits;
        LogLines log;
        EXPECT_EQ(transcribe::resolve_roles(&model), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.has("arch '(unknown)' " + reason)) << log.all();
    }
    // A model without an ops table and a null model get the same status as a role that cannot be
    // served.
    transcribe_model bare;
    EXPECT_EQ(transcribe::resolve_roles(&bare), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(transcribe::resolve_roles(nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

// ---- accessors ----

bool accepts_run_whrn(const transcribe_model *, transcribe_ext_slot slot, uint32_t kind) {
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
}

TEST(Accessors, CapabilitiesAndExtensionKinds) {
    // Not const, because the extension hook is added later, after the answer without it has been
    // checked.
    transcribe::ArchOps ops{"t"};
    transcribe_model model;
    model.ops = &ops;
    model.roles = TRANSCRIBE_ROLE_DIARIZE;
    model.caps.sample_rate = 16000;
    model.caps.streaming = true;
    model.caps.max_audio_ms = 30000;

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_model_get_capabilities(&model, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // The model is a diarizer only at this point, and the capabilities call asks for the ASR role,
    // which the next line adds.
    EXPECT_EQ(transcribe_model_get_capabilities(&model, &caps), TRANSCRIBE_ERR_ROLE);
    model.roles |= TRANSCRIBE_ROLE_ASR;

    // A caller that knows only up to streaming gets nothing past it.
    caps.struct_size = offsetof(transcribe_capabilities, streaming);
    EXPECT_EQ(transcribe_model_get_capabilities(&model, &caps), TRANSCRIBE_ERR_STRUCT_SIZE);
    // One byte more takes in the streaming flag, the smallest size accepted. max_audio_ms lies
    // beyond it and keeps the 0 from the init call although the model has 30000, and the caller's
    // struct_size is left as it was.
    caps.struct_size = offsetof(transcribe_capabilities, streaming) + 1;
    ASSERT_EQ(transcribe_model_get_capabilities(&model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.struct_size, offsetof(transcribe_capabilities, streaming) + 1);

    EXPECT_EQ(transcribe_model_roles(nullptr), 0u);
    const uint32_t whrn = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    // Without a hook the answer is no for any kind. Once the hook is set it decides by slot and
    // kind together, so the same kind is refused in the stream slot.
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(&model, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    ops.accepts_ext_kind = accepts_run_whrn;
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(&model, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(&model, TRANSCRIBE_EXT_SLOT_STREAM, whrn));
    // It has no ops table at all, so the answer must be no without looking for a hook.
    transcribe_model orphan;
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(&orphan, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    transcribe_model_free(nullptr);
}

}  // namespace
