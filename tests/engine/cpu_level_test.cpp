// The build's CPU level: on an emulated AVX2 CPU without AVX-512 the engine loads and runs a
// model; on an older one the load is refused with a status and a message, never ended by an
// instruction the CPU lacks.
#include "common/cpu_level.h"
#include "gigaam_fixture.h"
#include "log_lines.h"
#include "support/emulated_cpu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using orvel::test::EmulatedRun;

constexpr const char * kOnThisCpu = "CpuLevel.ThisCpuRunsTheEngineOrIsRefusedWithAStatus";

// Also the body the emulated runs below start.
TEST(CpuLevel, ThisCpuRunsTheEngineOrIsRefusedWithAStatus) {
    orvel::test::LogLines log;
    orvel::test::gigaam::Spec spec = orvel::test::gigaam::tiny_zapformer();
    spec.n_fft = spec.win_length = 64;
    spec.hop_length = 160;
    orvel::test::GigaamLoaded g(spec);
    const std::string missing = orvel::missing_cpu_features();
    // For the emulated runs below, which see only the output.
    std::printf("the engine on this CPU: %s\n", missing.empty() ? "runs" : "refused");
    if (!missing.empty()) {
        EXPECT_EQ(g.status, TRANSCRIBE_ERR_BACKEND);
        EXPECT_TRUE(log.has("transcribe_model_load_file: this CPU lacks " + missing +
                            "; the engine needs x86-64-v3 (AVX2, FMA, F16C, BMI2)"))
            << log.all();
        return;
    }
    ASSERT_EQ(g.status, TRANSCRIBE_OK) << log.all();
    const std::vector<float> audio = orvel::test::tone(16000);
    ASSERT_EQ(transcribe_run(g.handle(), audio.data(), static_cast<int>(audio.size()), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(g.session().encoder_output.size(), 25u * static_cast<size_t>(spec.d_model));
}

TEST(CpuLevel, AnAvx2CpuRunsTheEngineAndAnOlderOneIsRefused) {
    if (const auto why = orvel::test::emulation_missing()) GTEST_SKIP() << *why;
    const std::string interface_check = ORVEL_BINARY_DIR "/tests/c_interface/c_interface_check";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Case {
        const char * cpu;
        const char * outcome;
    };
    for (const Case & c : {Case{orvel::test::kAvx2Cpu, "runs"}, Case{orvel::test::kOlderCpu, "refused"}}) {
        SCOPED_TRACE(c.cpu);
        const EmulatedRun run = orvel::test::run_emulated(c.cpu, self, std::string("--gtest_filter=") + kOnThisCpu);
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.describe();
        EXPECT_NE(run.output.find(std::string("the engine on this CPU: ") + c.outcome), std::string::npos)
            << run.describe();
        // Nothing of ggml's CPU code starts before main: the interface alone runs on any CPU.
        const EmulatedRun check = orvel::test::run_emulated(c.cpu, interface_check, "");
        EXPECT_EQ(check.exit_code, 0) << check.describe();
    }
}

}  // namespace
