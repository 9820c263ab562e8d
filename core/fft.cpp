/*
 * Runs real FFTs through FFTW on buffers that each RealFft owns. The constructor checks the size
 * and makes both plans; forward and inverse then copy the caller's data in, execute a plan and
 * copy the result out. Both directions share the same two buffers, so calls on one object must not
 * overlap.
 */
#include "core/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace orvel {

namespace {

// A local static is built on first use, so the lock is ready even for a RealFft made during static
// initialisation.
std::mutex & planner_lock() {
    static std::mutex lock;
    return lock;
}

// Memory from fftwf_malloc must go back through fftwf_free, not delete[].
struct FftwFree {
    void operator()(void * p) const { fftwf_free(p); }
};

template <class T>
std::unique_ptr<T[], FftwFree> aligned(std::size_t count) {
    auto * p = static_cast<T *>(fftwf_malloc(sizeof(T) * count));
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T[], FftwFree>(p);
}

}  // namespace

// The plans run on their own aligned buffers: callers' spans may have any
// alignment, and the inverse transform overwrites its input.
struct RealFft::Plans {
    std::unique_ptr<float[], FftwFree> real;
    std::unique_ptr<fftwf_complex[], FftwFree> spectrum;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    explicit Plans(std::size_t n) : real(aligned<float>(n)), spectrum(aligned<fftwf_complex>(n / 2 + 1)) {
        const std::lock_guard guard(planner_lock());
        // Estimated plans: the same input always gives the same bits.
        const int size = static_cast<int>(n);
        forward = fftwf_plan_dft_r2c_1d(size, real.get(), spectrum.get(), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(size, spectrum.get(), real.get(), FFTW_ESTIMATE);
        // A throwing constructor gets no destructor call, so a plan that did succeed is destroyed
        // here; the buffers free themselves as members.
        if (!forward || !inverse) {
            release();
            throw std::runtime_error("FFTW could not plan a transform");
        }
    }
    ~Plans() {
        const std::lock_guard guard(planner_lock());
        release();
    }
    Plans(const Plans &) = delete;
    Plans & operator=(const Plans &) = delete;

    // The caller must hold the planner lock, which is not recursive, so this function cannot take
    // it itself.
    void release() {
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
        forward = inverse = nullptr;
    }
};

RealFft::RealFft(std::size_t n) : n_(n) {
    // The upper bound keeps the size within the int that FFTW takes.
    if (n < 2 || n % 2 != 0 || n > (1u << 30)) throw std::invalid_argument("FFT size must be even and positive");
    plans_ = std::make_unique<Plans>(n);
}

RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
    if (in.size() != n_ || out.size() != bins()) throw std::invalid_argument("FFT buffer of the wrong size");
    std::copy(in.begin(), in.end(), plans_->real.get());
    fftwf_execute(plans_->forward);
    // fftwf_complex is a pair of floats, real then imaginary, which is also the layout of
    // std::complex<float>.
    std::memcpy(static_cast<void *>(out.data()), plans_->spectrum.get(), sizeof(fftwf_complex) * bins());
}

void RealFft::inverse(std::span<const std::complex<float>> in, std::span<float> out) {
    if (in.size() != bins() || out.size() != n_) throw std::invalid_argument("FFT buffer of the wrong size");
    std::memcpy(plans_->spectrum.get(), in.data(), sizeof(fftwf_complex) * bins());
    fftwf_execute(plans_->inverse);
    std::copy(plans_->real.get(), plans_->real.get() + n_, out.begin());
}

}  // namespace orvel
