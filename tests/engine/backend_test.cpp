// Back-end choice, the registry filter and its list grammar, devices, the
// contained frees and scheduler buffer logging.
#include "base/backend.h"
#include "base/model.h"
#include "log_lines.h"
#include "support/fresh_process.h"
#include "support/scoped_env.h"

#include <ggml-cpu.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using orvel::test::in_fresh_process;
using orvel::test::LogLines;
using orvel::test::ScopedEnv;
using namespace transcribe;

// ggml's first device of type CPU. The public transcribe_device handle is this same pointer under
// another type, so the tests below cast it to pass it in and to compare results.
ggml_backend_dev_t cpu_device() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

// The mask holds one bit per class: cpu 1, metal 2, vulkan 4, cuda 8, rocm 16 and other bit 31.
// Commas, spaces and tabs separate names, empty pieces are skipped and case is ignored, so
// "cpu\tcuda,,rocm" gives 1 + 8 + 16 = 25. A null or empty value allows everything, while a list
// of unknown names alone gives 0.
TEST(BackendList, Grammar) {
    struct Case { const char * value; uint32_t mask; bool logs; };
    const std::vector<Case> cases = {
        {nullptr, 0xFFFFFFFFu, false}, {"", 0xFFFFFFFFu, false},   {"Metal, CPU", 3, false},
        {"cpu\tcuda,,rocm", 25, false}, {"OTHER", 1u << 31, false}, {"all", 0xFFFFFFFFu, false},
        {"gpu", 0, true},               {"metal gpu", 2, true},
    };
    for (const auto & c : cases) {
        LogLines log;
        EXPECT_EQ(parse_backend_mask(c.value), c.mask) << (c.value ? c.value : "(null)");
        EXPECT_EQ(log.lines.size(), c.logs ? 1u : 0u) << log.all();
    }
    LogLines log;
    parse_backend_mask("gpu");
    ASSERT_EQ(log.lines.size(), 1u);
    // The mask here is 0, yet the message says cpu is allowed, because the printed list counts cpu
    // in whatever the mask holds.
    EXPECT_EQ(log.lines[0], "TRANSCRIBE_BACKENDS='gpu': unknown backend name(s) ignored; it now allows: cpu (valid: cpu, "
                            "metal, vulkan, cuda, rocm, other, all)");

    // Only bit 0, the cpu's, is missing from this mask, and it still prints as "all".
    EXPECT_EQ(allowed_backend_list(0xFFFFFFFEu), "all");
    EXPECT_EQ(allowed_backend_list(2 | 8 | (1u << 31)), "cpu,metal,cuda,other");
    EXPECT_EQ(allowed_backend_list(0), "cpu");
}

// BLAS and zenDNN share the CPU's bit, so a list that keeps the CPU keeps them too. The whole name
// has to match: "cpu2" is not cpu but falls to bit 31, as do an empty and a null name.
TEST(BackendList, RegistryClasses) {
    const std::vector<std::pair<const char *, uint32_t>> cases = {
        {"CPU", 1}, {"BLAS", 1}, {"zenDNN", 1}, {"Metal", 2}, {"Vulkan", 4}, {"CUDA", 8}, {"HIP", 16},
        {"cpu2", 1u << 31}, {"", 1u << 31}, {nullptr, 1u << 31}};
    for (const auto & [name, bit] : cases) EXPECT_EQ(backend_class(name), bit) << (name ? name : "(null)");
}

// The list is read once per process.
void filter_keeps_cpu_and_reports_refusals() {
    // Must come before the first call of backend_reg_filter, since a later change of the variable
    // would not be seen.
    setenv("TRANSCRIBE_BACKENDS", "metal", 1);
    LogLines log;
    // "metal" alone parses to mask 2, without the CPU's bit, yet CPU and BLAS must pass.
    EXPECT_TRUE(backend_reg_filter("CPU"));
    EXPECT_TRUE(backend_reg_filter("BLAS"));
    EXPECT_TRUE(backend_reg_filter("Metal"));
    EXPECT_FALSE(backend_reg_filter("CUDA"));
    // Four calls, one line: a refusal is logged, an acceptance is silent.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "backend 'CUDA' not registered: excluded by allowed-backend mask");
    EXPECT_EQ(registered_devices().size(), ggml_backend_dev_count());
}

// The function sets the variable without restoring it, so its own process also keeps the setting
// away from the other tests.
TEST(BackendList, FilterKeepsCpuAndReportsRefusals) { in_fresh_process(filter_keeps_cpu_and_reports_refusals); }

// The device type decides first: a META device is unknown even when its registry is called CPU.
// The registry name then only tells GPU and IGPU devices apart, and by exact case: "Metal" is
// metal, but "metal", like a null name, gives the generic gpu kind.
TEST(Devices, ClassificationAndProbeOrder) {
    struct Case { enum ggml_backend_dev_type type; const char * reg; BackendKind want; };
    const std::vector<Case> cases = {
        {GGML_BACKEND_DEVICE_TYPE_CPU, "CPU", BACKEND_CPU},       {GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", BACKEND_ACCEL},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0", BACKEND_METAL},    {GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal", BACKEND_METAL},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0", BACKEND_VULKAN}, {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", BACKEND_CUDA},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", BACKEND_ROCM},     {GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL", BACKEND_SYCL},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "metal", BACKEND_GPU},     {GGML_BACKEND_DEVICE_TYPE_IGPU, nullptr, BACKEND_GPU},
        {GGML_BACKEND_DEVICE_TYPE_META, "CPU", BACKEND_UNKNOWN},
    };
    for (const auto & c : cases) EXPECT_EQ(classify_backend_type(c.type, c.reg), c.want) << (c.reg ? c.reg : "-");
    EXPECT_EQ(classify_device(cpu_device()), BACKEND_CPU);
    EXPECT_EQ(classify_device(nullptr), BACKEND_UNKNOWN);
    EXPECT_STREQ(kind_name(BACKEND_GPU), "gpu");
    EXPECT_STREQ(kind_name(BACKEND_METAL), "metal");
    for (int32_t k : {0, 9, -1}) EXPECT_STREQ(kind_name(k), "unknown");

    const std::vector<enum ggml_backend_dev_type> types = {GGML_BACKEND_DEVICE_TYPE_CPU, GGML_BACKEND_DEVICE_TYPE_IGPU,
                                                      GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_ACCEL,
                                                      GGML_BACKEND_DEVICE_TYPE_GPU};
    // The result holds indices into `types`, not types: the GPUs at 2 and 4 in their given order,
    // then the integrated one at 1. The CPU at 0 and the accelerator at 3 are left out.
    EXPECT_EQ(gpu_probe_order(types), (std::vector<size_t>{2, 4, 1}));
}

// With true as the last argument the pattern decides: "*" matches any device, other text matches
// as a part of the name. An empty pattern matches nothing, although a plain substring search would
// find it in every name. With false the answer is true without a pattern.
TEST(Devices, MetalSimdgroupDecision) {
    EXPECT_TRUE(metal_lacks_simdgroup("Apple M1", "*", true));
    EXPECT_TRUE(metal_lacks_simdgroup("Apple M1", "M1", true));
    EXPECT_FALSE(metal_lacks_simdgroup("Apple M1", "M2", true));
    EXPECT_FALSE(metal_lacks_simdgroup("Apple M1", "", true));
    EXPECT_FALSE(metal_lacks_simdgroup("Apple M1", nullptr, true));
    EXPECT_TRUE(metal_lacks_simdgroup("Apple M1", nullptr, false));
}

// The expected values hold where the CPU is the only device: request 0 falls back to it, and
// request 4 adds no accelerator, so each plan that succeeds has one back end.
TEST(Plan, Requests) {
    struct Case { int32_t request; transcribe_status want; const char * line; };
    const std::vector<Case> cases = {
        {0, TRANSCRIBE_OK, nullptr},
        {1, TRANSCRIBE_OK, "test: using cpu backend (strict)"},
        {4, TRANSCRIBE_OK, "test: using cpu backend (with accel)"},
        {2, TRANSCRIBE_ERR_BACKEND, "test: metal backend requested but not available"},
        {3, TRANSCRIBE_ERR_BACKEND, "test: vulkan backend requested but not available"},
        {5, TRANSCRIBE_ERR_BACKEND, "test: cuda backend requested but not available"},
        {6, TRANSCRIBE_ERR_BACKEND, "test: rocm backend requested but not available"},
        {7, TRANSCRIBE_ERR_INVALID_ARGUMENT, "test: invalid transcribe_backend_request value 7"},
    };
    for (const auto & c : cases) {
        LogLines log;
        BackendPlan plan;
        EXPECT_EQ(load_common::init_backends(c.request, nullptr, "test", plan), c.want) << c.request;
        // Request 0 has no line to look for; its log is not checked, which does not mean that it
        // is silent.
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
        if (c.want != TRANSCRIBE_OK) {
            // A failed request must not leave a half-filled plan behind.
            EXPECT_TRUE(plan.backends.empty());
            continue;
        }
        EXPECT_EQ(plan.request, c.request);
        EXPECT_EQ(plan.primary_kind, BACKEND_CPU);
        ASSERT_EQ(plan.backends.size(), 1u);
        EXPECT_EQ(plan.backends.back(), plan.primary);
        EXPECT_TRUE(ggml_backend_is_cpu(plan.primary));
    }
}

TEST(Plan, SelectedDevices) {
    auto * cpu = reinterpret_cast<transcribe_device *>(cpu_device());
    int not_a_device = 0;
    // The address of a plain int serves as a bad handle. It can only be refused by comparing it
    // with the registered devices, since reading a device through it would run past the int.
    auto * foreign = reinterpret_cast<transcribe_device *>(&not_a_device);
    struct Case { int32_t request; transcribe_device * device; transcribe_status want; const char * line; };
    // A device that contradicts the request is an invalid argument, unlike a back end that is
    // merely absent, which gives TRANSCRIBE_ERR_BACKEND above. A request number out of range is
    // refused even with a good device.
    const std::vector<Case> cases = {
        {0, cpu, TRANSCRIBE_OK, "test: using selected cpu device: CPU"},
        {1, cpu, TRANSCRIBE_OK, "test: using selected cpu device: CPU"},
        {2, cpu, TRANSCRIBE_ERR_INVALID_ARGUMENT, "test: selected cpu device does not match requested metal backend"},
        {0, foreign, TRANSCRIBE_ERR_INVALID_ARGUMENT, "test: device handle is not registered with this runtime"},
        {9, cpu, TRANSCRIBE_ERR_INVALID_ARGUMENT, "test: invalid transcribe_backend_request value 9"},
    };
    for (const auto & c : cases) {
        LogLines log;
        BackendPlan plan;
        EXPECT_EQ(load_common::init_backends(c.request, c.device, "test", plan), c.want) << c.line;
        EXPECT_TRUE(log.has(c.line)) << log.all();
        if (c.want == TRANSCRIBE_OK) {
            EXPECT_EQ(plan.primary_kind, BACKEND_CPU);
            EXPECT_EQ(plan.backends.size(), 1u);
        }
    }
}

// The exception is caught and logged as a skip. As the selected device is the only candidate,
// nothing is left to try and the call then fails with a second line.
TEST(Plan, DeviceThatThrowsOnOpenIsSkipped) {
    const ScopedEnv fault("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
    LogLines log;
    BackendPlan plan;
    EXPECT_EQ(load_common::init_backends(0, reinterpret_cast<transcribe_device *>(cpu_device()), "test", plan),
              TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.has("test: device \"CPU\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"))
        << log.all();
    EXPECT_TRUE(log.has("test: failed to initialize selected device CPU"));
}

TEST(Devices, InfoFillsWhatTheCallerCovers) {
    auto * cpu = reinterpret_cast<transcribe_device *>(cpu_device());
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    ASSERT_EQ(transcribe_device_get_info(cpu, &info), TRANSCRIBE_OK);
    EXPECT_STREQ(info.backend, "cpu");
    EXPECT_STREQ(info.name, "CPU");
    ASSERT_NE(info.description, nullptr);
    EXPECT_EQ(info.type, TRANSCRIBE_DEVICE_CPU);
    EXPECT_GT(info.memory_total, 0u);
    EXPECT_EQ(info.extra_id, nullptr);

    // 32 bytes reach backend: nothing past it is written.
    transcribe_device_info short_one;
    // The fill marks each byte, so a write beyond the caller's size shows. The size is set after
    // it, or the fill would overwrite it.
    std::memset(&short_one, 0xAB, sizeof short_one);
    short_one.struct_size = 32;
    ASSERT_EQ(transcribe_device_get_info(cpu, &short_one), TRANSCRIBE_OK);
    EXPECT_STREQ(short_one.backend, "cpu");
    EXPECT_EQ(short_one.struct_size, 32u);
    // Eight untouched 0xAB bytes, read as one number.
    EXPECT_EQ(short_one.memory_total, 0xABABABABABABABABull);

    // 24 bytes end before backend, so the struct is refused rather than filled in part.
    short_one.struct_size = 24;
    EXPECT_EQ(transcribe_device_get_info(cpu, &short_one), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_device_get_info(cpu, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_device_get_info(nullptr, &info), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    int not_a_device = 0;
    EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device *>(&not_a_device), &info),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// A model without a primary back end has no device, and its null result is the same as for a null
// model.
TEST(Devices, ModelDeviceIsThePrimarysDevice) {
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(0, nullptr, "test", plan), TRANSCRIBE_OK);
    transcribe_model model;
    EXPECT_EQ(transcribe_model_device(&model), nullptr);
    model.primary_backend = plan.primary;
    EXPECT_EQ(transcribe_model_device(&model), reinterpret_cast<transcribe_device *>(cpu_device()));
    EXPECT_EQ(transcribe_model_device(nullptr), nullptr);

    // An allocation failure in the device walk stays inside the engine.
    const ScopedEnv fault("TRANSCRIBE_TEST_DEVICE_WALK_THROW", "1");
    LogLines log;
    // The failure looks to the caller like a model without a device; only the log line tells them
    // apart.
    EXPECT_EQ(transcribe_model_device(&model), nullptr);
    EXPECT_EQ(log.lines, std::vector<std::string>{"transcribe_model_device: out of memory"});
}

// Null is accepted by all three frees and never reaches the injected fault, so the log stays empty
// although the fault is on.
TEST(Teardown, FailuresAreContained) {
    const ScopedEnv fault("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    LogLines log;
    safe_backend_free(nullptr);
    safe_buffer_free(nullptr);
    safe_sched_free(nullptr);
    EXPECT_TRUE(log.lines.empty());
    safe_backend_free(ggml_backend_cpu_init());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "ggml_backend_free threw during teardown (contained; resource may leak): "
                            "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    safe_buffer_free(ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64));
    // The line of the back end's free is still in this log, so the test looks for the text instead
    // of counting lines.
    EXPECT_TRUE(log.has("ggml_backend_buffer_free threw during teardown"));
}

TEST(Scratch, GraphBuffersAreLoggedWhenTheyChange) {
    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(1, nullptr, "test", plan), TRANSCRIBE_OK);
    // ggml takes the back ends in order of priority and wants the CPU last. The scheduler only
    // borrows them, so `plan` is declared first and outlives it.
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(plan.backends.data(), nullptr, static_cast<int>(plan.backends.size()), 64, false, true);
    ggml_context_ptr ctx;
    auto graph_of = [&](int64_t n) {
        // With no_alloc set the context holds only tensor and graph records; the data comes from
        // the scheduler's buffer, whose size is what gets logged.
        ggml_init_params params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * c = ggml_init(params);
        ggml_tensor * x = ggml_new_tensor_1d(c, GGML_TYPE_F32, n);
        ggml_set_input(x);
        ggml_tensor * y = ggml_scale(c, ggml_sqr(c, x), 2.0f);
        ggml_cgraph * g = ggml_new_graph(c);
        ggml_build_forward_expand(g, y);
        // Frees the context of the previous graph, so a graph from an earlier call is invalid from
        // here on.
        ctx.reset(c);
        return g;
    };
    // ggml's own debug lines share the channel in debug builds.
    auto ours = [](const LogLines & log) {
        std::vector<std::string> lines;
        for (const auto & line : log.lines) {
            if (line.find("sched buffer") != std::string::npos) lines.push_back(line);
        }
        return lines;
    };
    {
        LogLines log;
        // The first allocation grows the buffer from nothing, hence exactly one line. The size in
        // MB is left open: only the text before and after it is compared.
        ASSERT_TRUE(alloc_sched_graph(sched, graph_of(100000), "enc", 0, 5));
        const auto lines = ours(log);
        ASSERT_EQ(lines.size(), 1u) << log.all();
        EXPECT_EQ(lines[0].rfind("enc@0: sched buffer CPU -> ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(" MB (extent 5)"), std::string::npos);
    }
    {
        LogLines log;
        // ggml needs a reset before another graph is allocated. It drops the old assignments but
        // keeps the buffer, so a graph of the same 100000 values fits without a change and logs
        // nothing.
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(alloc_sched_graph(sched, graph_of(100000), "enc", 1, -1));
        EXPECT_TRUE(ours(log).empty()) << log.all();
    }
    // Both arguments are taken by reference and come back null, so neither can be used or freed
    // again by mistake.
    release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
