// Cohere v2's text processor on 1 MB of mixed-script text (English words,
// Cyrillic by byte fallback, kana, accents the character map composes,
// emoji sequences): encode and decode throughput in MB/s of input text.
#include "arch/cohere_v2/cohere_v2.h"
#include "support/cohere_v2_model.h"
#include "support/temp_dir.h"
#include "transcribe.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Times the text processor of a small generated model on one long string, encoding and decoding
// separately in each round. Decoding consumes the ids that the same round's encoding produced, so
// the order within a round matters. The fastest round of each is kept.
constexpr size_t kBytes = 1 << 20;
constexpr int kRounds = 5;

std::string mixed_text() {
    const char * parts[] = {
        "Hello world, hello again! ",
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 ",  // Привет мир
        "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x82",    // こんにちは。
        "cafe\xCC\x81 \xEF\xAC\x81ne 3.5 ",                                            // café ﬁne
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 ",                                // 👨‍👩
        "hi <|endoftext|> world ",
    };
    std::string text;
    // Whole parts are appended in rotation until the size is reached, so the text ends slightly
    // above 1,048,576 bytes and never stops inside a UTF-8 sequence.
    for (size_t i = 0; text.size() < kBytes; ++i) text += parts[i % std::size(parts)];
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    orvel::test::TempDir dir;
    const auto path = orvel::test::cohere_v2::write_file({}, dir / "text.gguf");
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    // The text processor is the only member used below, so the load asks for metadata alone.
    params.metadata_only = true;
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), &params, &model) != TRANSCRIBE_OK) {
        std::fprintf(stderr, "bench_cohere_v2_text: the synthetic model did not load\n");
        return 1;
    }
    // A reference into the model, valid only until transcribe_model_free at the end.
    const auto & text = dynamic_cast<transcribe::cohere_v2::CohereV2Model &>(*model).text;
    const std::string input = mixed_text();
    std::vector<int32_t> ids;
    double encode_s = 1e30, decode_s = 1e30;
    size_t decoded_bytes = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        ids = text.encode(input);
        encode_s = std::min(encode_s, seconds_since(start));
        start = std::chrono::steady_clock::now();
        // Building and destroying the returned string both fall inside the timed span.
        decoded_bytes = text.decode(ids.data(), ids.size()).size();
        decode_s = std::min(decode_s, seconds_since(start));
    }
    const double mb = static_cast<double>(input.size()) / 1e6;
    std::printf("cohere_v2 text processor, %.2f MB of mixed-script text -> %zu tokens (best of %d)\n", mb, ids.size(),
                kRounds);
    std::printf("  encode: %7.2f MB/s\n", mb / encode_s);
    // The rate still divides by input bytes; the output can be shorter, as when e plus a combining
    // accent (3 bytes) comes back as one composed letter (2 bytes).
    std::printf("  decode: %7.2f MB/s (%zu bytes out)\n", mb / decode_s, decoded_bytes);
    transcribe_model_free(model);
    return 0;
}
