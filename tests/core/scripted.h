// A recogniser and a diariser that answer from a script, one reply per call,
// and keep what they were given.
#pragma once

#include "core/engine.h"

#include <cstddef>
#include <deque>
#include <random>
#include <vector>

namespace orvel::test {

template <class T>
class Script {
public:
    using Reply = Result<std::vector<T>>;

    void then(std::vector<T> reply) { replies_.emplace_back(std::move(reply)); }
    void fail(const char * message) { replies_.emplace_back(std::unexpected(Error(message))); }

    // Everything each call was given, in call order.
    const std::vector<std::vector<float>> & heard() const { return heard_; }
    std::size_t left() const { return replies_.size(); }

protected:
    // Nothing is said once the script has run out.
    Reply answer(Samples samples) {
        heard_.emplace_back(samples.begin(), samples.end());
        if (replies_.empty()) return std::vector<T>{};
        Reply reply = std::move(replies_.front());
        replies_.pop_front();
        return reply;
    }

private:
    std::deque<Reply> replies_;
    std::vector<std::vector<float>> heard_;
};

class ScriptedRecognizer : public Recognizer, public Script<Word> {
public:
    Result<std::vector<Word>> recognize(Samples samples) override { return answer(samples); }
};

class ScriptedDiarizer : public Diarizer, public Script<SpeakerSpan> {
public:
    Result<std::vector<SpeakerSpan>> diarize(Samples samples) override { return answer(samples); }
};

inline std::vector<float> noise(std::size_t n, float rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

}  // namespace orvel::test
