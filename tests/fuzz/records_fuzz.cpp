// libFuzzer target: one JSON value through the strict record reader (json::Record) and every
// reader built on it. A reader of outside records (a command's arguments, say) joins by adding
// its line to `readers`, and its seeds to fuzz_seeds; a written record must read back as itself.
#include "app/ipc/arguments.h"
#include "app/library/records.h"
#include "core/export.h"
#include "core/json.h"
#include "core/models.h"
#include "core/transcript.h"
#include "fuzz_kit.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace orvel;
using fuzz::expect;

// A record of every kind of field: each typed reader, a name, an array and an optional field,
// read from objects and arrays alike; and the same fields as named arguments only, with a
// missing text of their own.
constexpr std::array<json::Field, 9> every_fields{{{"s"}, {"b"}, {"i"}, {"u"}, {"u8"}, {"f"}, {"name"}, {"list"},
                                                   {"maybe", true}}};
std::string missing_argument(std::string_view, std::string_view key) { return "нет аргумента " + std::string(key); }
constexpr json::Shape every_shape{"struct Every", every_fields};
constexpr json::Shape arguments_shape{"arguments", every_fields, false, missing_argument};

constexpr std::array<std::string_view, 2> names{"one", "two"};

void read_every(const json::Value & value, const json::Shape & shape) {
    auto record = json::Record::read(value, shape);
    if (!record) return;
    (void)record->get(0, json::read_string);
    (void)record->get(1, json::read_bool);
    (void)record->get(2, json::read_i64);
    (void)record->get(3, json::read_u32);
    (void)record->get(4, json::read_u8);
    (void)record->get(5, json::read_f32);
    (void)record->get(6, [](const json::Value & v) { return json::read_name(v, names, "a name"); });
    (void)record->get(7, [](const json::Value & v) { return json::read_array(v, json::read_i64); });
    (void)record->maybe(8, json::read_string);
    (void)std::move(*record).result(0);
}

void read_segment(const json::Value & value) {
    auto segment = orvel::read_segment(value);
    if (!segment) return;
    const std::string written = segment_json(*segment);
    const auto parsed = json::parse(written);
    expect(parsed.has_value(), "a written segment is not JSON");
    const auto again = orvel::read_segment(*parsed);
    expect(again && segment_json(*again) == written, "a written segment reads back otherwise");
}

// What a command's arguments may reach as they are read: `search` counts itself in the App.
std::shared_ptr<App> scratch_app() {
    const std::filesystem::path & dir = fuzz::scratch();
    auto store = std::make_shared<Store>(Store::open(":memory:").value());
    auto folder = std::make_shared<Folder>(dir / "records", store);
    auto queue = std::make_shared<Queue>(store, folder, Paths{dir / "orvel", dir / "models", dir / "audio"}, nullptr);
    auto recorder = std::make_shared<Recorder>(store, queue, recording::Announce{}, recording::Devices{});
    auto check = std::make_shared<MicrophoneCheck>(Opener{}, MicrophoneCheck::Report{});
    return std::make_shared<App>(store, queue, folder, recorder, check, std::make_shared<update::Updates>(update::Settings{}),
                                 std::make_shared<Downloads>(dir / "models"), std::move(*DataLock::take(dir).value()));
}

// The value as every command's arguments, read as the dispatcher reads them; no body runs.
void read_arguments(const json::Value & value) {
    static const commands::Context context{scratch_app(), nullptr};
    for (const commands::Command & command : commands::table()) {
        auto arguments = commands::Arguments::read(command.name, value, command.reading.keys);
        if (arguments) (void)command.reading.read(context, *arguments);
    }
}

const std::function<void(const json::Value &)> readers[] = {
    [](const json::Value & v) { read_every(v, every_shape); },
    [](const json::Value & v) { read_every(v, arguments_shape); },
    read_segment,
    [](const json::Value & v) { (void)read_phrase_edit(v); },
    [](const json::Value & v) { (void)read_speaker_edit(v); },
    [](const json::Value & v) { (void)read_asr(v); },
    [](const json::Value & v) { (void)read_format(v); },
    [](const json::Value & v) { (void)json::read_u64(v); },
    [](const json::Value & v) { (void)commands::read_file_kind(v); },
    read_arguments,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t * data, std::size_t size) {
    const auto value = json::parse(fuzz::text(data, size));
    if (!value) {
        expect(!value.error().message().empty(), "a refused value says nothing");
        return 0;
    }
    for (const auto & read : readers) read(*value);
    return 0;
}
