// Packing the feed-forward gate and up weights: laid over a memory-mapped
// file where they sit side by side, copied otherwise, with the reasons told.
#include "base/loader.h"
#include "base/weights.h"
#include "blocks/gate_up.h"
#include "log_lines.h"
#include "support/gguf_writer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace lm = transcribe::causal_lm;
using orvel::test::LogLines;

// 16 x 24 floats of 4 bytes make 1536, which is 48 times GGUF's default alignment of 32, so a
// tensor written right after another starts at the very byte where that one ended.
constexpr int kHidden = 16, kInter = 24;  // 1536 bytes a tensor: no alignment gap between neighbours

// Gate and up weights of two blocks, in the file order given, loaded memory-mapped.
class GateUp : public testing::Test {
protected:
    void load(const std::vector<std::string> & order) {
        writer_.str("general.architecture", "t");
        for (const std::string & name : order) writer_.tensor(name, {kHidden, kInter});
        const std::string path = writer_.write(dir_ / "g.gguf").string();
        // Opened with no_alloc and no ggml context: only the metadata is parsed here, and the
        // tensor data stays in the file for load_weights.
        gguf_.reset(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
        ASSERT_TRUE(gguf_);
        // Another no_alloc context: it has room for tensor headers only, and the data pointers
        // stay null until load_weights provides the storage.
        ctx_.reset(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
        for (const std::string & name : order) {
            ggml_tensor * t = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, kHidden, kInter);
            // tensor() finds the weights by this name, so it has to be the one given to the
            // writer.
            ggml_set_name(t, name.c_str());
        }
        // Takes the messages of backend setup and loading, and goes out of scope with load(). The
        // tests open their own collector afterwards and compare its complete list of lines.
        LogLines quiet;
        ASSERT_EQ(transcribe::load_common::init_backends(1, nullptr, "test", plan_), TRANSCRIBE_OK);
        ASSERT_EQ(transcribe::load_common::load_weights(path.c_str(), gguf_.get(), ctx_.get(), plan_, nullptr, "test",
                                                        storage_),
                  TRANSCRIBE_OK);
        // Aliasing needs a mapping to point into. Without this check, a loader that fell back to
        // reading the file would show up only later, as a puzzling mismatch in the tests.
        ASSERT_NE(storage_.mapped_buffer, nullptr);
        // Entries go by block number and not by file order, so block 1 gets its own gate and up
        // even where the file stores up1 first. Each entry also carries the address of the slot
        // that receives the packed tensor.
        for (int b = 0; b < 2; ++b)
            entries_.push_back({tensor("gate" + std::to_string(b)), tensor("up" + std::to_string(b)),
                                &packed_[static_cast<size_t>(b)]});
    }
    ggml_tensor * tensor(const std::string & name) { return ggml_get_tensor(ctx_.get(), name.c_str()); }

    // The packed block holds the gate's values, then the up's.
    void expect_packed(int block) {
        // With 24 rows each, the gate fills rows 0 to 23 and the up rows 24 to 47, 768 floats in
        // all. Reading through the backend call works alike for a mapped and for a copied block.
        ggml_tensor * p = packed_[static_cast<size_t>(block)];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ne[0], kHidden);
        EXPECT_EQ(p->ne[1], 2 * kInter);
        std::vector<float> got(static_cast<size_t>(ggml_nelements(p)));
        ggml_backend_tensor_get(p, got.data(), 0, got.size() * sizeof(float));
        // Taken as a copy, since the up's values are appended to it.
        std::vector<float> want = writer_.values("gate" + std::to_string(block));
        const std::vector<float> & up = writer_.values("up" + std::to_string(block));
        want.insert(want.end(), up.begin(), up.end());
        EXPECT_EQ(got, want) << "block " << block;
    }

    // Members are destroyed in reverse order: the packed handles and the weight storage go before
    // the backend plan, and the directory with the mapped file goes last. Keep that order when
    // adding members.
    orvel::test::TempDir dir_;
    orvel::test::GgufWriter writer_;
    gguf_context_ptr gguf_;
    ggml_context_ptr ctx_;
    transcribe::BackendPlan plan_;
    transcribe::load_common::WeightStorage storage_;
    std::vector<lm::GateUpEntry> entries_;
    // Null at first, so the check in expect_packed() proves that pack_gate_up filled the slot.
    ggml_tensor * packed_[2] = {nullptr, nullptr};
    // Holds the buffer of the copied blocks, so it has to live as long as the packed tensors are
    // read.
    lm::PackedGateUpHandles handles_;
};

TEST_F(GateUp, AliasedWhereTheFileMapsThemSideBySide) {
    // Given no value, so that a setting inherited from the shell can't decide the outcome.
    const orvel::test::ScopedEnv env("TRANSCRIBE_NO_GATE_UP_ALIAS", std::nullopt);
    // Within the data section gate0 starts at byte 0, up0 at 1536, gate1 at 3072 and up1 at 4608,
    // so each up begins where its gate ends.
    load({"gate0", "up0", "gate1", "up1"});
    LogLines log;
    ASSERT_EQ(lm::pack_gate_up(plan_.primary, kHidden, kInter, entries_, handles_, "test"), TRANSCRIBE_OK);
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(packed_[b]->data, entries_[static_cast<size_t>(b)].gate->data) << "no memory duplicated";
        EXPECT_EQ(packed_[b]->buffer, storage_.mapped_buffer.get());
        expect_packed(b);
    }
    EXPECT_EQ(handles_.buffer, nullptr);
    // Two blocks of 3072 bytes are about 0.006 MiB, which prints as 0.0.
    EXPECT_EQ(log.lines, std::vector<std::string>{"test: gate+up aliased for 2/2 blocks (0.0 MiB not duplicated)"});
}

TEST_F(GateUp, CopiedWithTheSwitchSet) {
    const orvel::test::ScopedEnv env("TRANSCRIBE_NO_GATE_UP_ALIAS", "1");
    // The same layout as in the aliasing test, so only the switch can be the cause of the copy.
    load({"gate0", "up0", "gate1", "up1"});
    LogLines log;
    ASSERT_EQ(lm::pack_gate_up(plan_.primary, kHidden, kInter, entries_, handles_, "test"), TRANSCRIBE_OK);
    for (int b = 0; b < 2; ++b) {
        // Both blocks share the one buffer held by the handles.
        EXPECT_EQ(packed_[b]->buffer, handles_.buffer.get());
        expect_packed(b);
    }
    EXPECT_EQ(ggml_backend_buffer_get_usage(handles_.buffer.get()), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(log.lines, std::vector<std::string>{"test: gate+up packed by copying (2 blocks; disabled by "
                                                  "TRANSCRIBE_NO_GATE_UP_ALIAS x2)"});
}

TEST_F(GateUp, OnlyTheBlocksWhoseUpFollowsTheirGateAreAliased) {
    const orvel::test::ScopedEnv env("TRANSCRIBE_NO_GATE_UP_ALIAS", "0");  // "0" leaves aliasing on
    // Here up1 sits at 3072 and gate1 at 4608. The pair touches, but the wrong way round: a view
    // from the gate onwards would run past it into other bytes.
    load({"gate0", "up0", "up1", "gate1"});
    LogLines log;
    ASSERT_EQ(lm::pack_gate_up(plan_.primary, kHidden, kInter, entries_, handles_, "test"), TRANSCRIBE_OK);
    // The choice is made block by block, so one call can leave block 0 in the mapping and put
    // block 1 in the new buffer.
    EXPECT_EQ(packed_[0]->buffer, storage_.mapped_buffer.get());
    EXPECT_EQ(packed_[1]->buffer, handles_.buffer.get());
    expect_packed(0);
    expect_packed(1);
    EXPECT_EQ(log.lines, std::vector<std::string>{"test: gate+up aliased for 1/2 blocks (0.0 MiB not duplicated); "
                                                  "copied up does not follow gate x1"});
}

TEST(GateUpPacking, SeparateBuffersAreCopied) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    // One context per tensor, because each context is allocated as a whole. This is what puts gate
    // and up in different buffers.
    ggml_context_ptr a(ggml_init({ggml_tensor_overhead(), nullptr, true})), b(ggml_init({ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor * gate = ggml_new_tensor_2d(a.get(), GGML_TYPE_F16, 8, 4);
    ggml_tensor * up = ggml_new_tensor_2d(b.get(), GGML_TYPE_F16, 8, 4);
    ggml_backend_buffer_ptr ba(ggml_backend_alloc_ctx_tensors(a.get(), backend.get()));
    ggml_backend_buffer_ptr bb(ggml_backend_alloc_ctx_tensors(b.get(), backend.get()));
    // 1.5 and -2.0 are exact in half precision. 8 x 4 values of 2 bytes give the 64 bytes set
    // below.
    std::vector<ggml_fp16_t> g(32, ggml_fp32_to_fp16(1.5f)), u(32, ggml_fp32_to_fp16(-2.0f));
    ggml_backend_tensor_set(gate, g.data(), 0, 64);
    ggml_backend_tensor_set(up, u.data(), 0, 64);
    ggml_tensor * packed = nullptr;
    lm::PackedGateUpHandles handles;
    LogLines log;
    ASSERT_EQ(lm::pack_gate_up(backend.get(), 8, 4, {{gate, up, &packed}}, handles, "t"), TRANSCRIBE_OK);
    std::vector<ggml_fp16_t> got(64);
    ggml_backend_tensor_get(packed, got.data(), 0, 128);
    g.insert(g.end(), u.begin(), u.end());
    // Comparing the 16-bit patterns shows that the copy keeps F16 data as it is, without a round
    // trip through float.
    EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.end()), std::vector<uint16_t>(g.begin(), g.end()));
    EXPECT_EQ(log.lines, std::vector<std::string>{"t: gate+up packed by copying (1 blocks; gate/up in different buffers x1)"});
}

TEST(GateUpPacking, BadInputIsRefusedWithItsStatus) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    // Nothing allocates data for these tensors, so the refusals have to come from shapes, types
    // and pointers alone.
    ggml_context_ptr ctx(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor * gate = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 4);
    ggml_tensor * up = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 4);
    ggml_tensor * up16 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 8, 4);
    ggml_tensor * wide = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 5);
    ggml_tensor * slot = nullptr;
    struct Case {
        int32_t hidden;
        std::vector<lm::GateUpEntry> entries;
        transcribe_status status;
        const char * message;
    };
    // The intermediate size is 4 in every call. In the last case a block needs 2 x 8 x 4 x 4 = 256
    // bytes, while the gate has 128 and the five-row up 160. The 0 and 1 of the type mismatch are
    // ggml's numbers for F32 and F16.
    const Case cases[] = {
        {0, {{gate, up, &slot}}, TRANSCRIBE_ERR_GGUF, "t: pack_gate_up invalid args (hidden=0 intermediate=4 n=1)"},
        {8, {}, TRANSCRIBE_ERR_GGUF, "t: pack_gate_up invalid args (hidden=8 intermediate=4 n=0)"},
        {8, {{gate, up, &slot}, {gate, nullptr, &slot}}, TRANSCRIBE_ERR_GGUF, "t: pack_gate_up entry 1 has null member"},
        {8, {{gate, up16, &slot}}, TRANSCRIBE_ERR_GGUF, "t: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
        {8, {{gate, wide, &slot}}, TRANSCRIBE_ERR_GGUF, "t: pack_gate_up entry 0 size mismatch (256 vs 128 + 160)"},
    };
    for (const Case & c : cases) {
        lm::PackedGateUpHandles handles;
        LogLines log;
        EXPECT_EQ(lm::pack_gate_up(backend.get(), c.hidden, 4, c.entries, handles, "t"), c.status);
        // Comparing the whole list also shows that a refusal logs this one line and nothing more.
        EXPECT_EQ(log.lines, std::vector<std::string>{c.message});
    }
}

}  // namespace
