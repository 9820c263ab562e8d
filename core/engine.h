// The two interfaces the rest of the system recognises and diarises through,
// and their implementations over the engine binding.
#pragma once

#include "binding/backend.h"
#include "binding/diarize.h"
#include "binding/model.h"
#include "binding/result.h"
#include "binding/session.h"
#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvel {

// A recognised word: text without surrounding blanks (it may end with
// punctuation), start and end in milliseconds, end never before start.
struct Word {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const Word &) const = default;
};

// Who speaks when, in milliseconds; start before end, speakers counted from 0.
struct SpeakerSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t speaker = 0;

    bool operator==(const SpeakerSpan &) const = default;
};

using Samples = std::span<const float>;  // mono, 16 kHz
using PartProgress = std::function<void(std::size_t part)>;

class Recognizer {
public:
    virtual ~Recognizer() = default;
    virtual Result<std::vector<Word>> recognize(Samples samples) = 0;

    // One word list per part, in part order; `progress` gets each part's index once it is done.
    virtual Result<std::vector<std::vector<Word>>> recognize_all(const std::vector<Samples> & parts,
                                                                 const PartProgress & progress) {
        std::vector<std::vector<Word>> out;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto words = recognize(parts[i]);
            if (!words) return failure(words);
            out.push_back(std::move(*words));
            progress(i);
        }
        return out;
    }
};

class Diarizer {
public:
    virtual ~Diarizer() = default;
    virtual Result<std::vector<SpeakerSpan>> diarize(Samples samples) = 0;
};

// Words from the engine's token pieces: a blank or U+2581 starts a word, and
// punctuation never stretches a word's end.
std::vector<Word> words_from_tokens(const std::vector<binding::Token> & tokens);

// Spans from the engine's speaker segments: speakers from 0, empty and unnumbered ones dropped, sorted.
std::vector<SpeakerSpan> speaker_spans(const std::vector<binding::SpeakerSegment> & segments);

struct PoolPlan {
    std::int32_t threads = 0;  // engine threads per member; 0: the engine's default
    std::size_t max_pool = 1;
};

// How many recognisers of one model may run at once, and with how many threads each.
PoolPlan pool_plan(unsigned processors, const binding::Device * device, std::uint64_t memory_per_model);

// Processors the system offers to this process; 1 when it cannot tell.
unsigned available_processors();

// Switches the engine's log output off for the whole process.
void silence_logs();

class CppRecognizer : public Recognizer {
public:
    static Result<CppRecognizer> load(const std::filesystem::path & path);
    static Result<CppRecognizer> open(const binding::Model & model, const std::filesystem::path & path,
                                      std::int32_t threads);
    // Samples shorter than the model's shortest input (a sliver at a turn's edge) hold no
    // words; they never reach the engine, whose refusal would fail the whole recording.
    Result<std::vector<Word>> recognize(Samples samples) override;

private:
    CppRecognizer(binding::Session session, std::size_t min_samples)
        : session_(std::move(session)), min_samples_(min_samples) {}
    binding::Session session_;
    std::size_t min_samples_;
};

class CppDiarizer : public Diarizer {
public:
    static Result<CppDiarizer> load(const std::filesystem::path & path);
    Result<std::vector<SpeakerSpan>> diarize(Samples samples) override;

private:
    explicit CppDiarizer(binding::DiarizeSession session) : session_(std::move(session)) {}
    binding::DiarizeSession session_;
};

// A pool of recognisers over one model file, each with its own load of the
// weights, so that the parts of a recording are recognised at the same time.
class ParallelRecognizer : public Recognizer {
public:
    static Result<ParallelRecognizer> load(const std::filesystem::path & path,
                                           unsigned processors = available_processors());
    Result<std::vector<Word>> recognize(Samples samples) override;
    // Longest parts first; a part that fails is tried once more on the first member.
    Result<std::vector<std::vector<Word>>> recognize_all(const std::vector<Samples> & parts,
                                                         const PartProgress & progress) override;

    std::size_t pool_size() const { return pool_.size(); }
    std::size_t max_pool() const { return max_pool_; }

private:
    ParallelRecognizer(std::filesystem::path path, CppRecognizer first, PoolPlan plan);
    void grow(std::size_t wanted);

    std::filesystem::path path_;
    std::vector<CppRecognizer> pool_;  // never empty
    std::size_t max_pool_;
    std::int32_t threads_;
};

}  // namespace orvel
