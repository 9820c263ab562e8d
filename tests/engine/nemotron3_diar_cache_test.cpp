// The Nemotron-3 speaker cache and FIFO: moving frames, the compression
// against an independent reference, the top-k selection and the reader of
// recorded picks.
#include "arch/nemotron3_diar/speaker_cache.h"
#include "base/dump.h"
#include "support/fresh_process.h"
#include "support/speak.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using namespace orvel::test;
namespace n3 = transcribe::nemotron3_diar;

// The tests drive streaming_update on hand-built states and look at what it leaves in the FIFO and
// the cache. Fresh predictions come as one block with S values per row: cache rows first, then
// FIFO rows, then the chunk with its context rows. For compression, each embedding carries its own
// row number, so the new cache can be read back as a list of picks and compared with an external
// script, with fixed expectations or with picks recorded in files.
constexpr int kD = 2;
// Row numbers are never negative, so a negative embedding value marks a silence slot without
// doubt.
const std::vector<float> kSilence(kD, -1.0f);

// Each slot's cache row and whether it is a silence slot.
struct Slots {
    // Holds 0 for a silence slot, whose row has no meaning, so that two lists can be compared
    // directly.
    std::vector<int> source;
    std::vector<int> disabled;
    bool operator==(const Slots &) const = default;
};

// One update whose chunk core of n0 rows overflows an empty FIFO of length 0
// into an empty cache, so the cache of n0 rows is compressed once. Row i's
// embedding is {i, i}, so the new cache tells where each slot came from.
Slots compress_once(const std::vector<float> & preds, int n0, int S, const n3::StreamParams & base,
                    n3::StreamState * out = nullptr) {
    n3::StreamParams p = base;
    // With no room in the FIFO every core row passes on to the cache within this one update.
    p.fifo_len = 0;
    n3::StreamState st;
    std::vector<float> emb(static_cast<size_t>(n0) * kD);
    // A float holds whole numbers of this size exactly, so the cast back to int below returns the
    // same row.
    for (int i = 0; i < n0; ++i) emb[static_cast<size_t>(i) * kD] = emb[static_cast<size_t>(i) * kD + 1] = float(i);
    n3::streaming_update(st, p, S, kD, emb.data(), n0, preds.data(), 0, 0, kSilence);
    // Holds only if n0 is larger than the cache length; otherwise nothing would be compressed.
    EXPECT_EQ(st.cache_rows, p.spkcache_len);
    EXPECT_EQ(st.compressions, 1);
    EXPECT_TRUE(st.cache_preds_kept);
    Slots slots;
    for (int m = 0; m < st.cache_rows; ++m) {
        const float e = st.cache_emb[static_cast<size_t>(m) * kD];
        slots.disabled.push_back(e < 0.0f);
        slots.source.push_back(e < 0.0f ? 0 : static_cast<int>(e));
        for (int j = 0; j < S; ++j) {
            const float pred = st.cache_preds[static_cast<size_t>(m) * S + j];
            // Predictions must travel with their row, and a silence slot has zeros. A chosen row
            // with a NaN prediction would fail here, since NaN does not equal itself.
            EXPECT_EQ(pred, e < 0.0f ? 0.0f : preds[static_cast<size_t>(e) * S + j]) << "slot " << m;
        }
    }
    // Moved out last, because the loop above still reads the state.
    if (out != nullptr) *out = std::move(st);
    return slots;
}

// Writes the predictions to a raw file, passes the shape and the parameters to the script by
// position, and reads back one pair per slot: the row and whether the slot is disabled. The order
// of the arguments is therefore a contract with the script.
Slots reference_slots(const std::vector<float> & preds, int n0, int S, const n3::StreamParams & p) {
    TempDir dir;
    write_raw(dir / "preds.f32", preds);
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 " << ORVEL_SOURCE_DIR << "/tests/engine/nemotron_compress_reference.py '"
        << (dir / "preds.f32").string() << "' " << n0 << ' ' << S << ' ' << p.spkcache_len << ' '
        << p.spkcache_sil_frames_per_spk << ' ' << p.pred_score_threshold << ' ' << p.scores_boost_latest << ' '
        << p.strong_boost_rate << ' ' << p.weak_boost_rate << ' ' << p.min_pos_scores_rate << ' ' << p.max_index;
    FILE * pipe = popen(cmd.str().c_str(), "r");
    Slots slots;
    int row = 0, off = 0;
    while (pipe != nullptr && std::fscanf(pipe, "%d %d", &row, &off) == 2) {
        slots.source.push_back(row);
        slots.disabled.push_back(off);
    }
    // The exit status is checked too, so a script that fails after printing some slots does not
    // pass for a short but valid answer.
    EXPECT_TRUE(pipe != nullptr && pclose(pipe) == 0);
    return slots;
}

// A fixed seed makes a failure repeatable within one standard library. The values lie in [0, 1),
// which lets other tests use numbers outside that range as markers.
std::vector<float> random_preds(int rows, int S, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(rows) * S);
    for (float & x : v) x = u(rng);
    return v;
}

TEST(Nemotron3DiarCache, FifoFillsThenMovesToTheCache) {
    n3::StreamParams p;  // fifo 40, period 300, cache 264
    const int S = 2;
    n3::StreamState st;
    // Thirty FIFO rows with stale predictions; the chunk's embeddings are L=1, core 20, R=2.
    st.fifo_rows = 30;
    st.fifo_emb.assign(30 * kD, 7.0f);
    st.fifo_preds.assign(30 * S, 0.0f);
    std::vector<float> chunk(23 * kD);
    // Each chunk row holds its index, so the core of 20 rows after one row of left context is 1 to
    // 20.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = float(i / kD);
    const std::vector<float> preds = random_preds(30 + 23, S, 1);
    n3::streaming_update(st, p, S, kD, chunk.data(), 23, preds.data(), 1, 2, kSilence);
    // 50 > 40: max(300, 10) capped at 50, so everything moves.
    EXPECT_EQ(st.fifo_rows, 0);
    EXPECT_TRUE(st.fifo_emb.empty() && st.fifo_preds.empty());
    ASSERT_EQ(st.cache_rows, 50);
    EXPECT_EQ(st.cache_emb[0], 7.0f);
    EXPECT_EQ(st.cache_emb[30 * kD], 1.0f);  // the core starts after the left context
    EXPECT_EQ(st.cache_emb[49 * kD], 20.0f);
    // Fresh predictions for the old FIFO rows, then those of the core.
    const std::vector<float> want(preds.begin(), preds.begin() + (30 + 1 + 20) * S);
    // Row 30 of the predictions belongs to the left context and is skipped; rows 51 and 52, the
    // right context, are already cut off by the end of the range above.
    std::vector<float> expected(want.begin(), want.begin() + 30 * S);
    expected.insert(expected.end(), want.begin() + 31 * S, want.end());
    EXPECT_EQ(st.cache_preds, expected);
    // The cache holds 50 of 264 rows, so nothing was compressed and its predictions may still be
    // refreshed.
    EXPECT_FALSE(st.cache_preds_kept);
    EXPECT_EQ(st.compressions, 0);

    // Below its length the FIFO only takes the core and fresh predictions.
    n3::StreamState small;
    small.fifo_rows = 1;
    small.fifo_emb.assign(kD, 3.0f);
    small.fifo_preds.assign(S, 0.0f);
    const std::vector<float> few = random_preds(1 + 3, S, 2);
    n3::streaming_update(small, p, S, kD, chunk.data(), 3, few.data(), 0, 0, kSilence);
    EXPECT_EQ(small.fifo_rows, 4);
    EXPECT_EQ(small.cache_rows, 0);
    // The stale zeros of the old row are replaced as well, so the FIFO equals the whole fresh
    // block.
    EXPECT_EQ(small.fifo_preds, few);
}

TEST(Nemotron3DiarCache, CompressionMatchesTheReference) {
    struct Case {
        int n0, S, K;
        float boost;
        uint32_t seed;
    };
    // The last case is a full cache of 264 rows plus one period of 300, at the default sizes; the
    // others are small enough to trace by hand.
    const std::vector<Case> cases = {
        {40, 4, 24, 0.05f, 1}, {40, 4, 24, 0.05f, 2}, {30, 2, 12, 0.0f, 3},
        {25, 3, 20, 0.3f, 4}, {564, 4, 264, 0.05f, 5},
    };
    for (const Case & c : cases) {
        n3::StreamParams p;
        p.spkcache_len = c.K;
        p.scores_boost_latest = c.boost;
        const std::vector<float> preds = random_preds(c.n0, c.S, c.seed);
        const Slots got = compress_once(preds, c.n0, c.S, p);
        const Slots want = reference_slots(preds, c.n0, c.S, p);
        EXPECT_EQ(got.source, want.source) << "seed " << c.seed;
        EXPECT_EQ(got.disabled, want.disabled) << "seed " << c.seed;
    }
}

TEST(Nemotron3DiarCache, CompressionEdgeCases) {
    const int S = 2, n0 = 30;
    n3::StreamParams p;
    // The quota comes from 12 slots / 2 speakers = 6 each, less the silence slot.
    p.spkcache_len = 12;  // quota 5 per speaker, one silence slot each
    // Speaker 1 is never above 0.5; speaker 0 speaks in three frames only.
    std::vector<float> preds(static_cast<size_t>(n0) * S, 0.1f);
    for (int i : {3, 10, 20}) preds[static_cast<size_t>(i) * S] = 0.9f;
    preds[static_cast<size_t>(5) * S] = std::nanf("");  // counts as silence
    preds[static_cast<size_t>(7) * S + 1] = 0.5f;       // not above 0.5
    n3::StreamState st;
    const Slots slots = compress_once(preds, n0, S, p, &st);
    // Speaker 0's three frames in time order, its silence slot, speaker 1's
    // silence slot, then unfilled slots as silence.
    EXPECT_EQ(slots.source, (std::vector<int>{3, 10, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Nine slots are off: the two reserved for silence, two that speaker 0 could not fill from its
    // quota of five, and the five of speaker 1.
    EXPECT_EQ(slots.disabled, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(st.cache_emb[3 * kD], -1.0f);

    // A zero and a negative recency bonus add nothing.
    const std::vector<float> random = random_preds(n0, S, 9);
    p.scores_boost_latest = 0.0f;
    const Slots zero = compress_once(random, n0, S, p);
    p.scores_boost_latest = -5.0f;
    EXPECT_EQ(compress_once(random, n0, S, p), zero);
    // A positive one favours the frames beyond the cache length.
    std::vector<float> steady(static_cast<size_t>(n0) * S);
    // All frames score alike, so the bonus alone decides which of them win.
    for (int i = 0; i < n0; ++i) {
        steady[static_cast<size_t>(i) * S] = 0.99f;
        steady[static_cast<size_t>(i) * S + 1] = 0.01f;
    }
    p.scores_boost_latest = 5.0f;
    const Slots recent = compress_once(steady, n0, S, p);
    int chosen = 0;
    for (size_t m = 0; m < recent.source.size(); ++m) {
        if (recent.disabled[m]) continue;
        ++chosen;
        EXPECT_GE(recent.source[m], p.spkcache_len);
    }
    // The 12 slots less two for silence. Speaker 1 is never above 0.5 here, so speaker 0 may go
    // beyond its own quota of five when slots are left over.
    EXPECT_EQ(chosen, 10);
}

TEST(Nemotron3DiarCache, KeptCachePredictionsIgnoreTheFreshOnes) {
    const int S = 2;
    n3::StreamParams p;
    p.spkcache_len = 10;
    p.fifo_len = 0;
    const std::vector<float> chunk(3 * kD, 1.0f);
    const std::vector<float> fresh = random_preds(2 + 3, S, 6);
    for (bool kept : {false, true}) {
        n3::StreamState st;
        st.cache_rows = 2;
        st.cache_emb.assign(2 * kD, 0.0f);
        // Nines cannot come from the random predictions, so it is plain which source was used.
        st.cache_preds = {9, 9, 9, 9};
        st.cache_preds_kept = kept;
        n3::streaming_update(st, p, S, kD, chunk.data(), 3, fresh.data(), 0, 0, kSilence);
        ASSERT_EQ(st.cache_rows, 5);
        // The first four fresh values are the two cache rows times two speakers; the chunk's
        // values start at index 4 and are taken in both cases.
        std::vector<float> want = kept ? std::vector<float>{9, 9, 9, 9} : std::vector<float>(fresh.begin(), fresh.begin() + 4);
        want.insert(want.end(), fresh.begin() + 4, fresh.end());
        EXPECT_EQ(st.cache_preds, want) << kept;
    }
}

TEST(Nemotron3DiarCache, TopKChoosesTheLargest) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    for (int n : {1, 5, 8, 9, 50, 640, 1000}) {
        std::vector<double> v(static_cast<size_t>(n));
        for (double & x : v) x = u(rng);
        std::vector<int64_t> order(v.size());
        for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return v[a] > v[b]; });
        // Small k against n takes the heap; the rest quickselect.
        for (int64_t k : {int64_t{1}, int64_t{3}, int64_t{n / 2}, int64_t{n}}) {
            // For n = 1 the list offers k = 3 and k = 0, which are outside the range under test.
            if (k < 1 || k > n) continue;
            std::vector<int64_t> got = n3::aten_topk_indices(v, k);
            // Both sides are sorted by index because only the chosen set is compared here, not the
            // order in which it is returned.
            std::sort(got.begin(), got.end());
            std::vector<int64_t> want(order.begin(), order.begin() + k);
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << n << " " << k;
        }
    }
    EXPECT_TRUE(n3::aten_topk_indices({1.0, 2.0}, 0).empty());
    const double nan = std::nan("");
    std::vector<int64_t> with_nan = n3::aten_topk_indices({1.0, nan, 3.0, -INFINITY}, 2);
    std::sort(with_nan.begin(), with_nan.end());
    // NaN ranks above every number, so index 1 is chosen together with the 3.0 at index 2.
    EXPECT_EQ(with_nan, (std::vector<int64_t>{1, 2}));
    // The heap keeps the best pairs sorted best first.
    std::vector<double> many(200, 0.0);
    many[150] = 5.0;
    many[20] = 4.0;
    // Not sorted before the comparison: the larger value must come first although its index is
    // higher.
    EXPECT_EQ(n3::aten_topk_indices(many, 2), (std::vector<int64_t>{150, 20}));
}

// Builds a NumPy array file in memory: magic, version, header length, header, data. The caller
// supplies the type, shape and data separately, so they can be made to disagree.
std::string npy(const std::string & descr, const std::string & shape, const std::string & data, char major = 1) {
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + shape + "), }";
    // Pads with spaces to a fixed length; a dictionary longer than 118 characters would be cut
    // off.
    header.resize(118, ' ');
    header += '\n';
    std::string out = "\x93NUMPY";
    out += major;
    out += '\0';
    // Version 1 stores the header length in two bytes, version 2 in four, both with the low byte
    // first.
    if (major == 1) {
        out += static_cast<char>(header.size() & 0xFF);
        out += static_cast<char>(header.size() >> 8);
    } else {
        for (int b = 0; b < 4; ++b) out += static_cast<char>((header.size() >> (8 * b)) & 0xFF);
    }
    return out + header + data;
}

std::string int64s(std::initializer_list<int64_t> values) {
    std::string out;
    // Copies the bytes in host order, which agrees with the "<i8" type on a little-endian machine.
    for (int64_t v : values) out.append(reinterpret_cast<const char *>(&v), 8);
    return out;
}

void write_file(const std::filesystem::path & path, const std::string & bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // reader opens it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Nemotron3DiarCache, ReadsRecordedPicks) {
    TempDir dir;
    struct Case {
        const char * what;
        std::string bytes;
        bool ok;
        std::vector<int64_t> want;
    };
    std::string truncated_header = npy("<i8", "2,", int64s({4, 5}));
    // Bytes 8 and 9 follow the magic and the version and hold the header length; 0x7FFF claims
    // 32767 bytes, far more than the file has.
    truncated_header[8] = '\xFF';
    truncated_header[9] = '\x7F';
    const std::vector<Case> cases = {
        {"int64", npy("<i8", "3,", int64s({7, -1, 2})), true, {7, -1, 2}},
        {"version 2", npy("<i8", "1,", int64s({9}), 2), true, {9}},
        {"bools", npy("|b1", "4,", std::string("\x01\x00\x00\x01", 4)), true, {1, 0, 0, 1}},
        {"float", npy("<f4", "1,", std::string(4, '\0')), false, {}},
        {"short data", npy("<i8", "3,", int64s({1})), false, {}},
        {"huge count", npy("<i8", "99999999999999999,", int64s({1})), false, {}},
        {"header past the end", truncated_header, false, {}},
        {"not numpy", std::string("\x93NUMPZ\x01\x00\x10\x00", 10) + std::string(16, ' '), false, {}},
    };
    for (const Case & c : cases) {
        write_file(dir / "a.npy", c.bytes);
        std::vector<int64_t> got;
        EXPECT_EQ(n3::read_npy_1d((dir / "a.npy").string(), got), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.what;
        }
    }
    std::vector<int64_t> none;
    EXPECT_FALSE(n3::read_npy_1d((dir / "absent.npy").string(), none));
}

// The dump switch is read once per process.
void recorded_picks_inside_the_cache_replace_the_computed_ones() {
    TempDir dir;
    // Both variables are set before debug::init(), since the dump switch is not read again later.
    setenv("TRANSCRIBE_DUMP_DIR", (dir / "").c_str(), 1);
    setenv("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF", dir.path().c_str(), 1);
    transcribe::debug::init();
    const int S = 2, n0 = 10;
    n3::StreamParams p;
    p.spkcache_len = 4;
    const std::vector<float> preds = random_preds(n0, S, 4);
    auto record = [&](std::initializer_list<int64_t> rows) {
        // The number in the names is the compression index. It stays 000 because compress_once
        // starts each time from a new state.
        write_file(dir / "compress.000.topk_indices.npy", npy("<i8", "4,", int64s(rows)));
        write_file(dir / "compress.000.is_disabled.npy", npy("|b1", "4,", std::string("\x00\x00\x01\x00", 4)));
    };
    record({9, 2, 0, 5});
    // The third pick is recorded as disabled, so it reads as 0; the others keep their recorded
    // order, which is not sorted.
    EXPECT_EQ(compress_once(preds, n0, S, p).source, (std::vector<int>{9, 2, 0, 5}));
    // A row outside the cache discards the whole recording.
    const Slots computed = [&] {
        // Unsetting the variable gives the computed picks to compare with, so it must be set again
        // before the next recordings are tried.
        unsetenv("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF");
        return compress_once(preds, n0, S, p);
    }();
    setenv("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF", dir.path().c_str(), 1);
    // Ten rows are numbered 0 to 9, so 10 is just past the end and -1 just before the start. The
    // valid rows beside them must not be used either.
    for (auto rows : {std::initializer_list<int64_t>{9, 2, 0, 10}, {-1, 2, 0, 5}}) {
        record(rows);
        testing::internal::CaptureStderr();
        EXPECT_EQ(compress_once(preds, n0, S, p), computed);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("no usable reference picks for compression 0"),
                  std::string::npos);
    }
}

TEST(Nemotron3DiarCache, RecordedPicksInsideTheCacheReplaceTheComputedOnes) {
    // The variables stay set when the function ends, and a separate process keeps them away from
    // the other tests.
    in_fresh_process(recorded_picks_inside_the_cache_replace_the_computed_ones);
}

}  // namespace
