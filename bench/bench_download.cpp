// Model download throughput from a loopback HTTP server, against the curl program writing the
// same file with -o. Prints the transfer's ratio (aim: at least 0.9) and the whole download's,
// which adds the flush, the SHA-256 read-back and the rename. Asserts nothing.
//   bench_download [MiB]   (512 by default)
#include "app/download/download.h"
#include "support/loopback_server.h"
#include "support/speak.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char ** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    const std::string bytes = orvel::test::random_bytes(mib << 20);
    orvel::test::LoopbackServer server;
    orvel::ModelFile file{"model.gguf", "bench", std::string(40, 'a'), "", bytes.size()};
    const std::string path = "/tessaro/bench/resolve/" + file.revision + "/model.gguf";
    server.put(path, bytes);
    file.digest = orvel::test::sha256sum(server.root() / path.substr(1));
    // The diariser counts as installed (an empty file of catalogue size 0): only `file` moves.
    const orvel::ModelFile installed{"diariser.gguf", "bench", file.revision, file.digest, 0};
    const orvel::Catalogue catalogue{server.url(), file, file, installed};
    orvel::test::TempDir out;

    constexpr int rounds = 3;
    double curl_best = 1e9, transfer_best = 1e9, whole_best = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const fs::path copy = out / "curl.bin";
        const auto curl_start = Clock::now();
        orvel::test::run("curl -s -o '" + copy.string() + "' '" + server.url(path) + "'");
        curl_best = std::min(curl_best, seconds_since(curl_start));
        fs::remove(copy);

        const fs::path models = out / "models";
        fs::create_directories(models);
        std::ofstream(installed.path(models)).close();
        orvel::Downloads downloads(models, catalogue);
        Clock::time_point transferred;
        const auto start = Clock::now();
        auto result = downloads.download(orvel::Asr::v4, [&](double share) {
            // All bytes are on disk when the share first reaches 1; verification follows.
            if (share >= 1.0) transferred = Clock::now();
        });
        const double whole = seconds_since(start);
        if (!result || !*result) throw std::runtime_error(result ? "stopped" : result.error().message());
        transfer_best = std::min(transfer_best, std::chrono::duration<double>(transferred - start).count());
        whole_best = std::min(whole_best, whole);
        fs::remove_all(models);
    }
    const double megabytes = static_cast<double>(bytes.size()) / 1e6;
    std::printf("download of %zu MiB from loopback, best of %d\n", mib, rounds);
    std::printf("  curl -o:        %7.3f s  %8.1f MB/s\n", curl_best, megabytes / curl_best);
    std::printf("  our transfer:   %7.3f s  %8.1f MB/s  ratio to curl %.2f (aim >= 0.9)\n", transfer_best,
                megabytes / transfer_best, curl_best / transfer_best);
    std::printf("  whole download: %7.3f s  %8.1f MB/s  (flush, SHA-256 read-back, rename)\n", whole_best,
                megabytes / whole_best);
    return EXIT_SUCCESS;
}
