/*
 * Takes the far end's echo out of a microphone track twice: from the samples with an adaptive
 * filter, and from the recognised words by comparing them with the far end's. Samples wait in
 * near_ and far_ until both hold a full block; run_block then predicts the echo, subtracts it and
 * trains the filter on what is left. Blocks have to run in time order, because each builds on the
 * far spectra, filter and variances left by the one before. The text side reduces words to bare
 * letters and digits and keeps or drops whole phrases.
 */
#include "core/echo.h"

#include "core/align.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace orvel {

namespace {

constexpr float state_start = 0.1f;
constexpr float error_smoothing = 0.9f;
// A² and 1 - A² of the state's random walk, A = 0.999.
constexpr float keep = 0.99800104f;
constexpr float drift = 0.001998961f;
constexpr float inverse_scale = 1.0f / 1024.0f;

std::complex<float> times(std::complex<float> a, std::complex<float> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

float power(std::complex<float> a) { return a.real() * a.real() + a.imag() * a.imag(); }

}  // namespace

// near_ starts with 1,600 zeros, which puts the microphone 100 ms behind the far sound;
// pending_delay_ takes the same number off the output.
Canceller::Canceller() : near_(delay, 0.0f), fft_(2 * block) {
    for (auto & v : variance_) v.fill(state_start);
}

Canceller::Spectrum Canceller::spectrum(std::span<const float> samples) {
    Spectrum s;
    fft_.forward(samples, s);
    return s;
}

// Bins 0 and 512 of a real signal's spectrum are real, so any imaginary part there is cleared, on
// a copy. Overwrites all of time_.
void Canceller::signal(const Spectrum & s) {
    Spectrum real_ends = s;
    real_ends[0].imag(0.0f);
    real_ends[block].imag(0.0f);
    fft_.inverse(real_ends, time_);
    for (float & v : time_) v *= inverse_scale;
}

void Canceller::run_block(std::span<const float> y, std::span<const float> x, std::vector<float> & out) {
    std::copy(previous_far_.begin(), previous_far_.end(), time_.begin());
    std::copy(x.begin(), x.end(), time_.begin() + block);
    std::copy(x.begin(), x.end(), previous_far_.begin());
    // Newest spectrum first, the oldest drops out.
    std::move_backward(far_spectra_.begin(), far_spectra_.end() - 1, far_spectra_.end());
    far_spectra_[0] = spectrum(time_);

    Spectrum estimate{};
    // Partition j meets the far spectrum from j blocks ago: partition 2 models echo 1,024 to 1,535
    // samples late.
    for (std::size_t j = 0; j < partitions; ++j)
        for (std::size_t k = 0; k < bins; ++k) estimate[k] += times(filter_[j][k], far_spectra_[j][k]);
    signal(estimate);

    std::array<float, block> e;
    // Only the second half of time_ is a true linear convolution; the first half is spoilt by
    // wrap-around.
    for (std::size_t i = 0; i < block; ++i) e[i] = y[i] - time_[block + i];
    out.insert(out.end(), e.begin(), e.end());

    std::fill(time_.begin(), time_.begin() + block, 0.0f);
    std::copy(e.begin(), e.end(), time_.begin() + block);
    const Spectrum error = spectrum(time_);

    // Summed over all partitions before any variance changes, so that each partition steps against
    // the same total; the small constants keep it above zero in silence.
    std::array<float, bins> denominator{};
    for (std::size_t j = 0; j < partitions; ++j)
        for (std::size_t k = 0; k < bins; ++k)
            denominator[k] += (0.5f * variance_[j][k] + 0.001f) * power(far_spectra_[j][k]);
    for (std::size_t k = 0; k < bins; ++k) {
        error_power_[k] = error_smoothing * error_power_[k] + (1.0f - error_smoothing) * power(error[k]);
        denominator[k] += error_power_[k] + 0.000001f;
    }

    for (std::size_t j = 0; j < partitions; ++j) {
        for (std::size_t k = 0; k < bins; ++k) {
            const std::complex<float> xk = far_spectra_[j][k];
            const float mu = variance_[j][k] / denominator[k];
            std::complex<float> & w = filter_[j][k];
            w += mu * times(std::conj(xk), error[k]);
            // The denominator contains 0.5 * variance * power(xk) itself, so the bracket stays
            // between 0 and 1 and the variance does not turn negative. While the far side is
            // silent, the filter stands still.
            variance_[j][k] = keep * (1.0f - 0.5f * mu * power(xk)) * variance_[j][k] +
                              drift * std::max(power(w), 0.001f);
        }
        // Keep the partition's impulse response to 512 taps, so that the
        // circular convolution stays a linear one.
        signal(filter_[j]);
        std::fill(time_.begin() + block, time_.end(), 0.0f);
        filter_[j] = spectrum(time_);
    }
}

std::vector<float> Canceller::process(std::span<const float> near, std::span<const float> far) {
    near_.insert(near_.end(), near.begin(), near.end());
    far_.insert(far_.end(), far.begin(), far.end());
    // After 1,000 samples of each track near_ holds 2,600 and far_ 1,000, which makes one block;
    // its 512 samples are all dropped below, and 1,088 remain to be dropped.
    const std::size_t blocks = std::min(near_.size(), far_.size()) / block;
    const std::span<const float> y(near_), x(far_);

    std::vector<float> out;
    out.reserve(blocks * block);
    for (std::size_t b = 0; b < blocks; ++b)
        run_block(y.subspan(b * block, block), x.subspan(b * block, block), out);

    const auto used = static_cast<std::ptrdiff_t>(blocks * block);
    // Erased only now, as y and x point into these buffers.
    near_.erase(near_.begin(), near_.begin() + used);
    far_.erase(far_.begin(), far_.begin() + used);

    const std::size_t drop = std::min(out.size(), pending_delay_);
    pending_delay_ -= drop;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
    return out;
}

std::vector<float> Canceller::clean(std::span<const float> near, std::span<const float> far) {
    const std::size_t length = near.size();
    std::vector<float> padded;
    if (far.size() < length) {
        padded.assign(far.begin(), far.end());
        padded.resize(length, 0.0f);
        far = padded;
    }
    far = far.first(length);

    // A first pass over the opening 30 s gives the real pass a trained filter
    // from its first sample on.
    const std::size_t warm = std::min(length, chunk);
    // On the heap, as one object takes more than 130,000 bytes. Only the filter and its variances
    // move on to the real pass: leftover samples or a partly used pending_delay_ would shift its
    // output.
    auto warm_up = std::make_unique<Canceller>();
    warm_up->process(near.first(warm), far.first(warm));
    auto canceller = std::make_unique<Canceller>();
    canceller->filter_ = warm_up->filter_;
    canceller->variance_ = warm_up->variance_;
    warm_up.reset();

    std::vector<float> out;
    out.reserve(length + delay + block);
    for (std::size_t start = 0; start < length; start += chunk) {
        const std::size_t n = std::min(chunk, length - start);
        const auto part = canceller->process(near.subspan(start, n), far.subspan(start, n));
        out.insert(out.end(), part.begin(), part.end());
    }
    // Pushes the last samples through the delay. Rounding down to whole blocks loses at most 511
    // samples, so at least length + 2,112 - 511 - 1,600 = length + 1 have come out by the end.
    const std::vector<float> silence(delay + block, 0.0f);
    const auto tail = canceller->process(silence, silence);
    out.insert(out.end(), tail.begin(), tail.end());
    if (out.size() >= length) out.resize(length);
    return out;
}

namespace echo {

namespace {

constexpr std::int64_t phrase_gap = 500;
constexpr std::int64_t repeat_window = 600;

// Works on code points and lowers by the root locale, so the system's language has no effect.
// "Всё-таки," becomes "всетаки".
std::u32string plain_points(std::string_view text) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());
    std::u32string kept;
    for (std::int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
        UChar32 c = lowered.char32At(i);
        if (c == U'ё') c = U'е';
        const auto type = u_charType(c);
        const bool numeric =
            type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) kept.push_back(static_cast<char32_t>(c));
    }
    return kept;
}

// Two plain forms match when they share a leading run of at least two thirds
// of the longer one.
bool similar(const std::u32string & a, const std::u32string & b) {
    const auto common = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    // "привет" and "приветы" share six points and match, as 18 >= 14; "да" and "до" do not, as 3 <
    // 4. Asking for one shared point keeps two empty forms from matching.
    return common >= 1 && 3 * common >= 2 * std::max(a.size(), b.size());
}

struct FarWord {
    std::int64_t start;
    std::u32string plain;
};

}  // namespace

std::string plain(std::string_view text) {
    const std::u32string points = plain_points(text);
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32 *>(points.data()),
                                  static_cast<std::int32_t>(points.size()))
        .toUTF8String(out);
    return out;
}

std::vector<Word> drop_repeats(std::span<const Word> microphone, std::span<const Word> far) {
    std::vector<FarWord> reference;
    reference.reserve(far.size());
    for (const Word & w : far) reference.push_back({w.start, plain_points(w.text)});
    // Far words gathered from several turns may overlap in time.
    std::stable_sort(reference.begin(), reference.end(),
                     [](const FarWord & a, const FarWord & b) { return a.start < b.start; });

    const auto repeats = [&](const Word & w) {
        const std::u32string mine = plain_points(w.text);
        if (mine.empty()) return false;
        // Only starts are compared, and both limits count: a word at 10,000 ms is checked against
        // far words starting from 9,400 to 10,600 ms. The search relies on the sort above.
        auto it = std::lower_bound(reference.begin(), reference.end(), w.start - repeat_window,
                                   [](const FarWord & f, std::int64_t t) { return f.start < t; });
        for (; it != reference.end() && it->start <= w.start + repeat_window; ++it)
            if (similar(mine, it->plain)) return true;
        return false;
    };

    std::vector<Word> kept;
    for (std::size_t first = 0; first < microphone.size();) {
        std::size_t last = first + 1;
        // A pause of exactly 500 ms already ends the phrase; a negative one, from overlapping
        // words, does not.
        while (last < microphone.size() && microphone[last].start - microphone[last - 1].end < phrase_gap &&
               !align::ends_sentence(microphone[last - 1].text))
            ++last;
        const auto phrase = microphone.subspan(first, last - first);
        const auto repeated = std::count_if(phrase.begin(), phrase.end(), repeats);
        // Two repeats in four words keep the phrase, three in five drop it, and a lone repeated
        // word goes. Words without letters or digits never count as repeats but do count towards
        // the size.
        if (2 * static_cast<std::size_t>(repeated) <= phrase.size()) kept.insert(kept.end(), phrase.begin(), phrase.end());
        first = last;
    }
    return kept;
}

}  // namespace echo

}  // namespace orvel
