// media::decode over a one-hour file against ffmpeg writing the same samples
// to /dev/null: the cost of our pipe and conversion on top of ffmpeg's own work.
// Two files: a WAV, where ffmpeg does least and our share shows most, and an
// M4A like the copies we keep. Argument: minutes (default 60).
#include "core/media.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(orvel::Command command) {
    auto child = command.in(orvel::Stdio::null).out(orvel::Stdio::null).spawn();
    return child && child->wait()->success();
}

bool make(const std::vector<std::string> & args) {
    orvel::Command command("ffmpeg");
    command.args({"-nostdin", "-loglevel", "error", "-y"});
    for (const auto & a : args) command.arg(a);
    return run(std::move(command));
}

// Best of two rounds each, alternating.
bool measure(const std::filesystem::path & file) {
    double reference = 1e300, ours = 1e300;
    std::size_t samples = 0;
    for (int round = 0; round < 2; ++round) {
        orvel::Command plain = orvel::media::ffmpeg();
        plain.args({"-i"}).arg(file.string()).args({"-map", "0:a:0", "-ac", "1", "-ar", "16000", "-f", "s16le", "-"});
        auto start = Clock::now();
        if (!run(std::move(plain))) return false;
        reference = std::min(reference, seconds_since(start));

        start = Clock::now();
        const auto decoded = orvel::media::decode(file);
        ours = std::min(ours, seconds_since(start));
        if (!decoded) {
            std::fprintf(stderr, "%s\n", decoded.error().message().c_str());
            return false;
        }
        samples = decoded->size();
    }
    std::printf("%-4s %10zu samples   ffmpeg > /dev/null %7.3f s   media::decode %7.3f s   ratio %.3f (aim: <= 1.1)\n",
                file.extension().c_str() + 1, samples, reference, ours, ours / reference);
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    orvel::test::TempDir dir;
    const auto wav = dir / "long.wav", m4a = dir / "long.m4a";
    std::printf("making %d min of 48 kHz mono noise as WAV and M4A...\n", minutes);
    if (!make({"-f", "lavfi", "-i", "anoisesrc=sample_rate=48000:amplitude=0.1:duration=" + std::to_string(minutes * 60),
               wav.string()}) ||
        !make({"-i", wav.string(), "-c:a", "aac", "-b:a", "128k", "-f", "ipod", m4a.string()})) {
        std::fprintf(stderr, "could not make the test files\n");
        return 1;
    }
    return measure(wav) && measure(m4a) ? 0 : 1;
}
