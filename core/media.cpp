#include "core/media.h"

#include "common/audio.h"
#include "common/utf8.h"
#include "core/file_error.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::media {

namespace fs = std::filesystem;

namespace {

bool qualifies(const fs::path & candidate) {
    std::error_code e;
    return candidate.is_absolute() && fs::is_regular_file(candidate, e);
}

std::optional<fs::path> executable_folder() {
    std::error_code e;
    const fs::path self = fs::read_symlink("/proc/self/exe", e);
    if (e || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
}

fs::path locate_ffmpeg() {
    if (const char * value = std::getenv("FFMPEG"); value && qualifies(value)) return value;
    if (const auto folder = executable_folder(); folder && qualifies(*folder / "ffmpeg")) return *folder / "ffmpeg";
    if (const char * path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            const auto colon = rest.find(':');
            const fs::path candidate = fs::path(rest.substr(0, colon)) / "ffmpeg";
            if (qualifies(candidate)) return candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char * fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"}) {
        if (qualifies(fixed)) return fixed;
    }
    return "ffmpeg";
}

std::string map_stream(int stream) { return "0:a:" + std::to_string(stream); }

Error not_found(std::error_code cause, const fs::path & path) {
    return file_error(cause).context("не найден файл " + display(path));
}

// "[aac @ 0x5639…] …" as "[aac] …": where ffmpeg's object lay in its memory tells the user nothing.
std::string without_address(std::string_view line) {
    const auto close = line.find(']');
    const auto at = line.find(" @ 0x");
    if (!line.starts_with('[') || close == std::string_view::npos || at > close) return std::string(line);
    return std::string(line.substr(0, at)).append(line.substr(close));
}

// The end of a text, `most` characters at most, a cut marked by "…".
std::string ending(const std::string & text, std::size_t most) {
    const std::size_t count = text::chars(text);
    if (count <= most) return text;
    std::size_t at = 0;
    for (std::size_t skip = count - (most - 1); skip > 0; --skip) utf8::next_or_replacement(text, at);
    return "…" + text.substr(at);
}

// What ffmpeg said, on one line short enough for a notice: a corrupt file makes it write a
// line or two for every packet, so only its last lines that say something, each once.
std::string last_words(std::string_view errors, const std::string & echo) {
    constexpr std::size_t most_lines = 3, most_chars = 400;
    std::vector<std::string> lines;  // the last one first
    std::string_view rest = errors;
    while (!rest.empty() && lines.size() < most_lines) {
        const auto end = rest.find_last_of("\r\n");
        const bool first = end == std::string_view::npos;
        std::string line = without_address(text::trim(first ? rest : rest.substr(end + 1)));
        rest = first ? std::string_view() : rest.substr(0, end);
        if (line.starts_with(echo)) line.erase(0, echo.size());
        if (line.empty() || line.starts_with("Last message repeated ") || std::ranges::find(lines, line) != lines.end()) {
            continue;
        }
        lines.push_back(std::move(line));
    }
    std::string joined;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) joined.append(joined.empty() ? "" : "; ").append(*line);
    return ending(joined, most_chars);
}

// The source as ffmpeg opens it, held open beside it: a deletion leaves what ffmpeg reads
// whole, and the held file still shows whether it got shorter.
class Source {
public:
    explicit Source(const fs::path & path)
        : path_(path), held_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        known_ = held_ && ::fstat(held_.get(), &before_) == 0;
    }

    // Got shorter or was replaced: what ffmpeg read is only part of it, although it saw a
    // clean end.
    bool cut() const {
        struct stat now;
        if (!known_) return false;
        if (::fstat(held_.get(), &now) != 0 || now.st_size < before_.st_size) return true;
        if (::stat(path_.c_str(), &now) != 0) return false;
        return now.st_dev != before_.st_dev || now.st_ino != before_.st_ino;
    }
    // Why the name no longer opens, when it does not.
    std::optional<std::error_code> gone() const {
        struct stat now;
        if (::stat(path_.c_str(), &now) == 0) return std::nullopt;
        return std::error_code(errno, std::generic_category());
    }

private:
    fs::path path_;
    Fd held_;
    struct stat before_ {};
    bool known_ = false;
};

}  // namespace

Command ffmpeg() {
    Command command(locate_ffmpeg().string());
    command.args({"-nostdin", "-hide_banner", "-loglevel", "error"});
    return command;
}

std::string display(const fs::path & path) { return utf8::repaired(path.native()); }

Result<fs::path> canonical_input(const fs::path & path) {
    std::error_code e;
    fs::path resolved = fs::canonical(path, e);
    if (e) return fail(not_found(e, path));
    return resolved;
}

fs::path unfinished(const fs::path & path) {
    fs::path name = path;
    name.replace_extension("part");
    return name;
}

std::string ErrorReader::join() { return utf8::repaired(reader_.join()); }

Result<ErrorReader> read_errors(Child & child) {
    auto reader = PipeReader::start(std::move(child.err()));
    if (!reader) return fail(Error::os(reader.error()).context("не удалось прочитать ошибки ffmpeg"));
    return ErrorReader(std::move(*reader));
}

Error failure(const fs::path & path, std::string_view errors) {
    if (errors.find("matches no streams") != std::string_view::npos) return Error("в файле " + display(path) + " нет звука");
    // ffmpeg names the input before its complaint, and the message names it already.
    const std::string said = last_words(errors, display(path) + ": ");
    return Error("ffmpeg не смог прочитать " + display(path) + (said.empty() ? "" : ": " + said));
}

Result<> stream_pcm(const fs::path & path, int stream, int channels, const PcmBlock & block) {
    const auto input = canonical_input(path);
    if (!input) return failure(input);

    const Source source(*input);

    Command command = ffmpeg();
    command.args({"-i"}).arg(input->string());
    command.args({"-map"}).arg(map_stream(stream));
    command.args({"-ac"}).arg(std::to_string(channels));
    command.args({"-ar"}).arg(std::to_string(audio::sample_rate)).args({"-f", "s16le", "-"});
    command.in(Stdio::null).out(Stdio::pipe).err(Stdio::pipe);

    // Declared before the child, so an early return kills the child first and the join ends.
    std::optional<ErrorReader> errors;
    auto child = command.spawn();
    if (!child) return fail(Error::os(child.error()).context("не удалось запустить ffmpeg"));
    auto reader = read_errors(*child);
    if (!reader) return failure(reader);
    errors.emplace(std::move(*reader));
    // ffmpeg writes each small packet to a pipe at once; a larger pipe, and a
    // short pause after a short read, let the packets gather so that neither
    // side wakes the other for every one of them.
    (void)fcntl(child->out().get(), F_SETPIPE_SZ, 1 << 20);

    static constexpr std::size_t buffer_size = 65536;
    const auto buffer = std::make_unique<unsigned char[]>(buffer_size);
    std::size_t carried = 0;
    bool any = false;
    for (;;) {
        const auto n = child->out().read(buffer.get() + carried, buffer_size - carried);
        if (!n) return fail(Error::os(n.error()));
        if (*n == 0) break;
        const std::size_t filled = carried + *n;
        const std::size_t whole = filled & ~std::size_t{1};
        if (whole > 0) {
            block({buffer.get(), whole});
            any = true;
        }
        carried = filled - whole;
        if (carried) buffer[0] = buffer[whole];
        if (*n < buffer_size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    const auto status = child->wait();
    if (!status) return fail(Error::os(status.error()));
    const std::string error_text = errors->join();
    if (source.cut()) return fail("файл " + display(*input) + " изменился во время чтения: прочитана только часть");
    if (!status->success()) {
        // Gone before ffmpeg came to it.
        if (const auto gone = source.gone()) return fail(not_found(*gone, path));
        return fail(failure(*input, error_text));
    }
    if (!any) return fail("в файле " + display(*input) + " нет звука");
    return {};
}

Result<std::vector<float>> decode(const fs::path & path) {
    std::vector<float> samples;
    auto done = stream_pcm(path, 0, 1, [&](std::span<const unsigned char> pairs) {
        for (std::size_t i = 0; i < pairs.size(); i += 2) samples.push_back(to_float(sample_at(&pairs[i])));
    });
    if (!done) return failure(done);
    return samples;
}

Result<CallAudio> decode_call(const fs::path & path) {
    CallAudio audio;
    bool to_first = true;  // the alternation goes on across blocks
    auto done = stream_pcm(path, has_call_track(path) ? 1 : 0, 2, [&](std::span<const unsigned char> pairs) {
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            (to_first ? audio.first : audio.second).push_back(to_float(sample_at(&pairs[i])));
            to_first = !to_first;
        }
    });
    if (!done) return failure(done);
    return audio;
}

Result<std::int64_t> length(const fs::path & path) {
    std::int64_t samples = 0;
    auto done = stream_pcm(path, 0, 1, [&](std::span<const unsigned char> pairs) {
        samples += static_cast<std::int64_t>(pairs.size() / 2);
    });
    if (!done) return failure(done);
    return samples / audio::samples_per_ms;
}

bool has_call_track(const fs::path & path) {
    const auto input = canonical_input(path);
    if (!input) return false;
    Command command = ffmpeg();
    command.args({"-i"}).arg(input->string());
    command.args({"-map"}).arg(map_stream(1));
    command.args({"-t", "0.1", "-f", "s16le", "-"});
    command.in(Stdio::null).out(Stdio::null).err(Stdio::null);
    auto child = command.spawn();
    if (!child) return false;
    const auto status = child->wait();
    return status && status->success();
}

}  // namespace orvel::media
