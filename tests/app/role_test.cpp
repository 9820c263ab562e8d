#include "app/host/process.h"
#include "app/role.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern char ** environ;

namespace {

using orvel::Role;

TEST(Roles, OnlyTheExactSecondArgumentCounts) {
    struct Case {
        std::vector<const char *> arguments;
        Role expected;
    };
    const Case cases[] = {
        {{}, Role::interface},
        {{"orvel"}, Role::interface},
        {{"orvel", "--worker"}, Role::worker},
        {{"orvel", "--live"}, Role::live},
        {{"orvel", "--worker", "extra"}, Role::worker},
        {{"orvel", "--live", "--worker"}, Role::live},
        {{"orvel", "--Worker"}, Role::interface},
        {{"orvel", "--worker "}, Role::interface},
        {{"orvel", "--work"}, Role::interface},
        {{"orvel", "--live=1"}, Role::interface},
        {{"orvel", ""}, Role::interface},
        {{"orvel", "x", "--worker"}, Role::interface},
    };
    for (const Case & c : cases) {
        std::string shown;
        for (const char * argument : c.arguments) shown += std::string("[") + argument + "]";
        EXPECT_EQ(orvel::role(c.arguments), c.expected) << shown;
    }
}

TEST(Roles, ProcessIgnoresBrokenPipesAndPassesNoInheritedDescriptorOn) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    orvel::prepare_process();
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    for (const int fd : ends) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    for (const int fd : {0, 1, 2}) EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    close(ends[0]);
    close(ends[1]);
}

struct Exit {
    int status = -1;
    std::string output;  // what it wrote to the captured descriptor
};

// Starts `program` with `input` waiting on its standard input, which stays open until it ends,
// and the output `captured` (1 or 2) on a pipe; `drop_reader` closes the reading end first, so
// any write there hits a broken pipe.
Exit run_program(const char * program, std::vector<const char *> arguments, const std::string & input = "",
                 int captured = 2, bool drop_reader = false) {
    int ends[2];
    int in[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], captured);
    arguments.insert(arguments.begin(), program);
    arguments.push_back(nullptr);
    if (drop_reader) close(ends[0]);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program, &actions, nullptr, const_cast<char * const *>(arguments.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    close(in[0]);
    Exit run;
    if (!drop_reader) {
        char buffer[512];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
        close(ends[0]);
    }
    if (spawned == 0) waitpid(child, &run.status, 0);
    close(in[1]);
    return run;
}

Exit run_orvel(std::vector<const char *> arguments, bool drop_reader = false) {
    return run_program(ORVEL_EXECUTABLE, std::move(arguments), "", 2, drop_reader);
}

TEST(Roles, InterfaceWithoutAScreenSaysSoOnOneLine) {
    orvel::test::TempDir tmp;
    const orvel::test::ScopedEnv data("MURMO_DATA_DIR", tmp.path().string());
    const orvel::test::ScopedEnv x11("DISPLAY", std::nullopt);
    const orvel::test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    for (const std::vector<const char *> & arguments : {std::vector<const char *>{"--Worker"}, std::vector<const char *>{}}) {
        const Exit run = run_orvel(arguments);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 101);
        EXPECT_EQ(run.output, "не удалось запустить программу: нет связи с экраном\n");
    }
    // Writing into a closed pipe fails quietly instead of killing the process.
    const Exit broken = run_orvel({"--Worker"}, true);
    ASSERT_TRUE(WIFEXITED(broken.status)) << "killed by signal " << WTERMSIG(broken.status);
    EXPECT_EQ(WEXITSTATUS(broken.status), 101);
}

// The back end starts its workers from the running program, which is this test program when a
// test sets up the application: it must work as the worker, never run the tests again.
TEST(Roles, ThisTestProgramAnswersTheWorkerRolesAsTheExecutableDoes) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char * role : {"--worker", "--live"}) {
        for (const char * program : {ORVEL_EXECUTABLE, self.c_str()}) {
            // A bad job is reported as the one event line.
            const Exit run = run_program(program, {role}, "no job\n", 1);
            ASSERT_TRUE(WIFEXITED(run.status)) << program << ' ' << role;
            EXPECT_EQ(WEXITSTATUS(run.status), 0) << program << ' ' << role;
            EXPECT_TRUE(run.output.starts_with("{\"failed\":")) << program << ' ' << role << ": " << run.output;
            EXPECT_EQ(std::ranges::count(run.output, '\n'), 1) << program << ' ' << role << ": " << run.output;
        }
    }
}

}  // namespace
