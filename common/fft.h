// Real-input FFT of one fixed size over FFTW3, in single or double precision.
//
// forward: n real samples -> n/2 + 1 complex bins, unnormalised:
//   X_k = sum_j x_j e^(-2 pi i j k / n).
// inverse: n/2 + 1 bins -> n real samples, unnormalised (a round trip
//   multiplies by n); the imaginary part of bin 0, and of bin n/2 when n is
//   even, is ignored.
//
// FFTW's planner is not thread-safe, so every plan of the process, of either
// precision, is made here under one lock, once per size, and kept until exit.
// A transform runs on the object's own aligned buffers: callers' spans may
// have any alignment, and the same input always gives the same bits. One
// object is used by one thread at a time; separate objects may run at once.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace orvel {

template <class T>
class RealFft {
public:
    // 1 <= n <= 2^30, else std::invalid_argument; std::bad_alloc without
    // memory, std::runtime_error when FFTW makes no plan.
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(const RealFft &) = delete;
    RealFft & operator=(const RealFft &) = delete;

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }

    // in.size() == size(), out.size() == bins(), else std::invalid_argument.
    void forward(std::span<const T> in, std::span<std::complex<T>> out);
    // in.size() == bins(), out.size() == size(), else std::invalid_argument.
    void inverse(std::span<const std::complex<T>> in, std::span<T> out);

private:
    struct State;
    std::size_t n_;
    std::unique_ptr<State> state_;
};

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace orvel
