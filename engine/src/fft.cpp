#include "fft.h"

#include <fftw3.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace transcribe::fft {
namespace {

class PlanCache {
public:
    ~PlanCache() {
        for (auto & entry : plans_) fftw_destroy_plan(entry.second);
    }

    fftw_plan forward(int n) {
        std::lock_guard lock(mutex_);
        auto it = plans_.find(n);
        if (it != plans_.end()) return it->second;
        // Estimated, alignment-free plans: the same codelets run for every
        // buffer, so results never depend on where a worker's buffer sits.
        std::unique_ptr<double, void (*)(void *)> in(fftw_alloc_real(static_cast<size_t>(n)), fftw_free);
        std::unique_ptr<fftw_complex, void (*)(void *)> out(fftw_alloc_complex(static_cast<size_t>(n / 2 + 1)),
                                                            fftw_free);
        if (!in || !out) throw std::bad_alloc();
        fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE | FFTW_UNALIGNED);
        if (!plan) throw std::bad_alloc();
        plans_.emplace(n, plan);
        return plan;
    }

private:
    std::mutex mutex_;
    std::map<int, fftw_plan> plans_;
};

PlanCache & cache() {
    static PlanCache instance;
    return instance;
}

}  // namespace

RealForward::RealForward(int n) : n_(n), plan_(cache().forward(n)) {}

void RealForward::operator()(const double * in, std::complex<double> * out) const {
    // A one-dimensional real-to-complex plan preserves its input.
    fftw_execute_dft_r2c(static_cast<fftw_plan>(plan_), const_cast<double *>(in),
                         reinterpret_cast<fftw_complex *>(out));
}

}  // namespace transcribe::fft
