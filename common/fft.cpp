/*
 * Computes real Fourier transforms of one fixed size, forward and inverse, through FFTW in float
 * or double. The constructor fetches a pair of plans from a process-wide cache, one per precision,
 * and allocates the object's own aligned buffers. Each transform checks its spans, copies in,
 * executes the shared plan on those buffers and copies out. Different objects may run in parallel,
 * but one object must not be used by two threads at once, since its calls share the buffers.
 */
#include "common/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace orvel {
namespace {

// The two precisions' FFTW functions under one set of names.
template <class T>
struct Fftw;

template <>
struct Fftw<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static void * alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void * p) { fftw_free(p); }
    // The argument types pick the direction: real to complex is forward, complex to real is
    // inverse. FFTW_ESTIMATE plans without measuring, so the buffers need no contents yet.
    static Plan plan(int n, double * in, Complex * out) { return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
    static Plan plan(int n, Complex * in, double * out) { return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
    static void run(Plan p, double * in, Complex * out) { fftw_execute_dft_r2c(p, in, out); }
    static void run(Plan p, Complex * in, double * out) { fftw_execute_dft_c2r(p, in, out); }
    static void destroy(Plan p) { fftw_destroy_plan(p); }
};

template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static void * alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void * p) { fftwf_free(p); }
    static Plan plan(int n, float * in, Complex * out) { return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE); }
    static Plan plan(int n, Complex * in, float * out) { return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE); }
    static void run(Plan p, float * in, Complex * out) { fftwf_execute_dft_r2c(p, in, out); }
    static void run(Plan p, Complex * in, float * out) { fftwf_execute_dft_c2r(p, in, out); }
    static void destroy(Plan p) { fftwf_destroy_plan(p); }
};

// FFTW lets threads execute plans concurrently but not create them. One lock serves both
// precisions and also protects the cache maps.
std::mutex & planner_lock() {
    static std::mutex lock;
    return lock;
}

template <class T>
struct Release {
    void operator()(void * p) const { Fftw<T>::release(p); }
};

// FFTW's own allocation: every buffer gets the alignment the plans were made for.
template <class T, class Element>
std::unique_ptr<Element[], Release<T>> aligned(std::size_t count) {
    auto * p = static_cast<Element *>(Fftw<T>::alloc(sizeof(Element) * count));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<Element[], Release<T>>(p);
}

// Plain handles that are copied freely; the cache owns them, so a holder must not destroy them.
template <class T>
struct Plans {
    typename Fftw<T>::Plan forward = nullptr;
    typename Fftw<T>::Plan inverse = nullptr;
};

// Estimated plans, made once per size: the same codelets run for every
// object of that size, so results never depend on which object ran them.
template <class T>
class PlanCache {
public:
    ~PlanCache() {
        for (auto & [n, plans] : plans_) {
            Fftw<T>::destroy(plans.forward);
            Fftw<T>::destroy(plans.inverse);
        }
    }

    Plans<T> get(std::size_t n) {
        const std::lock_guard guard(planner_lock());
        if (const auto it = plans_.find(n); it != plans_.end()) return it->second;
        // Used for planning only and freed on return. The plans outlive them because run names its
        // own buffers, which must have the same alignment and keep input and output apart. Size
        // 512 needs 257 complex values, size 5 needs 3.
        auto real = aligned<T, T>(n);
        auto spectrum = aligned<T, typename Fftw<T>::Complex>(n / 2 + 1);
        const int size = static_cast<int>(n);
        Plans<T> plans{Fftw<T>::plan(size, real.get(), spectrum.get()),
                       Fftw<T>::plan(size, spectrum.get(), real.get())};
        // If only one plan was made it is released, and nothing is cached, so a later call tries
        // again.
        if (plans.forward == nullptr || plans.inverse == nullptr) {
            if (plans.forward != nullptr) Fftw<T>::destroy(plans.forward);
            if (plans.inverse != nullptr) Fftw<T>::destroy(plans.inverse);
            throw std::runtime_error("FFTW could not plan a transform");
        }
        plans_.emplace(n, plans);
        return plans;
    }

private:
    std::map<std::size_t, Plans<T>> plans_;
};

template <class T>
PlanCache<T> & cache() {
    static PlanCache<T> instance;
    return instance;
}

}  // namespace

// The plans run on the object's buffers: callers' spans may have any
// alignment, and the inverse transform overwrites its input.
template <class T>
struct RealFft<T>::State {
    explicit State(std::size_t n)
        : plans(cache<T>().get(n)),
          real(aligned<T, T>(n)),
          spectrum(aligned<T, typename Fftw<T>::Complex>(n / 2 + 1)) {}

    Plans<T> plans;
    std::unique_ptr<T[], Release<T>> real;
    std::unique_ptr<typename Fftw<T>::Complex[], Release<T>> spectrum;
};

template <class T>
RealFft<T>::RealFft(std::size_t n) : n_(n) {
    // Checked before State is built, so size 0 never reaches the planner and the cast to int in
    // PlanCache::get cannot overflow.
    if (n < 1 || n > (std::size_t{1} << 30)) throw std::invalid_argument("FFT size must be between 1 and 2^30");
    state_ = std::make_unique<State>(n);
}

template <class T>
RealFft<T>::~RealFft() = default;

template <class T>
void RealFft<T>::forward(std::span<const T> in, std::span<std::complex<T>> out) {
    if (in.size() != n_ || out.size() != bins()) throw std::invalid_argument("FFT buffer of the wrong size");
    std::copy(in.begin(), in.end(), state_->real.get());
    Fftw<T>::run(state_->plans.forward, state_->real.get(), state_->spectrum.get());
    // std::complex<T> and FFTW's complex type both hold a real and an imaginary T in a row, so the
    // bytes can be copied as they are. bins() must not exceed the n / 2 + 1 values allocated.
    std::memcpy(static_cast<void *>(out.data()), state_->spectrum.get(), sizeof(std::complex<T>) * bins());
}

template <class T>
void RealFft<T>::inverse(std::span<const std::complex<T>> in, std::span<T> out) {
    if (in.size() != bins() || out.size() != n_) throw std::invalid_argument("FFT buffer of the wrong size");
    std::memcpy(static_cast<void *>(state_->spectrum.get()), in.data(), sizeof(std::complex<T>) * bins());
    // FFTW does not normalise: four ones give the spectrum 4, 0, 0, and its inverse gives 4, 4, 4,
    // 4. Dividing by n is left to the caller.
    Fftw<T>::run(state_->plans.inverse, state_->spectrum.get(), state_->real.get());
    std::copy(state_->real.get(), state_->real.get() + n_, out.begin());
}

// The member bodies are visible only here, so a further precision needs its own Fftw
// specialisation and a line here.
template class RealFft<float>;
template class RealFft<double>;

}  // namespace orvel
