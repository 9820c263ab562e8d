// Runs a program of this build on an older CPU than the machine's, emulated by qemu's user
// mode: how the tests see the build's CPU level from both sides of it.
#pragma once

#include <optional>
#include <string>

namespace orvel::test {

// qemu's user mode, from Debian's qemu-user (scripts/setup installs it).
inline constexpr const char * kEmulator = "qemu-x86_64";
// Above the build's level with AVX2 and no AVX-512, and below it (SSE4.2, no AVX).
inline constexpr const char * kAvx2Cpu = "Haswell";
inline constexpr const char * kOlderCpu = "Nehalem";

struct EmulatedRun {
    std::string output;  // standard output
    std::string errors;  // standard error, qemu's own warnings included
    int exit_code = -1;  // -1 when the program did not exit by itself
    int signal = 0;      // what ended it otherwise (SIGILL for an instruction the CPU lacks)

    std::string describe() const;
};

// Why this tree cannot run the emulated programs (the emulator is missing, or they are built
// with a sanitizer, whose runtime wants more address space than the emulator gives), or
// nothing when it can.
std::optional<std::string> emulation_missing();

// `program` with `arguments` (shell words, quoted by the caller) on the CPU model `cpu`,
// its standard input read from `input` (a file path, or /dev/null when empty).
EmulatedRun run_emulated(const std::string & cpu, const std::string & program, const std::string & arguments,
                         const std::string & input = "");

}  // namespace orvel::test
