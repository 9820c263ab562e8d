#include "core/encode.h"

#include "core/file_error.h"
#include "core/media.h"
#include "core/private_files.h"
#include "core/publish.h"
#include "core/text.h"

#include <array>
#include <cstring>
#include <cstdint>
#include <mutex>

namespace orvel::media {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> quality_names = {"copy", "original", "call"};

// The running encoder, so that a stop from another thread can kill it. Each run
// takes back only its own child: a child missing from the slot was stopped.
struct Encoder {
    std::mutex mutex;
    std::optional<Child> child;
    std::uint64_t ticket = 0;
    bool stopped = false;
};

Encoder & encoder() {
    // Never destroyed: a stop may come from a thread still running at exit.
    static Encoder & slot = *new Encoder;
    return slot;
}

void preset(Command & command, Quality quality) {
    switch (quality) {
    case Quality::copy:
        command.args({"-map", "0:a:0", "-ac", "1", "-ar", "24000", "-b:a", "64k"});
        return;
    case Quality::original:
        command.args({"-map", "0:a:0", "-ac", "1", "-ar", "48000", "-b:a", "128k"});
        return;
    case Quality::call:
        command.args({"-map", "0:a:0", "-map", "0:a:0", "-ar", "48000", "-filter:a:0", "volume=1.6:precision=float",
                      "-ac:a:0", "1", "-b:a:0", "96k", "-ac:a:1", "2", "-b:a:1", "128k", "-disposition:a:0", "default",
                      "-disposition:a:1", "0"});
        return;
    }
}

void remove_quietly(const fs::path & path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Error stopped() { return Error("кодирование остановлено"); }

// The copy is named after the file it is made of: the one the user knows.
Error not_copied(Error cause, const fs::path & source) {
    return std::move(cause).context("не удалось записать копию файла " + display(source));
}

// Why ffmpeg could not write, on one line: its lines end in the system's words for the error
// ("…/12.part: No space left on device"), which become the user's; else the end of its last line.
Error write_cause(std::string_view errors) {
    std::string_view said = text::trim(errors);
    // The last line, then what follows its last colon.
    for (const std::string_view before : {"\n", ": "}) {
        if (const auto at = said.rfind(before); at != std::string_view::npos) said.remove_prefix(at + before.size());
    }
    said = text::trim(said);
    for (int code = 1; code < 256; ++code) {
        const char * description = ::strerrordesc_np(code);
        if (description != nullptr && said == description) return file_error(code);
    }
    return Error("ffmpeg: " + std::string(said));
}

// A failed run: the copy could not be written when ffmpeg was killed or names its unfinished
// file (a full disk, a folder without access), else the source could not be read.
Error encoding_failure(const ExitStatus & status, const fs::path & source, const fs::path & input, const fs::path & part,
                       std::string_view errors) {
    if (const auto signal = status.signal()) {
        const char * name = ::sigabbrev_np(*signal);
        return not_copied(Error("ffmpeg завершён сигналом " + (name ? "SIG" + std::string(name) : std::to_string(*signal))),
                          source);
    }
    if (errors.find(display(part)) != std::string_view::npos) return not_copied(write_cause(errors), source);
    return failure(input, errors);
}

}  // namespace

std::string_view quality_name(Quality quality) { return quality_names[static_cast<std::size_t>(quality)]; }

std::optional<Quality> parse_quality(std::string_view name) {
    for (std::size_t i = 0; i < quality_names.size(); ++i) {
        if (quality_names[i] == name) return static_cast<Quality>(i);
    }
    return std::nullopt;
}

Result<> encode_audio(const fs::path & source, const fs::path & destination, Quality quality) {
    const auto input = canonical_input(source);
    if (!input) return failure(input);
    // Absolute names, so that ffmpeg never reads one as an option or a protocol.
    std::error_code e;
    const fs::path target = fs::absolute(destination, e);
    if (e) return fail(Error::os(e).context("запись " + display(destination)));
    const fs::path part = unfinished(target);
    // ffmpeg opens its output by name: a file left there by a killed run, or a link put in its
    // place, is not written through.
    remove_quietly(part);

    Command command = ffmpeg();
    command.args({"-y", "-i"}).arg(input->string());
    preset(command, quality);
    // The index goes first: the window's player otherwise reads a whole long recording
    // before it starts (nine seconds for an hour).
    command.args({"-c:a", "aac", "-movflags", "+faststart", "-f", "ipod"}).arg(part.string());
    command.in(Stdio::null).out(Stdio::null).err(Stdio::pipe);

    Encoder & slot = encoder();
    std::optional<ErrorReader> errors;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.stopped) return fail(stopped());
        auto child = command.spawn();
        if (!child) return fail(Error::os(child.error()).context("не удалось запустить ffmpeg"));
        auto reader = read_errors(*child);
        if (!reader) return failure(reader);
        errors.emplace(std::move(*reader));
        // A child of an overlapping run is killed and reaped here, never left behind.
        slot.child = std::move(*child);
        ticket = ++slot.ticket;
    }

    // Returns when ffmpeg closes its standard error: at its exit, or when a stop killed it.
    const std::string error_text = errors->join();

    std::optional<Child> child;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.child && slot.ticket == ticket) {
            child = std::move(slot.child);
            slot.child.reset();
        }
    }
    if (!child) {
        // The stop has killed and reaped our ffmpeg; its half-written file is of no use.
        remove_quietly(part);
        return fail(stopped());
    }

    const auto status = child->wait();
    if (!status) {
        remove_quietly(part);
        return fail(Error::os(status.error()));
    }
    if (!status->success()) {
        remove_quietly(part);
        return fail(encoding_failure(*status, source, *input, part, error_text));
    }
    // The copy lies in the library, which is its user's alone; ffmpeg made it by the umask.
    std::error_code published = private_files::restrict(part);
    if (!published) published = publish(part, target);
    if (published) {
        remove_quietly(part);
        return fail(not_copied(file_error(published), source));
    }
    return {};
}

void stop_encoding() {
    Encoder & slot = encoder();
    std::lock_guard lock(slot.mutex);
    slot.stopped = true;
    if (slot.child) {
        (void)slot.child->kill();
        (void)slot.child->wait();
        slot.child.reset();
    }
}

}  // namespace orvel::media
