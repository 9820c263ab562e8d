/*
 * Loads speech models through the binding and turns their raw output into timed words and speaker
 * spans. ParallelRecognizer keeps a pool of recognizers, each further member with a model loaded
 * again from the same path. recognize_all grows the pool, lets one thread per member take parts
 * from a shared counter, and collects the results on the calling thread, which alone fills the
 * slots and reports progress. Parts left without a result are run again on the first member. pool_
 * must not change while workers run, as they hold pointers into it.
 */
#include "core/engine.h"

#include "binding/logging.h"
#include "common/cpu_level.h"
#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace orvel {

namespace {

constexpr std::uint64_t kModelOverhead = 512ull << 20;  // working memory of a loaded model beyond its file

Error engine_error(const binding::Error & error, std::string context) {
    return Error(error.display()).context(std::move(context));
}

// Also used when a model's capabilities or session cannot be had, so that those failures name the
// path too. The processor message needs both a back-end status and a missing feature; otherwise
// the engine's own words are kept.
Error load_error(const binding::Error & error, const std::filesystem::path & path) {
    std::string context = "не удалось загрузить модель " + path.string();
    // The engine refuses a CPU it cannot run on with a back-end status; say what the user can act on.
    if (const std::string missing = missing_cpu_features(); error.kind() == binding::ErrorKind::Backend && !missing.empty())
        return Error("процессор этого компьютера не подходит: программе нужен процессор с AVX2, FMA, F16C и BMI2 "
                     "(x86-64-v3), а в нём нет " + missing)
            .context(std::move(context));
    return engine_error(error, std::move(context));
}

// SentencePiece vocabularies mark the start of a word with U+2581.
bool is_separator(char32_t c) { return c == U'\u2581' || text::white_space(c); }

}  // namespace

// The tokens "▁при", "вет", ",", "▁", "мир" give "привет," and "мир": a separator before a piece,
// at the end of the previous token or as a token of its own starts a new word, and other pieces
// join the last one.
std::vector<Word> words_from_tokens(const std::vector<binding::Token> & tokens) {
    std::vector<Word> words;
    bool starts_word = true;
    for (const binding::Token & token : tokens) {
        if (token.text.empty()) continue;
        const std::string_view whole = token.text;
        const std::string_view piece = text::trim(whole, is_separator);
        if (piece.empty()) {
            starts_word = true;
            continue;
        }
        const bool leading_separator = piece.data() != whole.data();
        if (words.empty() || starts_word || leading_separator) {
            words.push_back({std::string(piece), token.t0_ms, std::max(token.t0_ms, token.t1_ms)});
        } else {
            Word & last = words.back();
            last.text += piece;
            // Punctuation joins the text but leaves the end alone, so the pause to the next word
            // is counted from the last spoken piece.
            if (text::has_alphanumeric(piece)) last.end = std::max(last.end, token.t1_ms);
        }
        starts_word = piece.data() + piece.size() != whole.data() + whole.size();  // a trailing separator
    }
    return words;
}

// Ids of 0 or below and spans without length are left out. The rest are shifted to count from 0,
// so id 3 becomes speaker 2; an id of 0 would wrap round to the largest uint32_t.
std::vector<SpeakerSpan> speaker_spans(const std::vector<binding::SpeakerSegment> & segments) {
    std::vector<SpeakerSpan> spans;
    for (const binding::SpeakerSegment & s : segments)
        if (s.speaker_id > 0 && s.t0_ms < s.t1_ms)
            spans.push_back({s.t0_ms, s.t1_ms, static_cast<std::uint32_t>(s.speaker_id - 1)});
    std::stable_sort(spans.begin(), spans.end(), [](const SpeakerSpan & a, const SpeakerSpan & b) {
        return std::tie(a.start, a.end, a.speaker) < std::tie(b.start, b.end, b.speaker);
    });
    return spans;
}

PoolPlan pool_plan(unsigned processors, const binding::Device * device, std::uint64_t memory_per_model) {
    using binding::DeviceType;
    if (device != nullptr && (device->type == DeviceType::Gpu || device->type == DeviceType::IntegratedGpu)) {
        if (device->backend == "metal") return {0, 3};
        // With 4 GiB free of 12 and 2 GiB per model, 3.5 GiB are usable, which fits one model
        // beside the one already loaded: a pool of 2. A device that reports all of its memory as
        // free gets no usable memory here.
        const bool room = device->memory_free < device->memory_total && device->memory_free >= kModelOverhead;
        const std::uint64_t usable = room ? device->memory_free - kModelOverhead : 0;
        const std::uint64_t more = memory_per_model == 0 ? 2 : std::min<std::uint64_t>(2, usable / memory_per_model);
        return {0, 1 + static_cast<std::size_t>(more)};
    }
    const unsigned quarters = processors / 4;
    // Pool times threads stays within the processors: 16 give four members with 4 threads each, 6
    // give one with 4, and 2 give one with 2.
    return {static_cast<std::int32_t>(std::min(processors, 4u)), quarters == 0 ? 1 : std::min<std::size_t>(quarters, 4)};
}

// hardware_concurrency returns 0 when the number is unknown.
unsigned available_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

void silence_logs() { binding::disable_logging(); }

Result<CppRecognizer> CppRecognizer::load(const std::filesystem::path & path) {
    auto model = binding::Model::load(path);
    if (!model) return fail(load_error(model.error(), path));
    return open(*model, path, 0);
}

Result<CppRecognizer> CppRecognizer::open(const binding::Model & model, const std::filesystem::path & path,
                                          std::int32_t threads) {
    auto capabilities = model.capabilities();
    if (!capabilities) return fail(load_error(capabilities.error(), path));
    // Words are built from the times of single tokens, so a model without them is refused at
    // loading and not at the first recording.
    if (capabilities->timestamp_granularity != binding::TimestampKind::Token)
        return fail("модель " + path.string() + " не отдаёт время слов");
    auto session = model.session_with({.threads = threads, .context_length = 0, .mode = 0});
    if (!session) return fail(load_error(session.error(), path));
    return CppRecognizer(std::move(*session), static_cast<std::size_t>(capabilities->min_samples));
}

Result<std::vector<Word>> CppRecognizer::recognize(Samples samples) {
    // A recording too short for the model is a success without words, so one short part does not
    // fail a whole recognize_all.
    if (samples.size() < min_samples_) return std::vector<Word>{};
    binding::RunOptions options;
    options.timestamps = binding::TimestampKind::Token;
    auto transcript = session_.run(samples, options);
    if (!transcript) return fail(engine_error(transcript.error(), "распознавание"));
    if (session_.was_truncated()) return fail("движок обрезал запись");
    return words_from_tokens(transcript->tokens);
}

Result<CppDiarizer> CppDiarizer::load(const std::filesystem::path & path) {
    auto model = binding::Model::load(path);
    if (!model) return fail(load_error(model.error(), path));
    if ((model->roles() & TRANSCRIBE_ROLE_DIARIZE) == 0)
        return fail(path.string() + " — не модель диаризации");
    auto session = model->diarize_session();
    if (!session) return fail(load_error(session.error(), path));
    return CppDiarizer(std::move(*session));
}

Result<std::vector<SpeakerSpan>> CppDiarizer::diarize(Samples samples) {
    auto segments = session_.run(samples, binding::DiarizeExtension{});
    if (!segments) return fail(engine_error(segments.error(), "диаризация"));
    return speaker_spans(*segments);
}

// The first member goes in at once and is never removed, so pool_.front() is valid in every
// method.
ParallelRecognizer::ParallelRecognizer(std::filesystem::path path, CppRecognizer first, PoolPlan plan)
    : path_(std::move(path)), max_pool_(plan.max_pool), threads_(plan.threads) {
    pool_.push_back(std::move(first));
}

Result<ParallelRecognizer> ParallelRecognizer::load(const std::filesystem::path & path, unsigned processors) {
    auto model = binding::Model::load(path);
    if (!model) return fail(load_error(model.error(), path));
    std::error_code size_error;
    const std::uintmax_t file_size = std::filesystem::file_size(path, size_error);
    // file_size returns the largest value on failure; 0 takes its place, so that only the overhead
    // is counted.
    const std::uint64_t memory_per_model = (size_error ? 0 : file_size) + kModelOverhead;
    const auto device = model->device();  // no device: plan as for the CPU
    const PoolPlan plan = pool_plan(processors, device ? &*device : nullptr, memory_per_model);
    auto first = CppRecognizer::open(*model, path, plan.threads);
    if (!first) return failure(first);
    return ParallelRecognizer(path, std::move(*first), plan);
}

Result<std::vector<Word>> ParallelRecognizer::recognize(Samples samples) { return pool_.front().recognize(samples); }

// Errors are not passed on, as the pool still works with the members it has. With a limit of 3, a
// third load that fails sets the limit to 2.
void ParallelRecognizer::grow(std::size_t wanted) {
    while (pool_.size() < std::min(wanted, max_pool_)) {
        auto model = binding::Model::load(path_);
        auto member = model ? CppRecognizer::open(*model, path_, threads_) : fail(load_error(model.error(), path_));
        if (!member) {
            max_pool_ = pool_.size();  // no room for another copy: stay at this size from now on
            return;
        }
        pool_.push_back(std::move(*member));
    }
}

Result<std::vector<std::vector<Word>>> ParallelRecognizer::recognize_all(const std::vector<Samples> & parts,
                                                                         const PartProgress & progress) {
    grow(parts.size());
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), 0);
    // Longest first, so that a long part is not begun last while other members stand idle: sizes
    // 10, 30, 20 are taken as parts 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return parts[a].size() > parts[b].size(); });

    std::vector<std::optional<std::vector<Word>>> slots(parts.size());
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::size_t, std::vector<Word>>> done;
    std::size_t finished_workers = 0;
    {
        std::vector<std::thread> workers;
        // The workers share this frame, so they are joined on every way out of it (the fuzz
        // build's libc++ 16 has no std::jthread).
        struct JoinAll {
            // join_all is declared after workers and so destroyed before it; destroying a thread
            // that is still joinable would end the program.
            std::vector<std::thread> & threads;
            ~JoinAll() {
                for (std::thread & thread : threads) thread.join();
            }
        } join_all{workers};
        for (CppRecognizer & member : pool_) {
            workers.emplace_back([&, recognizer = &member] {
                for (std::size_t position; (position = next++) < order.size();) {
                    const std::size_t part = order[position];
                    auto words = recognizer->recognize(parts[part]);
                    if (!words) break;  // this member stops; its part is retried below
                    std::lock_guard lock(mutex);
                    done.emplace_back(part, std::move(*words));
                    ready.notify_one();
                }
                std::lock_guard lock(mutex);
                // Counted under the mutex and after the worker's last result is queued, so an
                // empty queue with all workers finished means that nothing more will come.
                ++finished_workers;
                ready.notify_one();
            });
        }
        // Declared after join_all, so that it is unlocked before the join on any way out; the
        // workers need the mutex to finish.
        std::unique_lock lock(mutex);
        while (true) {
            ready.wait(lock, [&] { return !done.empty() || finished_workers == workers.size(); });
            if (done.empty()) break;
            auto [part, words] = std::move(done.front());
            done.pop_front();
            // Released so that workers can queue results while progress runs.
            lock.unlock();
            slots[part] = std::move(words);
            progress(part);
            lock.lock();
        }
    }

    // The workers are joined by now, so pool_ may be cut. The other members are destroyed before
    // the retry, and the limit lasts: later calls stay with one member. If a part fails again, the
    // call fails and the finished parts are lost.
    if (std::any_of(slots.begin(), slots.end(), [](const auto & slot) { return !slot; })) {
        pool_.erase(pool_.begin() + 1, pool_.end());
        max_pool_ = 1;
        for (std::size_t part = 0; part < parts.size(); ++part) {
            if (slots[part]) continue;
            auto words = pool_.front().recognize(parts[part]);
            if (!words) return failure(words);
            slots[part] = std::move(*words);
            progress(part);
        }
    }
    std::vector<std::vector<Word>> out;
    out.reserve(slots.size());
    for (auto & slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace orvel
