// The batch worker's peak memory (resident set) on a long recording, on stand-in recognisers:
// the worker decodes the whole recording into memory before it diarises, so this is what a
// job of the recorder's longest recording (12 h) costs. The source is its own copy, so no
// encoder runs beside it. Arguments: hours of audio (default 1 and 12).
#include "app/worker_kit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The largest resident set of any child reaped so far, in MiB.
double peak_of_children() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<double> hours;
    for (int i = 1; i < argc; ++i) hours.push_back(std::atof(argv[i]));
    if (hours.empty()) hours = {1, 12};
    // Reaped children only ever raise the figure: shortest first, so each run reads its own.
    std::sort(hours.begin(), hours.end());
    for (const double h : hours) {
        orvel::test::TempDir dir;
        const fs::path source = dir / "source.wav";
        if (std::system(("sox -n -r 16000 -c 1 -b 16 " + source.string() + " synth " + std::to_string(h * 3600) +
                         " sine 200-3000 >/dev/null 2>&1").c_str()) != 0) {
            std::fprintf(stderr, "sox could not make the recording\n");
            return 1;
        }
        const orvel::worker::Job job{source, orvel::worker::Quality::copy, source, dir / "models", orvel::Asr::multi};
        auto child = orvel::Command(WORKER_HOST).arg("--worker").in(orvel::Stdio::pipe).out(orvel::Stdio::pipe).spawn();
        if (!child) return 1;
        if (child->in().write_all(orvel::worker::serialize(job).value() + "\n")) return 1;
        auto out = orvel::PipeReader::start(std::move(child->out()));
        if (!out) return 1;
        const std::string text = out->join();
        const auto status = child->wait();
        if (!status || !status->success() || text.find("{\"done\":") == std::string::npos) {
            std::fprintf(stderr, "the worker did not finish its job of %.1f h\n", h);
            return 1;
        }
        const double samples_mib = h * 3600 * 16000 * sizeof(float) / 1048576.0;
        std::printf("worker on %.1f h: peak resident %.0f MiB, of which the decoded samples alone are %.0f MiB "
                    "(ratio %.2f)\n",
                    h, peak_of_children(), samples_mib, peak_of_children() / samples_mib);
    }
    return 0;
}
