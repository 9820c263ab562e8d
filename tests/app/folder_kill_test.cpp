// The records folder and the library agree after a kill -9 at any moment of an edit, a rename,
// an export or a reveal: a child process does the work and is killed after a random delay, then
// the parent starts as the program does (store, folder, recovery, the queue's first pass) and
// checks links, hashes and files. ORVEL_KILL_RUNS sets the number of kills per test (a few by
// default).
#include "app/jobs/queue.h"
#include "app/records_folder/folder.h"
#include "folder_kit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::test;

int runs() {
    const char * set = std::getenv("ORVEL_KILL_RUNS");
    return set ? std::max(1, std::atoi(set)) : 12;
}

class FolderKill : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        auto store = std::make_shared<Store>(open());
        id = must(store->add_recording("Встреча", Asr::v4));
        must(store->finish_recording(id, 2000));
        must(store->take_queued());
        std::vector<orvel::Segment> segments;
        for (int i = 0; i < 200; ++i) segments.push_back({i * 1000, i * 1000 + 900, i % 2, "фраза " + std::to_string(i)});
        must(store->finish(id, segments, {}));
        put(audio(id), std::string(1 << 20, 'a'));
        Folder folder(records, store);
        must(folder.write(id, audio(id)));
    }

    // A fresh start of the program on the same files.
    struct Started {
        std::shared_ptr<Store> store;
        std::shared_ptr<Folder> folder;
    };
    Started start() {
        Started s{std::make_shared<Store>(open()), nullptr};
        s.folder = std::make_shared<Folder>(records, s.store);
        return s;
    }

    // Set-up's recovery, then the queue's first pass, which tidies and writes the finished
    // items whose copies are still to be written; releasing the queue waits for that pass.
    void start_up(Started & s) {
        struct Unheard : queue::Sink {
            void send(const queue::Update &) override {}
        };
        must(s.folder->recover());
        Queue queue(s.store, s.folder, Paths{{}, {}, dir / "audio"}, std::make_shared<Unheard>());
        queue.start();
    }

    // `work` in a child process, started on the same files.
    pid_t spawn(const std::function<void(Started &)> & work) {
        const pid_t child = ::fork();
        // Never a pid of -1 to kill.
        if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (child == 0) {
            Started s = start();
            work(s);
            ::_exit(0);
        }
        return child;
    }

    // `work` in a child process killed with SIGKILL after a random delay below `within`.
    void killed(const std::function<void(Started &)> & work, std::chrono::microseconds within, std::mt19937 & random) {
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, within.count())(random));
        const pid_t child = spawn(work);
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    // How long `work` takes in a child process left to finish.
    std::chrono::microseconds whole(const std::function<void(Started &)> & work) {
        const auto began = std::chrono::steady_clock::now();
        int status = 0;
        ::waitpid(spawn(work), &status, 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    }

    // After the start: the links name the folder's only files, the document is the one whose
    // hash is stored, and the next change reaches both copies under the title's name.
    void agree(Started & s, const std::string & phrase) {
        const Files links = must(s.store->files(id));
        ASSERT_TRUE(links.audio && links.text);
        ASSERT_TRUE(fs::is_regular_file(*links.audio)) << *links.audio;
        ASSERT_TRUE(fs::is_regular_file(*links.text)) << *links.text;
        EXPECT_EQ(listing(records), (std::set<std::string>{links.audio->filename().string(), links.text->filename().string()}));
        EXPECT_EQ(links.text_hash, must(folder::file_hash(*links.text)));
        EXPECT_TRUE(must(s.store->intended_files()).empty());

        const auto phrases = must(s.store->phrases(id));
        must(s.store->edit_phrases(id, {{phrases.front().id, phrase, std::nullopt}}));
        must(s.folder->update(id));
        const Files after = must(s.store->files(id));
        const std::string name = folder::file_name(must(s.store->summary(id))->title);
        EXPECT_EQ(after.audio, records / (name + audio_extension));
        EXPECT_EQ(after.text, records / (name + ".txt"));
        EXPECT_NE(read(*after.text).find(phrase), std::string::npos);
        EXPECT_EQ(listing(records), (std::set<std::string>{name + audio_extension, name + ".txt"}));
    }

    std::int64_t id = 0;
    // Of the item's stored audio, and so of its copy.
    std::string audio_extension = ".m4a";
};

TEST_F(FolderKill, EditsAndRenamesKeepTheFolderInStep) {
    std::mt19937 random(std::random_device{}());
    const std::function<void(Started &)> edits = [&](Started & s) {
        for (int n = 0; n < 1000; ++n) {
            const auto phrases = must(s.store->phrases(id));
            must(s.store->edit_phrases(id, {{phrases[n % phrases.size()].id, "правка " + std::to_string(n), std::nullopt}}));
            must(s.folder->update(id));
        }
    };
    const std::function<void(Started &)> renames = [&](Started & s) {
        for (int n = 0; n < 1000; ++n) {
            must(s.store->rename(id, "Встреча " + std::string(n % 2 ? "итоги" : "план") + " " + std::to_string(n % 3)));
            must(s.folder->update(id));
        }
    };
    for (const auto & [what, work] : {std::pair("edit", edits), std::pair("rename", renames)}) {
        for (int run = 0; run < runs(); ++run) {
            SCOPED_TRACE(std::string(what) + " run " + std::to_string(run));
            killed(work, std::chrono::milliseconds(300), random);
            Started s = start();
            start_up(s);
            agree(s, std::string(what) + " после " + std::to_string(run));
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
    }
}

TEST_F(FolderKill, ExportLeavesNoTemporaryFile) {
    std::mt19937 random(std::random_device{}());
    const fs::path chosen = dir / "Документы";
    fs::create_directories(chosen);
    const std::string text(8 << 20, 'x');
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(chosen / "Отчёт.txt");
        killed([&](Started & s) {
            for (;;) must(s.folder->export_text(chosen / "Отчёт.txt", text));
        }, std::chrono::milliseconds(200), random);
        Started s = start();
        start_up(s);
        const auto names = listing(chosen);
        EXPECT_TRUE(names.empty() || names == std::set<std::string>{"Отчёт.txt"}) << *names.begin();
        if (!names.empty()) {
            EXPECT_EQ(fs::file_size(chosen / "Отчёт.txt"), text.size());
        }
        EXPECT_TRUE(must(s.store->exports()).empty());
        agree(s, "после выгрузки " + std::to_string(run));
    }
}

// "Сохранить и показать" on an item that has no copies yet, killed at any moment: the next start
// writes what the reveal did not, and edits then reach the document. An older item keeps its
// audio as <id>.mp3, and the next start copies that. The kills go on until one has fallen
// between the two copies, the moment the next start has to finish.
TEST_F(FolderKill, ARevealCutShortIsFinishedAtTheNextStart) {
    std::mt19937 random(std::random_device{}());
    constexpr int most_runs = 400;
    for (const char * extension : {".m4a", ".mp3"}) {
        SCOPED_TRACE(extension);
        audio_extension = extension;
        const fs::path stored = dir / "audio" / (std::to_string(id) + extension);
        fs::remove(audio(id));
        // A short copy, so that the kills do not mostly fall in it.
        put(stored, std::string(4096, 'a'));
        // As an imported item that was never revealed.
        const auto forget = [&] {
            Started s = start();
            must(s.store->set_files(id, {}));
            fs::remove_all(records);
        };
        const std::function<void(Started &)> reveal = [&](Started & s) { must(s.folder->write(id, stored)); };
        forget();
        // A few milliseconds, longer under load: the kills fall all along one.
        const auto within = whole(reveal);
        int cut = 0;  // kills that left one copy without the other
        for (int run = 0; run < runs() || (cut == 0 && run < most_runs); ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            forget();
            killed(reveal, within, random);
            Started s = start();
            const Files left = must(s.folder->files(id));
            if (left.audio.has_value() != left.text.has_value()) ++cut;
            start_up(s);
            // Killed before it wrote anything: the item is as it was, and the next reveal writes both.
            if (!must(s.store->files(id)).audio) {
                EXPECT_TRUE(!fs::exists(records) || listing(records).empty());
                must(s.folder->write(id, stored));
            }
            EXPECT_TRUE(must(s.store->unsaved()).empty());
            agree(s, "после показа " + std::to_string(run));
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
        EXPECT_GT(cut, 0) << "no kill of " << most_runs << " came between the two copies";
        std::cout << cut << " kills came between the two copies of " << extension << "\n";
    }
}

}  // namespace
