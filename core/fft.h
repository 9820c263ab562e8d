// Real-input FFT of one fixed size over FFTW3 (single precision).
//
// forward: n real samples -> n/2 + 1 complex bins, unnormalised.
// inverse: n/2 + 1 complex bins -> n real samples, unnormalised (a round trip
// multiplies by n); the imaginary parts of bins 0 and n/2 are ignored.
// Plans are made and destroyed under one process-wide lock, because FFTW's
// planner is not thread-safe; running a plan is, so separate RealFft objects
// may run on separate threads. One RealFft is used by one thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace orvel {

class RealFft {
public:
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(const RealFft &) = delete;
    RealFft & operator=(const RealFft &) = delete;

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }

    // in.size() == size(), out.size() == bins()
    void forward(std::span<const float> in, std::span<std::complex<float>> out);
    // in.size() == bins(), out.size() == size()
    void inverse(std::span<const std::complex<float>> in, std::span<float> out);

private:
    struct Plans;
    std::size_t n_;
    std::unique_ptr<Plans> plans_;
};

}  // namespace orvel
