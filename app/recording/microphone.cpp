/*
 * Turns the sound server's sources into a list of microphones and into running captures that
 * deliver blocks of mono floats. To capture, open chooses a source through find, while open_source
 * takes one by its exact name; both then pass their connection to start, which records on it and
 * moves it into the Capture. For each block the server delivers, the callback made in start runs
 * mono, which steps through the frames by sample_bytes and converts with sample_at. Listing and
 * each capture open a connection of their own, so they share no state.
 */
#include "app/recording/microphone.h"

#include "app/threads/detached.h"
#include "app/platform/pulse.h"
#include "core/child.h"
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

namespace orvel::microphone {

namespace {

constexpr std::string_view id_prefix = "pulse:";

std::string name_of(const pulse::Source & source) { return source.description.empty() ? "Микрофон" : source.description; }

// Copies the bytes out because a sample inside a device buffer need not be aligned for T, and
// reading it through a cast pointer would be undefined.
template <class T>
T load(const std::byte * at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Reads sample_bytes(format) bytes from `at`, which the caller must have in the buffer. Integers
// are divided by half their range, so an i16 of 16384 gives 0.5 and -32768 gives -1.
float sample_at(const std::byte * at, SampleFormat format) {
    switch (format) {
    case SampleFormat::i8: return static_cast<float>(load<std::int8_t>(at) / 128.0);
    case SampleFormat::i16: return static_cast<float>(load<std::int16_t>(at) / 32768.0);
    case SampleFormat::i24: {
        const auto b = [&](int i) { return static_cast<std::uint32_t>(std::to_integer<std::uint8_t>(at[i])); };
        const std::uint32_t raw = b(0) | b(1) << 8 | b(2) << 16;  // the machine is little-endian
        // The shift up puts the 24-bit sign into bit 31 and the signed shift down spreads it over
        // the top byte. Bytes 00 00 80 make raw 0x800000, then 0x80000000, then -8388608, which
        // becomes -1; without this step it would come out as +1.
        const auto value = static_cast<std::int32_t>(raw << 8) >> 8;
        return static_cast<float>(value / 8388608.0);
    }
    case SampleFormat::i32: return static_cast<float>(load<std::int32_t>(at) / 2147483648.0);
    // Unsigned silence lies at the middle of the range, so it is subtracted first: 0 gives -1, 128
    // gives 0 and 255 gives about 0.992.
    case SampleFormat::u8: return static_cast<float>((load<std::uint8_t>(at) - 128.0) / 128.0);
    case SampleFormat::u16: return static_cast<float>((load<std::uint16_t>(at) - 32768.0) / 32768.0);
    case SampleFormat::u32: return static_cast<float>((load<std::uint32_t>(at) - 2147483648.0) / 2147483648.0);
    case SampleFormat::f32: return load<float>(at);
    case SampleFormat::f64: {
        // Narrowing a double beyond the float range is undefined; such a value is full scale anyway.
        const double value = load<double>(at);
        // NaN has no place in the ordering that clamp relies on, so it is passed on as a float NaN
        // before the clamp.
        if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
        constexpr double most = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(value, -most, most));
    }
    }
    return 0;
}

// The result must describe the same layout as the spec the stream is recorded with, since mono
// derives its byte steps from it.
SampleFormat format_of(pulse::Sample sample) {
    switch (sample) {
    case pulse::Sample::u8: return SampleFormat::u8;
    case pulse::Sample::s16: return SampleFormat::i16;
    case pulse::Sample::s24: return SampleFormat::i24;
    case pulse::Sample::s32: return SampleFormat::i32;
    case pulse::Sample::f32: return SampleFormat::f32;
    }
    return SampleFormat::f32;
}

// Lets a Capture own the connection as a plain Stream: the connection lives exactly as long as
// this object.
class PulseStream : public Stream {
public:
    explicit PulseStream(pulse::Connection connection) : connection_(std::move(connection)) {}

private:
    pulse::Connection connection_;
};

// The source to open: the one named by the id, else the server's default. Monitors are the
// computer's sound, never a microphone.
Result<pulse::Source> find(pulse::Connection & server, const std::optional<std::string> & id) {
    std::string name;
    if (id) {
        // An id is the prefix and the source's name, so "pulse:mic" looks up "mic". An id without
        // the prefix is refused before the server is asked.
        if (!id->starts_with(id_prefix)) return fail("непонятное имя микрофона " + *id);
        name = id->substr(id_prefix.size());
    } else {
        auto info = server.server();
        if (!info) return failure(info, "микрофон не отвечает");
        name = info->default_source;
    }
    // An empty name, from a bare "pulse:" or a server without a default, is not looked up: the
    // default Result is a success holding no source, which the check below reports as not found.
    auto source = name.empty() ? Result<std::optional<pulse::Source>>() : server.source(name);
    if (!source) return failure(source, "микрофон не отвечает");
    // A default source that is a monitor is turned away too. The message depends on whether the
    // user chose the device or the system did.
    if (!*source || (*source)->monitor) {
        if (id) return fail("выбранный микрофон не подключён");
        return fail("микрофон не найден: подключите его или выберите в настройках системы");
    }
    return std::move(**source);
}

// Records the source on its connection, which the capture then owns.
Result<Capture> start(pulse::Connection server, const pulse::Source & source, DataCallback callback) {
    // Without a spec the width and meaning of the bytes are unknown, so mono could not read them.
    if (!source.spec) return fail("микрофон отдаёт звук в неизвестном формате " + source.format);
    const pulse::Spec spec = *source.spec;
    auto recording = server.record(
        source.name, spec,
        [callback, format = format_of(spec.sample), channels = spec.channels](std::span<const std::byte> bytes) {
            callback(mono(bytes, format, channels));
        },
        [callback](const std::string & why) {
            std::cerr << "микрофон: " << why << '\n';
            // An empty optional tells the receiver that the stream is lost; a block without
            // samples would still arrive as an empty vector.
            callback(std::nullopt);
        });
    if (!recording) return failure(recording, "не удалось включить микрофон");
    // The connection is moved only after record has been called on it. The samples are not
    // resampled here, so the rate goes along for the receiver.
    return Capture{name_of(source), std::make_unique<PulseStream>(std::move(server)), spec.rate};
}

}  // namespace

std::string serialize(const Microphones & microphones) {
    json::Writer out;
    out.begin_object().key("default");
    if (microphones.default_name) out.string(*microphones.default_name);
    else out.null();
    out.key("items").begin_array();
    for (const Microphone & item : microphones.items)
        out.begin_object().key("id").string(item.id).key("name").string(item.name).end_object();
    out.end_array().end_object();
    return out.text();
}

Result<Microphones> list() {
    auto server = pulse::Connection::open();
    if (!server) return failure(server, "список микрофонов");
    auto sources = server->sources();
    if (!sources) return failure(sources, "список микрофонов");
    auto info = server->server();
    if (!info) return failure(info, "список микрофонов");
    Microphones out;
    for (const pulse::Source & source : *sources) {
        // A source without a name could not be opened later, because its id would be the bare
        // prefix, which find reports as not connected.
        if (source.monitor || source.name.empty()) continue;
        out.items.push_back(Microphone{std::string(id_prefix) + source.name, name_of(source)});
        // This is the name shown to the user, not the id. It stays empty when the server's default
        // is a monitor or is not among the sources.
        if (source.name == info->default_source) out.default_name = name_of(source);
    }
    return out;
}

Result<Capture> open(std::optional<std::string> id, DataCallback callback) {
    auto server = pulse::Connection::open();
    if (!server) return failure(server, "микрофон не отвечает");
    auto source = find(*server, id);
    if (!source) return failure(source);
    return start(std::move(*server), *source, std::move(callback));
}

Result<Capture> open_source(const std::string & name, DataCallback callback) {
    auto server = pulse::Connection::open();
    if (!server) return failure(server, "микрофон не отвечает");
    auto source = server->source(name);
    if (!source) return failure(source, "микрофон не отвечает");
    // A monitor passes here, unlike in find.
    if (!*source) return fail("выбранный микрофон не подключён");
    return start(std::move(*server), **source, std::move(callback));
}

// These widths must agree with what sample_at reads for each format. The result is never 0, which
// mono needs because it divides by the frame size.
std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
    case SampleFormat::i8: case SampleFormat::u8: return 1;
    case SampleFormat::i16: case SampleFormat::u16: return 2;
    case SampleFormat::i24: return 3;
    case SampleFormat::i32: case SampleFormat::u32: case SampleFormat::f32: return 4;
    case SampleFormat::f64: return 8;
    }
    return 1;
}

std::vector<float> mono(std::span<const std::byte> buffer, SampleFormat format, unsigned channels) {
    // Zero channels count as one, since both the frame size and the number of samples averaged are
    // divisors below.
    channels = std::max(channels, 1u);
    const std::size_t width = sample_bytes(format);
    const std::size_t frame = width * channels;
    // Channels past the second are stepped over but not mixed in: with six channels of i16 a frame
    // is 12 bytes, and the samples at offsets 0 and 2 are averaged.
    const unsigned used = std::min(channels, 2u);
    // The division rounds down: 10 bytes of stereo i16, at 4 bytes a frame, give 2 values and the
    // last 2 bytes are ignored.
    std::vector<float> out(buffer.size() / frame);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::byte * at = buffer.data() + i * frame;
        float sum = 0;
        for (unsigned c = 0; c < used; ++c) sum += sample_at(at + c * width, format);
        out[i] = sum / static_cast<float>(used);
    }
    return out;
}

bool allowed() { return true; }

Result<> open_page(Page page) {
    // The sound settings of the desktops we know, the first that starts.
    const std::vector<std::vector<std::string>> candidates{
        {"gnome-control-center", "sound"},
        {"systemsettings", "kcm_pulseaudio"},
        {"pavucontrol", page == Page::microphone ? "--tab=4" : "--tab=3"},
    };
    std::error_code last;
    for (const auto & candidate : candidates) {
        Command command(candidate.front());
        for (std::size_t i = 1; i < candidate.size(); ++i) command.arg(candidate[i]);
        auto child = command.in(Stdio::null).out(Stdio::null).err(Stdio::null).spawn();
        // A program that cannot be started, for example because it is not installed, only moves
        // the search on. The error of the last attempt is the one reported if none starts.
        if (!child) {
            last = child.error();
            continue;
        }
        // Reaped whenever it ends; nobody waits for the settings to close.
        return start_detached([child = std::move(*child)]() mutable { (void)child.wait(); }, "не удалось открыть настройки системы");
    }
    return fail(Error::os(last).context("не удалось открыть настройки системы"));
}

}  // namespace orvel::microphone
