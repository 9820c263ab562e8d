// The records folder and the library agree after a kill -9 at any moment of an edit, a rename
// or an export: a child process does the work and is killed after a random delay, then the
// parent starts as the program does (store, folder, recovery, tidying) and checks links,
// hashes and files. ORVEL_KILL_RUNS sets the number of kills per test (a few by default).
#include "app/records_folder/folder.h"
#include "folder_kit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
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
        std::unique_ptr<Folder> folder;
    };
    Started start() {
        Started s{std::make_shared<Store>(open()), nullptr};
        s.folder = std::make_unique<Folder>(records, s.store);
        return s;
    }

    // `work` in a child process killed with SIGKILL after a random delay below `within`.
    void killed(const std::function<void(Started &)> & work, std::chrono::milliseconds within, std::mt19937 & random) {
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, within.count() * 1000)(random));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Started s = start();
            work(s);
            ::_exit(0);
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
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
        EXPECT_EQ(after.audio, records / (name + ".m4a"));
        EXPECT_EQ(after.text, records / (name + ".txt"));
        EXPECT_NE(read(*after.text).find(phrase), std::string::npos);
        EXPECT_EQ(listing(records), (std::set<std::string>{name + ".m4a", name + ".txt"}));
    }

    std::int64_t id = 0;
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
            must(s.folder->recover());
            must(s.folder->tidy());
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
        must(s.folder->recover());
        must(s.folder->tidy());
        const auto names = listing(chosen);
        EXPECT_TRUE(names.empty() || names == std::set<std::string>{"Отчёт.txt"}) << *names.begin();
        if (!names.empty()) {
            EXPECT_EQ(fs::file_size(chosen / "Отчёт.txt"), text.size());
        }
        EXPECT_TRUE(must(s.store->exports()).empty());
        agree(s, "после выгрузки " + std::to_string(run));
    }
}

}  // namespace
