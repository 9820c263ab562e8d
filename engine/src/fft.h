// Double-precision real FFT over FFTW3. FFTW's planner is not thread-safe, so
// every plan of the process is made here, once per size, under one lock;
// executing a plan is safe from any number of threads.
#pragma once

#include <complex>

namespace transcribe::fft {

// Forward transform of n real values into n/2 + 1 bins, unscaled:
// X_k = sum_j x_j e^(-2 pi i j k / n).
class RealForward {
public:
    explicit RealForward(int n);  // n > 0

    int size() const { return n_; }
    // in holds n values (left unchanged), out n/2 + 1 bins; any alignment.
    void operator()(const double * in, std::complex<double> * out) const;

private:
    int n_;
    void * plan_;  // owned by the process-wide plan cache
};

}  // namespace transcribe::fft
