/*
 * Carries sound from an opener's stream to metered 48 kHz samples. The device callback only tags a
 * block with its stream's generation and passes it to the sink; whoever reads the sink gives it
 * back to receive, which resamples and meters it. signal judges what the meter gathered, and
 * reconnect reopens a stream that receive found lost. Device threads share just the sink, the drop
 * counter and the rate with the Input, through shared pointers; the rest has no lock, so its
 * methods must not run concurrently.
 */
#include "app/recording/input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace orvel {

namespace {

constexpr std::uint64_t meter_block = 2400;  // 50 ms at 48 kHz
// The meter's runs are counted in frames, not time: seconds(2) is 96000, or 40 meter blocks.
constexpr std::uint64_t seconds(std::uint64_t s) { return s * recording_rate; }

constexpr float silence_peak = 0.00003f;
constexpr float quiet_rms = 0.003f;
constexpr float clip_peak = 0.985f;

// Indexed by InputWarning, so the order must follow the enum.
constexpr std::array<std::string_view, 5> warning_names{"missing", "silent", "quiet", "loud", "overrun"};
constexpr auto overrun_shown = std::chrono::seconds(5);

}  // namespace

std::size_t backlog_weight(const Sound & sound) {
    if (!sound.samples || sound.rate == 0) return 0;
    // 480 frames at 16 kHz weigh 480 * 48000 / 16000 = 1440, so the limit means the same duration
    // at every device rate.
    return static_cast<std::size_t>(sound.samples->size() * std::uint64_t{recording_rate} / sound.rate);
}

void write_signal_fields(json::Writer & out, const Signal & signal) {
    out.key("microphone").string(signal.microphone);
    out.key("level").number(signal.level);
    out.key("warning");
    if (signal.warning) out.string(warning_names[static_cast<std::size_t>(*signal.warning)]);
    else out.null();
    out.key("heard").boolean(signal.heard);
}

void write_signal(json::Writer & out, const Signal & signal) {
    out.begin_object();
    write_signal_fields(out, signal);
    out.end_object();
}

std::string serialize(const Signal & signal) {
    json::Writer out;
    write_signal(out, signal);
    return out.text();
}

Input::Input(Opener opener, InputRole role, BlockSink sink, Clock clock)
    : role_(role), opener_(std::move(opener)), sink_(std::make_shared<BlockSink>(std::move(sink))),
      clock_(std::move(clock)) {
    last_block_ = retry_at_ = clock_();
}

Result<Input> Input::open(Opener opener, InputRole role, std::optional<std::string> id, BlockSink sink, Clock clock) {
    Input input(std::move(opener), role, std::move(sink), std::move(clock));
    if (auto opened = input.switch_to(std::move(id)); !opened) return failure(opened);
    return input;
}

Result<> Input::switch_to(std::optional<std::string> id) {
    // Stored in generation_ only after the opener succeeds; until then blocks of the old stream
    // still match and keep flowing.
    const std::uint64_t generation = generation_ + 1;
    // Known once the device is open; a block before that is weighed at the recording rate.
    const auto rate = std::make_shared<std::atomic<std::uint32_t>>(recording_rate);
    auto capture = opener_(id, [sink = sink_, dropped = dropped_, generation, rate](std::optional<std::vector<float>> samples) {
        if (!(*sink)(Sound{std::move(samples), generation, rate->load()})) dropped->fetch_add(1);
    });
    if (!capture) return failure(capture);
    rate->store(capture->rate);
    generation_ = generation;
    requested_ = std::move(id);
    name_ = std::move(capture->name);
    resampler_ = Resampler(capture->rate, recording_rate);
    reset_meter();
    // The old stream stops only once the new one is in place.
    std::swap(stream_, capture->stream);
    return {};
}

std::vector<float> Input::receive(Sound sound) {
    // A late loss notice from a replaced stream is dropped here too, or it would close the new
    // one.
    if (sound.generation != generation_) return {};
    if (!sound.samples) {
        stream_.reset();
        return {};
    }
    last_block_ = clock_();
    std::vector<float> samples = resampler_.process(*sound.samples);
    meter(samples);
    return samples;
}

void Input::meter(const std::vector<float> & samples) {
    for (const float x : samples) {
        block_squares_ += x * x;
        block_peak_ = std::max(block_peak_, std::abs(x));
        if (++block_count_ < meter_block) continue;
        // A single block that reaches silence_peak ends the run.
        silence_run_ = block_peak_ < silence_peak ? silence_run_ + meter_block : 0;
        if (std::sqrt(block_squares_ / static_cast<float>(meter_block)) >= quiet_rms) {
            quiet_run_ = 0;
            heard_ = true;
        } else {
            quiet_run_ += meter_block;
        }
        // Rises fast and fades slowly: three clipped blocks in a row give 60, above the 50 that
        // judge allows, and ten clean ones bring it back to 50, which ends the warning.
        clip_score_ = block_peak_ >= clip_peak ? std::min<std::uint32_t>(clip_score_ + 20, 100)
                                               : (clip_score_ > 0 ? clip_score_ - 1 : 0);
        peak_ = std::max(peak_, block_peak_);
        block_count_ = 0;
        block_squares_ = 0;
        block_peak_ = 0;
    }
}

std::optional<std::string> Input::reconnect() {
    if (stream_ || clock_() < retry_at_) return std::nullopt;
    // Set before the attempt, so that a failed one also waits its second.
    retry_at_ = clock_() + std::chrono::seconds(1);
    const std::string old = name_;
    bool opened = bool(switch_to(requested_));
    // A device that is gone gives way to the default, which the input then keeps.
    if (!opened && requested_) opened = bool(switch_to(std::nullopt));
    if (!opened || name_ == old) return std::nullopt;
    return name_;
}

// The first match wins, so a lost stream hides every other warning, and a recent overrun hides
// what the meter says.
std::optional<InputWarning> Input::judge() const {
    if (!stream_) return InputWarning::missing;
    if (overrun_at_ && clock_() - *overrun_at_ < overrun_shown) return InputWarning::overrun;
    const auto quiet_for = clock_() - last_block_;
    if (role_ != InputRole::computer_sound && quiet_for > std::chrono::seconds(3)) return InputWarning::silent;
    if (role_ == InputRole::computer_sound) {
        // Once the computer's sound was heard, later silence is normal and gives no warning.
        if (!heard_ && (quiet_for > std::chrono::seconds(15) || quiet_run_ >= seconds(15))) return InputWarning::silent;
        return std::nullopt;
    }
    if (silence_run_ >= seconds(2)) return InputWarning::silent;
    if (clip_score_ > 50) return InputWarning::loud;
    // A solo microphone is quiet after 8 s if nothing was heard yet, else after 60 s; a call
    // microphone only while nothing was heard, after 60 s.
    const bool quiet = role_ == InputRole::solo_microphone
                           ? quiet_run_ >= (heard_ ? seconds(60) : seconds(8))
                           : !heard_ && quiet_run_ >= seconds(60);
    if (quiet) return InputWarning::quiet;
    return std::nullopt;
}

Signal Input::signal() {
    // Must come before judge, which reads overrun_at_, so that new drops show in this very signal.
    if (const std::uint64_t dropped = dropped_->load(); dropped != dropped_seen_) {
        dropped_seen_ = dropped;
        overrun_at_ = clock_();
    }
    Signal out{name_, 0, judge(), heard_};
    const float peak = std::max(peak_, 0.000001f);  // NaN samples never reach the peak
    peak_ = 0;
    // Maps -60 to 0 dB onto 0 to 1: a peak of 0.1 is -20 dB and gives 1 - 20/60, about 0.67.
    if (stream_) out.level = std::clamp(1.0f + 20.0f * std::log10(peak) / 60.0f, 0.0f, 1.0f);
    return out;
}

void Input::reset_meter() {
    block_count_ = silence_run_ = quiet_run_ = 0;
    block_squares_ = block_peak_ = peak_ = 0;
    clip_score_ = 0;
    // The computer's sound keeps heard_ across a reopening, so a pause in playback afterwards is
    // not reported as silent.
    if (role_ != InputRole::computer_sound) heard_ = false;
    // Gives a new stream the full waiting time before missing blocks count as silence.
    last_block_ = clock_();
}

// Lets recognised speech count as heard even when its level stays under quiet_rms; the silence run
// and clip score are left alone.
void Input::mark_heard() {
    quiet_run_ = 0;
    heard_ = true;
}

}  // namespace orvel
