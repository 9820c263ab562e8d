// The executable's live worker on emulated CPUs: on an AVX2 CPU without AVX-512 it loads its
// model and says ready; on an older one it fails its job with a Russian text that says why.
#include "app/jobs/protocol.h"
#include "core/child.h"
#include "core/models.h"
#include "support/emulated_cpu.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace {

struct FirstLine {
    std::string line;  // without its newline
    std::string rest;  // what came after it, once the input was closed
    std::optional<int> code;
};

// `orvel --live` on the CPU model `cpu`: the job line, then its first output line, then the
// end of its input and what it writes until it exits.
FirstLine live_worker_on(const char * cpu, const std::string & job) {
    FirstLine out;
    auto child = orvel::Command(orvel::test::kEmulator)
                     .args({"-cpu", cpu, ORVEL_EXECUTABLE, "--live"})
                     .in(orvel::Stdio::pipe)
                     .out(orvel::Stdio::pipe)
                     .err(orvel::Stdio::null)
                     .spawn();
    if (!child) return out;
    EXPECT_FALSE(child->in().write_all(job + "\n"));
    for (char c = 0;;) {
        const auto n = child->out().read(&c, 1);
        if (!n || *n == 0 || c == '\n') break;
        out.line.push_back(c);
    }
    child->in().reset();
    auto rest = orvel::PipeReader::start(std::move(child->out()));
    if (rest) out.rest = rest->join();
    if (const auto status = child->wait()) out.code = status->code();
    return out;
}

TEST(CpuLevel, TheLiveWorkerLoadsOnAnAvx2CpuAndSaysWhyNotOnAnOlderOne) {
    if (const auto why = orvel::test::emulation_missing()) GTEST_SKIP() << *why;
    const orvel::test::TempDir dir;
    const auto model = orvel::Catalogue::built_in().recogniser(orvel::Asr::v4).path(dir.path());
    orvel::test::gigaam::write(orvel::test::gigaam::tiny_zapformer(), model);
    const std::string job = *orvel::worker::serialize(orvel::worker::LiveJob{dir.path(), orvel::Asr::v4, false});

    const FirstLine ready = live_worker_on(orvel::test::kAvx2Cpu, job);
    EXPECT_EQ(ready.line, "\"ready\"");
    EXPECT_EQ(ready.rest, "");
    EXPECT_EQ(ready.code, 0);

    const FirstLine refused = live_worker_on(orvel::test::kOlderCpu, job);
    const auto event = orvel::worker::parse_live_event(refused.line);
    ASSERT_TRUE(event) << refused.line;
    const auto * failed = std::get_if<orvel::worker::Failed>(&*event);
    ASSERT_TRUE(failed) << refused.line;
    EXPECT_EQ(failed->text, "не удалось загрузить модель " + model.string() +
                                ": процессор этого компьютера не подходит: программе нужен процессор с AVX2, FMA, "
                                "F16C и BMI2 (x86-64-v3), а в нём нет AVX, AVX2, FMA, F16C, BMI2");
    EXPECT_EQ(refused.code, 0);
}

}  // namespace
