// A process killed in the middle of storing a long transcript leaves the old state or the new
// one, never a mix. The child counts SQLite's file writes and syncs through a thin VFS layer and
// stops at a chosen one, where the parent kills it.
#include "store_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orvel::Asr;
using orvel::Segment;
using orvel::Speakers;
using orvel::Status;
using orvel::Store;
using orvel::test::must;

// State of the VFS layer, shared by the SQLite callbacks below. Entries of hooked below n_hooked
// pair a method table of the real VFS with a copy that counts; open files point into this array,
// so an entry must never move.
struct Interceptor {
    sqlite3_vfs * real = nullptr;
    sqlite3_vfs vfs{};
    struct Hooked {
        const sqlite3_io_methods * real;
        sqlite3_io_methods own;
    };
    std::array<Hooked, 8> hooked{};
    std::size_t n_hooked = 0;
    bool armed = false;
    long seen = 0;
    long stop_at = 0;  // 0: never
    int report = -1;
};
Interceptor interceptor;

const sqlite3_io_methods * real_methods(sqlite3_file * file) {
    for (std::size_t i = 0; i < interceptor.n_hooked; ++i) {
        if (file->pMethods == &interceptor.hooked[i].own) return interceptor.hooked[i].real;
    }
    std::abort();
}

void point() {
    // Unarmed calls are not counted. The stop comes before the real write, so with stop_at 4 three
    // operations are done and the fourth is not; seen is at least 1 when compared, so 0 never
    // matches.
    if (!interceptor.armed || ++interceptor.seen != interceptor.stop_at) return;
    const char stopped = 'k';
    (void)!write(interceptor.report, &stopped, 1);
    // pause() returns after a handled signal, hence the loop, which holds the child until the
    // parent's kill.
    for (;;) pause();
}

int counted_write(sqlite3_file * file, const void * data, int n, sqlite3_int64 offset) {
    point();
    return real_methods(file)->xWrite(file, data, n, offset);
}

int counted_sync(sqlite3_file * file, int flags) {
    point();
    return real_methods(file)->xSync(file, flags);
}

int hooked_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file * file, int flags, int * out) {
    const int status = interceptor.real->xOpen(interceptor.real, name, file, flags, out);
    if (status != SQLITE_OK || !file->pMethods) return status;
    // Files of one kind share a method table, so an entry is found by the real table and made only
    // once; a ninth kind aborts.
    std::size_t i = 0;
    while (i < interceptor.n_hooked && interceptor.hooked[i].real != file->pMethods) ++i;
    if (i == interceptor.n_hooked) {
        if (i == interceptor.hooked.size()) std::abort();
        auto & h = interceptor.hooked[interceptor.n_hooked++];
        h.real = file->pMethods;
        // Starts as a full copy, so the methods not replaced go straight to the real ones.
        h.own = *file->pMethods;
        h.own.xWrite = counted_write;
        h.own.xSync = counted_sync;
    }
    file->pMethods = &interceptor.hooked[i].own;
    return status;
}

void install_interceptor() {
    interceptor.real = sqlite3_vfs_find(nullptr);
    interceptor.vfs = *interceptor.real;
    interceptor.vfs.zName = "counting";
    interceptor.vfs.xOpen = hooked_open;
    // The 1 makes this the default VFS, so Store::open takes it without being told, provided it is
    // installed first. It happens in the child only.
    sqlite3_vfs_register(&interceptor.vfs, 1);
}

constexpr std::size_t long_transcript = 40'000;

std::vector<Segment> final_segments() {
    std::vector<Segment> out;
    for (std::size_t i = 0; i < long_transcript; ++i) {
        const auto at = static_cast<std::int64_t>(i) * 1000;
        out.push_back({at, at + 900, static_cast<std::uint32_t>(i % 3),
                       "итоговая фраза номер " + std::to_string(i) + " с текстом подлиннее"});
    }
    return out;
}

// These texts differ from the final ones at every index, so a phrase from the wrong state is
// noticed.
const std::vector<Segment> live_segments{{0, 500, 0, "живая один"}, {500, 900, 1, "живая два"}, {900, 1200, std::nullopt, "три"}};
const Speakers old_names{{0, "Старое имя"}};
const Speakers new_names{{0, "Анна"}, {1, "Борис"}, {2, "Вера"}};

class StoreCrash : public orvel::test::StoreTest {
protected:
    void SetUp() override {
        // The store closes at the end of SetUp, so the test copies a database at rest and no
        // connection crosses the fork.
        Store store = open();
        id = must(store.add("Длинный", "/long.mp3", Asr::v4));
        must(store.take_queued());
        must(store.append_phrases(id, live_segments));
        must(store.set_names(id, old_names));
    }

    void restore(const std::filesystem::path & saved) {
        // A killed child can leave its log behind; SQLite could apply it to the restored file, so
        // it goes first.
        for (const char * suffix : {"-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
        std::filesystem::copy_file(saved, file(), std::filesystem::copy_options::overwrite_existing);
    }

    // Runs finish in a child stopped at the given write (0: never stopped). Returns the
    // number of writes the whole finish made when it ran to the end, else 0.
    long run_child(long stop_at) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            install_interceptor();
            interceptor.report = fds[1];
            interceptor.stop_at = stop_at;
            auto store = Store::open(file());
            // Reopening has put the recording back in the queue, so it is taken again. _exit skips
            // the test program's own exit handlers, which belong to the parent.
            if (!store || !store->take_queued()) _exit(2);
            interceptor.armed = true;
            const auto finished = store->finish(id, final_segments(), new_names);
            interceptor.armed = false;
            if (!finished || !*finished) _exit(3);
            const char done = 'd';
            (void)!write(fds[1], &done, 1);
            (void)!write(fds[1], &interceptor.seen, sizeof interceptor.seen);
            _exit(0);
        }
        // With this end open here, a child that died without a word would never give end of file,
        // and the read below would hang.
        close(fds[1]);
        char what = 0;
        long seen = 0;
        const bool reported = read(fds[0], &what, 1) == 1;
        if (reported && what == 'k') {
            kill(child, SIGKILL);
        } else if (reported && what == 'd') {
            EXPECT_EQ(read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
        }
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (what == 'k') {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "stop " << stop_at;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop " << stop_at << " status " << status;
        }
        return seen;
    }

    // The old state (waiting again after reopening) or the finished one, whole; true for the new.
    bool expect_whole(long stop_at) {
        EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
        Store store = open();
        const auto summary = must(store.summary(id));
        const auto phrases = must(store.phrases(id));
        const auto names = must(store.speakers(id));
        // The status picks which state is expected, and names and phrases must then all belong to
        // that one; a mix fails.
        const bool finished = summary->status == Status::done;
        const auto & expected = finished ? final_segments() : live_segments;
        EXPECT_EQ(summary->status, finished ? Status::done : Status::queued) << "stop " << stop_at;
        EXPECT_EQ(names, finished ? new_names : old_names) << "stop " << stop_at;
        EXPECT_EQ(phrases.size(), expected.size()) << "stop " << stop_at;
        const auto differs = [&](std::size_t i) {
            return phrases[i].text != expected[i].text || phrases[i].speaker != expected[i].speaker;
        };
        for (std::size_t i = 0; i < std::min(phrases.size(), expected.size()); ++i) {
            if (differs(i)) {
                ADD_FAILURE() << "stop " << stop_at << ": phrase " << i << " is " << phrases[i].text;
                break;
            }
        }
        return finished;
    }

    bool killed_at(const std::filesystem::path & saved, long stop_at) {
        restore(saved);
        EXPECT_EQ(run_child(stop_at), 0) << "stop " << stop_at;
        return expect_whole(stop_at);
    }

    std::int64_t id = 0;
};

TEST_F(StoreCrash, KilledFinishLeavesOldOrNewState) {
    const auto saved = dir / "saved.db";
    std::filesystem::copy_file(file(), saved);
    // A run without a stop gives the count of writes and syncs, from which the stops are chosen.
    const long writes = run_child(0);
    EXPECT_TRUE(expect_whole(0));
    ASSERT_GT(writes, 20) << "a long transcript should take many writes";
    // Spread over the whole finish: page spills before the commit, the commit, the checkpoint.
    long last_old = 0, first_new = writes + 1;
    // Stops rise, for 100 writes 1, 2, 25, 50, 75, 99, 100, so once one gives the new state no
    // later one may give the old. first_new begins past the end, meaning none found yet.
    for (const long stop_at : {1L, 2L, writes / 4, writes / 2, writes * 3 / 4, writes - 1, writes}) {
        if (killed_at(saved, stop_at)) {
            first_new = std::min(first_new, stop_at);
        } else {
            EXPECT_LT(stop_at, first_new) << "an older state after a newer one";
            last_old = stop_at;
        }
    }
    EXPECT_GE(last_old, 2);
    // Then close in on the write that commits, so the stops right around it are tried too.
    while (first_new - last_old > 1) {
        // Halves the gap between the latest stop that gave the old state and the earliest that
        // gave the new: 50 and 75 try 62 next, and the loop ends when they are neighbours.
        const long middle = (last_old + first_new) / 2;
        (killed_at(saved, middle) ? first_new : last_old) = middle;
    }
    // Fails if even a stop at the last operation left the old state; the commit must already hold
    // before it.
    EXPECT_LE(first_new, writes);
}

}  // namespace
