/*
 * Moves the core frames of each encoded chunk into the FIFO, spills the oldest FIFO rows into the
 * speaker cache once the FIFO is over its limit, and shrinks the cache when it outgrows
 * spkcache_len. streaming_update drives this and calls compress, which scores and picks rows
 * through the shared speaker_cache block and hands it aten_topk_indices as the selection routine.
 * Embeddings and predictions are parallel row arrays, so a step that moves rows in one must move
 * the same rows in the other.
 */
#include "arch/nemotron3_diar/speaker_cache.h"

#include "base/dump.h"
#include "base/env.h"
#include "blocks/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace transcribe::nemotron3_diar {
namespace {

// first and count are in rows, width in values: first 2, count 3 and width 4 append values 8 to
// 19. src must not point into dst, since the insert may reallocate it.
void append_rows(std::vector<float> & dst, const float * src, int first, int count, int width) {
    const auto w = static_cast<size_t>(width);
    dst.insert(dst.end(), src + static_cast<size_t>(first) * w, src + static_cast<size_t>(first + count) * w);
}

struct Pair {
    double value;
    int64_t index;
};

// NaN ranks above every number.
bool better(const Pair & a, const Pair & b) { return (std::isnan(a.value) && !std::isnan(b.value)) || a.value > b.value; }

// A heap whose top is its worst pair.
void sift_down(std::vector<Pair> & heap, size_t at, size_t size) {
    for (;;) {
        const size_t left = 2 * at + 1;
        if (left >= size) return;
        size_t worst = left;
        // If the left child is better, the right one is the worse, and the worse child has to rise
        // to keep the worst pair on top.
        if (left + 1 < size && better(heap[left], heap[left + 1])) worst = left + 1;
        if (!better(heap[at], heap[worst])) return;
        std::swap(heap[at], heap[worst]);
        at = worst;
    }
}

void partial_sort_best(std::vector<Pair> & pairs, size_t k) {
    // Only the first k pairs form the heap. Sifting starts at the last parent: for k 5 that is
    // slot 1, then slot 0.
    for (size_t i = k / 2; i-- > 0;) sift_down(pairs, i, k);
    for (size_t i = k; i < pairs.size(); ++i) {
        // A later pair that merely equals the worst one kept stays out.
        if (better(pairs[i], pairs[0])) {
            std::swap(pairs[i], pairs[0]);
            sift_down(pairs, 0, k);
        }
    }
    // Pop the worst to the back one by one: best first.
    for (size_t size = k; size > 1; --size) {
        std::swap(pairs[0], pairs[size - 1]);
        sift_down(pairs, 0, size - 1);
    }
}

void selection_sort(std::vector<Pair> & pairs, size_t first, size_t last) {
    // Written as i + 1 < last so that an empty range cannot underflow the unsigned bound.
    for (size_t i = first; i + 1 < last; ++i) {
        size_t best = i;
        for (size_t j = i + 1; j < last; ++j) {
            if (better(pairs[j], pairs[best])) best = j;
        }
        if (best != i) std::swap(pairs[i], pairs[best]);
    }
}

// Puts at nth the pair a full sort would put there, and before it only pairs
// that are not worse.
void nth_best(std::vector<Pair> & pairs, size_t nth) {
    size_t first = 0, last = pairs.size();
    while (last - first > 7) {
        const size_t mid = first + (last - first) / 2;
        // Median of three into mid, with first and last-1 as sentinels.
        if (better(pairs[mid], pairs[first])) std::swap(pairs[mid], pairs[first]);
        if (better(pairs[last - 1], pairs[mid])) std::swap(pairs[last - 1], pairs[mid]);
        if (better(pairs[mid], pairs[first])) std::swap(pairs[mid], pairs[first]);
        const Pair pivot = pairs[mid];
        size_t i = first, j = last - 1;
        // The scans need no bounds check: the swaps above left nothing better than the pivot at
        // last - 1 and nothing worse at first, and after an exchange the swapped pairs stop them.
        // Equal pairs stop both scans, since better is strict.
        for (;;) {
            while (better(pairs[i], pivot)) ++i;
            while (better(pivot, pairs[j])) --j;
            if (i >= j) break;
            std::swap(pairs[i], pairs[j]);
            ++i;
            --j;
        }
        // [first, j] is not worse than the pivot, (j, last) not better.
        if (nth <= j) {
            last = j + 1;
        } else {
            first = j + 1;
        }
    }
    // The range still contains nth and nothing before first is worse, so sorting these few pairs
    // settles slot nth.
    selection_sort(pairs, first, last);
}

// Filled by position, so the order has to follow CompressRule's fields; two swapped values of one
// type would still compile.
speaker_cache::CompressRule rule_of(const StreamParams & p) {
    return {p.spkcache_len,        p.spkcache_sil_frames_per_spk, p.pred_score_threshold, p.scores_boost_latest,
            p.strong_boost_rate,   p.weak_boost_rate,             p.min_pos_scores_rate,  p.max_index};
}

// Diagnostic: recorded picks of a reference run replace the computed ones,
// but only when every recorded row lies inside this cache.
void picks_from_reference(const char * dir, int counter, int n0, int K, speaker_cache::Picks & picks) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/compress.%03d.", counter);
    const std::string base = std::string(dir) + prefix;
    std::vector<int64_t> rows, off;
    // Both arrays need exactly K entries because the loop below writes K slots; picks stays as
    // computed until both files have passed.
    bool usable = read_npy_1d(base + "topk_indices.npy", rows) && read_npy_1d(base + "is_disabled.npy", off) &&
                  std::ssize(rows) == K && std::ssize(off) == K;
    for (size_t m = 0; usable && m < rows.size(); ++m) usable = rows[m] >= 0 && rows[m] < n0;
    if (!usable) {
        std::fprintf(stderr, "nemotron3_diar: COMPRESS_FROM_REF: no usable reference picks for compression %d\n",
                     counter);
        return;
    }
    for (int m = 0; m < K; ++m) {
        picks.source[static_cast<size_t>(m)] = static_cast<int32_t>(rows[static_cast<size_t>(m)]);
        picks.disabled[static_cast<size_t>(m)] = off[static_cast<size_t>(m)] != 0;
    }
}

void compress(StreamState & st, const StreamParams & p, int S, int D, const std::vector<float> & sil_emb) {
    const int n0 = st.cache_rows, K = p.spkcache_len;
    const speaker_cache::CompressRule rule = rule_of(p);
    const std::vector<float> scores = speaker_cache::cache_scores(rule, st.cache_preds, n0, S, aten_topk_indices);
    speaker_cache::Picks picks = speaker_cache::pick_slots(rule, scores, n0, S, aten_topk_indices);
    if (debug::enabled()) {
        if (const char * dir = env::str("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_FROM_REF"))
            picks_from_reference(dir, st.compressions, n0, K, picks);
    }
    std::vector<float> emb, preds;
    speaker_cache::gather_slots(picks, st.cache_emb, st.cache_preds, S, D, sil_emb.data(), emb, preds);
    // Moved out only after gather_slots has read them, and kept alive for the dump below.
    std::vector<float> input_preds = std::move(st.cache_preds);
    st.cache_emb = std::move(emb);
    st.cache_preds = std::move(preds);
    st.cache_rows = K;
    // From here on streaming_update no longer replaces the cached predictions with the encoder's
    // latest ones.
    st.cache_preds_kept = true;
    if (debug::enabled() && env::str("TRANSCRIBE_NEMOTRON3_DIAR_COMPRESS_DUMP") != nullptr)
        speaker_cache::dump_compression(st.compressions, input_preds, picks, st.cache_preds, n0, S, "topk_indices");
    // Raised last, so the reference picks and the dump of one compression get the same number, 0
    // for the first.
    ++st.compressions;
}

}  // namespace

void streaming_update(StreamState & st, const StreamParams & p, int S, int D, const float * chunk_emb, int T,
                      const float * preds, int L, int R, const std::vector<float> & sil_emb) {
    const int c = st.cache_rows, f = st.fifo_rows, C = T - L - R;
    // The FIFO's predictions are rebuilt on each call: its f old rows take this pass's values,
    // then the core's rows follow. The embeddings are only extended, so both arrays end with f + C
    // rows in the same order. Context rows are not stored.
    st.fifo_preds.clear();
    append_rows(st.fifo_preds, preds, c, f, S);
    append_rows(st.fifo_emb, chunk_emb, L, C, D);
    append_rows(st.fifo_preds, preds, c + f + L, C, S);
    st.fifo_rows = f + C;
    if (st.fifo_rows <= p.fifo_len) return;

    // Pops the update period, or the excess if that is larger, but no more than is there. With the
    // low_latency preset, 270 rows against 264 pop max(222, 6) = 222 and leave 48; with
    // very_high_latency, 380 against 40 pop max(300, 340) = 340 and leave 40.
    const int pop = std::min(std::max(p.spkcache_update_period, st.fifo_rows - p.fifo_len), st.fifo_rows);
    const auto emb_end = st.fifo_emb.begin() + static_cast<ptrdiff_t>(pop) * D;
    const auto pred_end = st.fifo_preds.begin() + static_cast<ptrdiff_t>(pop) * S;
    st.cache_emb.insert(st.cache_emb.end(), st.fifo_emb.begin(), emb_end);
    // Until the first compression the c cached rows take this pass's predictions. This has to come
    // before the popped rows are added, or the clear would drop them.
    if (!st.cache_preds_kept) {
        st.cache_preds.clear();
        append_rows(st.cache_preds, preds, 0, c, S);
    }
    st.cache_preds.insert(st.cache_preds.end(), st.fifo_preds.begin(), pred_end);
    // Erased only after the inserts above, which read through emb_end and pred_end.
    st.fifo_emb.erase(st.fifo_emb.begin(), emb_end);
    st.fifo_preds.erase(st.fifo_preds.begin(), pred_end);
    st.fifo_rows -= pop;
    st.cache_rows = c + pop;
    if (st.cache_rows > p.spkcache_len) compress(st, p, S, D, sil_emb);
}

std::vector<int64_t> aten_topk_indices(const std::vector<double> & values, int64_t k) {
    if (k <= 0) return {};
    const auto n = static_cast<int64_t>(values.size());
    k = std::min(k, n);
    std::vector<Pair> pairs(values.size());
    for (int64_t i = 0; i < n; ++i) pairs[static_cast<size_t>(i)] = {values[static_cast<size_t>(i)], i};
    // With k 4, 256 values take the heap and 255 take quickselect. An empty input has k cut to 0
    // and lands in the heap branch, which then does nothing; nth_best would be asked for slot -1.
    if (k * 64 <= n) {
        partial_sort_best(pairs, static_cast<size_t>(k));
    } else {
        nth_best(pairs, static_cast<size_t>(k - 1));
    }
    std::vector<int64_t> out(static_cast<size_t>(k));
    for (int64_t m = 0; m < k; ++m) out[static_cast<size_t>(m)] = pairs[static_cast<size_t>(m)].index;
    return out;
}

// out is written only after the last read has succeeded, so a false return leaves it untouched.
bool read_npy_1d(const std::string & path, std::vector<int64_t> & out) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    const auto size = static_cast<int64_t>(file.tellg());
    file.seekg(0);
    unsigned char lead[8];
    if (size < 10 || !file.read(reinterpret_cast<char *>(lead), sizeof lead)) return false;
    if (std::memcmp(lead + 1, "NUMPY", 5) != 0) return false;
    // Format version 1 stores the header length in two bytes, later versions in four.
    const int width = lead[6] == 1 ? 2 : 4;
    unsigned char len_bytes[4] = {0, 0, 0, 0};
    if (!file.read(reinterpret_cast<char *>(len_bytes), width)) return false;
    int64_t header_len = 0;
    // The length is little-endian, so the highest byte goes in first: bytes 118 and 0 give 118,
    // which puts the data at 8 + 2 + 118 = 128.
    for (int b = width; b-- > 0;) header_len = (header_len << 8) | len_bytes[b];
    const int64_t data_at = 8 + width + header_len;
    if (data_at > size) return false;
    std::string header(static_cast<size_t>(header_len), '\0');
    if (!file.read(header.data(), header_len)) return false;

    int elem = 0;
    if (header.find("'<i8'") != std::string::npos) {
        elem = 8;
    } else if (header.find("'|b1'") != std::string::npos) {
        elem = 1;
    } else {
        return false;
    }
    const size_t shape_at = header.find("'shape'");
    const size_t open = shape_at == std::string::npos ? std::string::npos : header.find('(', shape_at);
    if (open == std::string::npos) return false;
    size_t digit = open + 1;
    while (digit < header.size() && header[digit] == ' ') ++digit;
    int64_t count = 0;
    bool any = false;
    for (; digit < header.size() && header[digit] >= '0' && header[digit] <= '9'; ++digit) {
        count = count * 10 + (header[digit] - '0');
        any = true;
        // Tested at each digit so that a long run of digits cannot overflow count.
        if (count > size) return false;
    }
    if (!any || count * elem > size - data_at) return false;

    std::vector<unsigned char> data(static_cast<size_t>(count * elem));
    if (!file.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()))) return false;
    out.assign(static_cast<size_t>(count), 0);
    for (int64_t i = 0; i < count; ++i) {
        if (elem == 1) {
            out[static_cast<size_t>(i)] = data[static_cast<size_t>(i)];
        } else {
            int64_t v = 0;
            std::memcpy(&v, &data[static_cast<size_t>(i) * 8], 8);
            out[static_cast<size_t>(i)] = v;
        }
    }
    return true;
}

}  // namespace transcribe::nemotron3_diar
