/*
 * Runs a program under the user-mode emulator through a shell command and gathers its output,
 * error text and way of ending in an EmulatedRun. Standard output comes through a pipe, standard
 * error through a temporary file. run_emulated does not check for the emulator itself;
 * emulation_missing answers that beforehand.
 */
#include "support/emulated_cpu.h"

#include "support/temp_dir.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace orvel::test {

namespace {

// Makes one shell word: it's becomes 'it'\''s', and an empty string becomes ''.
std::string quoted(const std::string & word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string EmulatedRun::describe() const {
    std::ostringstream out;
    if (exit_code >= 0) out << "exit code " << exit_code;
    else out << "ended by signal " << signal;
    out << "\nstandard output:\n" << output << "\nstandard error:\n" << errors;
    return out.str();
}

// Returns the reason emulation cannot run, or nullopt when it can.
std::optional<std::string> emulation_missing() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "a sanitizer's runtime does not start under the emulator";
#else
    if (std::system((std::string("command -v ") + kEmulator + " >/dev/null 2>&1").c_str()) != 0)
        return std::string(kEmulator) + " is missing (scripts/setup installs qemu-user)";
    return std::nullopt;
#endif
}

// arguments enters the command unquoted, so the shell splits it into words and the caller quotes
// where needed. An empty input means end of file at once.
EmulatedRun run_emulated(const std::string & cpu, const std::string & program, const std::string & arguments,
                         const std::string & input) {
    const TempDir dir;
    const std::string errors = (dir / "stderr").string();
    // exec: the status read back is the emulator's, which dies by the guest's own signal.
    const std::string command = "ulimit -c 0; exec " + std::string(kEmulator) + " -cpu " + quoted(cpu) + " " + quoted(program) + " " +
                                arguments + " <" + quoted(input.empty() ? "/dev/null" : input) + " 2>" + quoted(errors);
    EmulatedRun run;
    int status = -1;
    {
        // pclose waits for the child and yields its status, so the inner block must end before
        // status is read.
        const auto close = [&status](FILE * file) { status = pclose(file); };
        const std::unique_ptr<FILE, decltype(close)> pipe(popen(command.c_str(), "r"), close);
        if (!pipe) return run;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) run.output.append(buffer, n);
    }
    if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    else if (status != -1 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    // The child has ended by now, so the file is complete; dir must still be in scope.
    std::ifstream file(errors);
    run.errors.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return run;
}

}  // namespace orvel::test
