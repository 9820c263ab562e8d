// The batch worker as a child process against the same pipeline run in this process, both on
// stand-in recognisers over a generated recording: what running a job in a worker of its own
// costs on top of the work (decoding, the M4A copy, cutting into turns, grouping). Also the
// real-time factor of the whole child. Argument: minutes of audio (default 10).
#include "app/worker_kit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// From starting the worker to its exit after the final line; false unless that line is `done`.
bool in_child(const orvel::worker::Job & job, double & seconds) {
    const auto start = Clock::now();
    auto child = orvel::Command(WORKER_HOST).arg("--worker").in(orvel::Stdio::pipe).out(orvel::Stdio::pipe).spawn();
    if (!child) return false;
    const std::string line = orvel::worker::serialize(job).value() + "\n";
    if (::write(child->in().get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    auto out = orvel::PipeReader::start(std::move(child->out()));
    if (!out) return false;
    const std::string text = out->join();
    const auto status = child->wait();
    seconds = seconds_since(start);
    return status && status->success() && text.find("{\"done\":") != std::string::npos;
}

bool in_process(const orvel::worker::Job & job, double & seconds) {
    std::vector<fs::path> asked;
    const auto engines = orvel::test::fake_engines(asked);
    std::size_t written = 0;
    const auto start = Clock::now();
    auto segments = orvel::worker::process(
        job, engines, [&](const orvel::worker::Event & event) { written += orvel::worker::serialize(event).size(); });
    if (!segments) {
        std::fprintf(stderr, "%s\n", segments.error().message().c_str());
        return false;
    }
    written += orvel::worker::serialize(orvel::worker::Event{orvel::worker::Done{std::move(*segments)}}).size();
    seconds = seconds_since(start);
    return written > 0;
}

}  // namespace

int main(int argc, char ** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    orvel::test::TempDir dir;
    const fs::path source = dir / "source.wav";
    if (std::system(("sox -n -r 48000 -c 1 " + source.string() + " synth " + std::to_string(minutes * 60) +
                     " sine 200-3000 >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "sox could not make the recording\n");
        return 1;
    }
    const orvel::worker::Job job{source, orvel::worker::Quality::original, dir / "copy.m4a", dir / "models",
                                 orvel::Asr::multi};

    // Best of two rounds each, alternating; the copy is made afresh every time.
    double child = 1e300, local = 1e300;
    for (int round = 0; round < 2; ++round) {
        double seconds = 0;
        fs::remove(job.audio);
        if (!in_child(job, seconds)) {
            std::fprintf(stderr, "the worker did not finish its job\n");
            return 1;
        }
        child = std::min(child, seconds);
        fs::remove(job.audio);
        if (!in_process(job, seconds)) return 1;
        local = std::min(local, seconds);
    }
    std::printf("worker on %.0f min: %.3f s in a child process, %.3f s in this process, ratio %.3f (aim <= 1.05)\n",
                minutes, child, local, child / local);
    std::printf("real-time factor of the worker: %.5f\n", child / (minutes * 60));
    return 0;
}
