// A synthetic GigaAM file loaded through the interface, with a session on it.
#pragma once

#include "arch/gigaam/run.h"
#include "base/loader.h"
#include "support/gigaam_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace orvel::test {

struct SessionFree {
    void operator()(transcribe_session * s) const { transcribe_session_free(s); }
};

class GigaamLoaded {
public:
    explicit GigaamLoaded(const gigaam::Spec & spec, int n_threads = 2) {
        TempDir dir;
        const auto path = dir / "m.gguf";
        gigaam::write(spec, path);
        transcribe_model * model = nullptr;
        status = transcribe_model_load_file(path.c_str(), nullptr, &model);
        model_.reset(model);
        if (status != TRANSCRIBE_OK) return;
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = n_threads;
        transcribe_session * s = nullptr;
        status = transcribe_session_init(model, &params, &s);
        session_.reset(s);
    }

    transcribe::gigaam::GigaamModel & model() { return dynamic_cast<transcribe::gigaam::GigaamModel &>(*model_); }
    transcribe::gigaam::GigaamSession & session() {
        return dynamic_cast<transcribe::gigaam::GigaamSession &>(*session_);
    }
    transcribe_session * handle() { return session_.get(); }

    transcribe_status status = TRANSCRIBE_OK;

private:
    transcribe::ModelPtr model_;
    std::unique_ptr<transcribe_session, SessionFree> session_;
};

// Smooth, seeded test signals.
inline std::vector<float> tone(int n, float freq = 440.0f, float amp = 0.3f) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        s[i] = amp * std::sin(6.2831853f * freq * static_cast<float>(i) / 16000.0f) +
               0.05f * std::sin(static_cast<float>(i) * 0.37f + 0.002f * static_cast<float>(i % 977));
    return s;
}

inline std::vector<float> features(int mels, int frames, unsigned seed = 3) {
    std::vector<float> f(static_cast<size_t>(mels) * frames);
    for (size_t i = 0; i < f.size(); ++i) f[i] = std::sin(static_cast<float>(i * 7 + seed) * 0.61f) * 1.5f - 0.5f;
    return f;
}

}  // namespace orvel::test
