// The recorder and its sessions on hand-fed devices, a real store and a queue whose thread is
// not started: the WAV file, calls and their padding, pause, the limit, live text from a fake
// live worker, the recorder's slot, and a recording killed in the middle.
#include "app/recording/mixer.h"
#include "app/recording/recorder.h"
#include "app/recording/take.h"
#include "app/recording/wav.h"
#include "capture_kit.h"
#include "queue_kit.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

namespace {

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_bytes(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::int16_t sample_at(const std::string & wav, std::size_t index) {
    const auto lo = static_cast<unsigned char>(wav[44 + 2 * index]);
    const auto hi = static_cast<unsigned char>(wav[45 + 2 * index]);
    return static_cast<std::int16_t>(lo | hi << 8);
}

std::uint32_t le32_at(const std::string & bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A mono recording that ended on a full disk: its file ends at a whole frame and its header
// counts all the file holds, so that it plays whole anywhere, and the row stores the length of
// that sound, not of all that was heard.
void expect_kept(const Summary & row, const fs::path & path) {
    const std::string wav = file_bytes(path);
    ASSERT_GE(wav.size(), 44u);
    const std::size_t data = wav.size() - 44;
    EXPECT_EQ(data % 2, 0u) << "part of a frame";
    EXPECT_EQ(le32_at(wav, 40), data);
    EXPECT_EQ(le32_at(wav, 4), data + 36);
    EXPECT_EQ(row.duration_ms, static_cast<std::int64_t>(data / 2 * 1000 / 48000));
}

// Every update the sessions announced, for the test thread to wait on.
class Announcements {
public:
    recording::Announce sink() {
        return [this](const recording::Update & update) {
            {
                const std::lock_guard lock(mutex_);
                updates_.push_back(update);
            }
            arrived_.notify_all();
        };
    }
    template <class T>
    std::vector<T> all() const {
        const std::lock_guard lock(mutex_);
        std::vector<T> out;
        for (const auto & update : updates_)
            if (const auto * value = std::get_if<T>(&update)) out.push_back(*value);
        return out;
    }
    // Until `count` updates of kind T came, a minute at most.
    template <class T>
    bool wait(std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 1min, [&] {
            return std::count_if(updates_.begin(), updates_.end(), [](const auto & u) { return std::holds_alternative<T>(u); }) >=
                   static_cast<std::ptrdiff_t>(count);
        });
    }
    bool wait_state(const std::function<bool(const recording::State &)> & want) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 1min, [&] {
            return std::any_of(updates_.begin(), updates_.end(), [&](const auto & u) {
                const auto * state = std::get_if<recording::State>(&u);
                return state && want(*state);
            });
        });
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        updates_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<recording::Update> updates_;
};

TEST(RecordingSample, Conversion) {
    const std::vector<std::pair<float, std::int16_t>> table{
        {0.5f, 16384}, {-1.5f, -32767}, {std::nanf(""), 0}, {1.0f, 32767}, {-1.0f, -32767},
        {0.25f, 8192}, {0.5f / 32767, 1}, {-0.5f / 32767, -1}, {std::numeric_limits<float>::infinity(), 32767}, {0.0f, 0}};
    for (const auto & [x, expected] : table) {
        SCOPED_TRACE(x);
        EXPECT_EQ(recording::pcm16(x), expected);
    }
}

TEST(RecordingMixer, PadsTheTrackBehindWithAFadingCopy) {
    Mixer mixer;
    mixer.add_computer(std::vector<float>(10, 0.5f));
    auto [m0, c0] = mixer.take(20);
    EXPECT_TRUE(m0.empty() && c0.empty());
    mixer.add_microphone(std::vector<float>(40, 0.1f));
    auto [m1, c1] = mixer.take(20);
    ASSERT_EQ(m1.size(), 20u);
    ASSERT_EQ(c1.size(), 20u);
    float last = 0.5f;
    for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(c1[i], last *= 0.99f) << i;
    auto [m2, c2] = mixer.take(0);
    EXPECT_EQ(m2.size(), 20u);
    EXPECT_EQ(c2.size(), 20u);
    mixer.clear();
    mixer.add_microphone(std::vector<float>(5, 0.1f));
    auto [m3, c3] = mixer.take(0);
    EXPECT_EQ(c3, std::vector<float>(5, 0.0f));  // the last sample is 0 again
}

class RecorderTest : public QueueTest {
protected:
    void SetUp() override {
        QueueTest::SetUp();
        devices.plug("", {"Встроенный микрофон"});
        devices.plug("usb", {"USB"});
        computer.plug("", {"Звук компьютера"});
        folder = std::make_shared<Folder>(records(), store);
        shared_queue = std::make_shared<Queue>(store, folder, Paths{live_worker(quiet_worker), models(), audio()}, sink);
    }
    void TearDown() override {
        recorder.reset();
        shared_queue.reset();
        QueueTest::TearDown();
    }

    // A live worker that logs its job line to live.log and then runs `body`.
    fs::path live_worker(const std::string & body) {
        const auto path = dir / "live.sh";
        std::ofstream(path) << "#!/bin/sh\nIFS= read -r job\nprintf '%s\\n' \"$1 $job\" >> '" << (dir / "live.log").string()
                            << "'\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    Recorder & make(std::uint64_t hour = recording::frames_per_hour) {
        recorder = std::make_unique<Recorder>(store, shared_queue, announcements.sink(),
                                              recording::Devices{devices.opener(), computer.opener(), hour});
        return *recorder;
    }

    std::int64_t start(bool call = false, std::optional<std::string> microphone = std::nullopt) {
        auto id = recorder->start("Запись", Asr::v4, std::move(microphone), call);
        EXPECT_TRUE(id) << id.error().message();
        return id.value_or(0);
    }

    // `seconds` of blocks of 100 ms through the newest microphone stream.
    void speak(FakeDevices & into, float value, double seconds) {
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i) into.deliver(std::vector<float>(4800, value));
    }

    // Recordings made from now on go to the small disk at dir/disk.
    void audio_on_disk() {
        shared_queue.reset();
        fs::create_directories(dir / "disk/audio");
        shared_queue = std::make_shared<Queue>(store, folder, Paths{live_worker(quiet_worker), models(), dir / "disk/audio"}, sink);
        make();
    }
    fs::path disk_wav(std::int64_t id) const { return dir / "disk/audio" / (std::to_string(id) + ".wav"); }

    // A recording whose disk fills after its first second, stopped two seconds later; its id.
    std::int64_t record_until_full() {
        const auto id = start();
        speak(devices, 0.25f, 1.0);
        while (fs::file_size(disk_wav(id)) < 44 + 96000) std::this_thread::sleep_for(20ms);
        orvel::test::fill_disk(dir / "disk");
        speak(devices, 0.25f, 2.0);
        EXPECT_TRUE(recorder->stop_one(id));
        return id;
    }

    std::optional<std::string> stopped_error() {
        EXPECT_TRUE(announcements.wait<recording::Stopped>());
        return announcements.all<recording::Stopped>().back().error;
    }

    // This executable running only the fixture's `test`, told by `variable` where its marker goes.
    Child spawn_child(const std::string & test, const char * variable, const fs::path & marker) {
        const ScopedEnv env(variable, marker.string());
        // The child's own temporary folders go with ours.
        fs::create_directories(dir / "tmp");
        const ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
        auto spawned = Command(fs::read_symlink("/proc/self/exe").string())
                           .arg("--gtest_filter=RecorderTest." + test)
                           .out(Stdio::null)
                           .spawn();
        EXPECT_TRUE(spawned);
        return std::move(spawned).value();
    }

    static constexpr const char * quiet_worker = "cat > /dev/null";

    FakeDevices devices;
    FakeDevices computer;
    Announcements announcements;
    std::shared_ptr<Queue> shared_queue;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(RecorderTest, OneSecondThenStop) {
    make();
    const auto id = start();
    speak(devices, 0.25f, 1.0);
    ASSERT_TRUE(recorder->stop_one(id));
    EXPECT_EQ(stopped_error(), std::nullopt);
    EXPECT_EQ(recording::serialize(announcements.all<recording::Stopped>().back()),
              R"({"type":"stopped","id":)" + std::to_string(id) + R"(,"error":null})");

    const std::string wav = file_bytes(item(id, ".wav"));
    ASSERT_EQ(wav.size(), 44u + 96000u);
    EXPECT_EQ(wav.substr(0, 44), wav_bytes(1, 0, 96000).substr(0, 44));
    EXPECT_EQ(sample_at(wav, 0), 8192);
    EXPECT_EQ(sample_at(wav, 47999), 8192);
    const Summary row = summary(id);
    EXPECT_EQ(row.status, Status::queued);
    EXPECT_EQ(row.duration_ms, 1000);
    // Shown when it was added and when it was queued; the stop found it queued already.
    EXPECT_EQ(RecordingSink::changes(sink->updates(), id), 2u);
    EXPECT_EQ(recorder->current(), std::nullopt);
}

TEST_F(RecorderTest, CallThreadPadsTheSilentComputerTrack) {
    make();
    const auto id = start(true);
    computer.deliver(std::vector<float>(480, 0.5f));
    speak(devices, 0.25f, 1.0);
    ASSERT_TRUE(announcements.wait_state([](const recording::State & s) { return s.elapsed_ms >= 900; }));
    EXPECT_TRUE(announcements.all<recording::State>().back().computer.has_value());
    ASSERT_TRUE(recorder->stop_one(id));
    EXPECT_EQ(stopped_error(), std::nullopt);

    const std::string wav = file_bytes(item(id, ".wav"));
    ASSERT_EQ(wav.size(), 44u + 48000u * 4);
    EXPECT_EQ(wav.substr(0, 44), wav_bytes(2, 0, 192000).substr(0, 44));
    EXPECT_EQ(le32_at(wav, 28), 192000u);
    EXPECT_EQ(sample_at(wav, 0), 8192);   // microphone
    EXPECT_EQ(sample_at(wav, 1), 16384);  // computer
    float last = 0.5f;
    for (std::size_t frame = 480; frame < 1000; ++frame) EXPECT_EQ(sample_at(wav, 2 * frame + 1), recording::pcm16(last *= 0.99f)) << frame;
    EXPECT_EQ(sample_at(wav, 2 * 47999 + 1), 0);
    EXPECT_EQ(summary(id).duration_ms, 1000);
    EXPECT_EQ(must(store->speakers(id)), (Speakers{{0, "Я"}, {1, "Собеседник"}}));
}

TEST_F(RecorderTest, PauseWritesNothing) {
    make();
    const auto id = start();
    speak(devices, 0.1f, 0.5);
    recorder->send(recording::Pause{true});
    speak(devices, 0.1f, 0.5);
    ASSERT_TRUE(announcements.wait_state([](const recording::State & s) { return s.paused; }));
    recorder->send(recording::Pause{false});
    speak(devices, 0.1f, 0.5);
    ASSERT_TRUE(recorder->stop_one(id));
    EXPECT_EQ(file_bytes(item(id, ".wav")).size(), 44u + 96000u);
    for (const auto & state : announcements.all<recording::State>()) {
        if (state.paused) {
            EXPECT_EQ(state.microphone.warning, std::nullopt);
        }
    }
}

TEST_F(RecorderTest, StopBeforeAnyBlockRemovesTheRow) {
    make();
    const auto id = start();
    ASSERT_TRUE(recorder->stop_one(id));
    EXPECT_EQ(stopped_error(), "микрофон не передал звук, записывать было нечего");
    EXPECT_EQ(must(store->summary(id)), std::nullopt);
    EXPECT_FALSE(fs::exists(item(id, ".wav")));
}

TEST_F(RecorderTest, LengthLimitStopsTheRecording) {
    for (const bool call : {false, true}) {
        SCOPED_TRACE(call);
        make(4800);  // an hour of 100 ms
        const auto id = start(call);
        speak(devices, 0.1f, call ? 1.0 : 1.5);
        EXPECT_EQ(stopped_error(), call ? "запись остановлена: 6 часов — предел для одного файла"
                                        : "запись остановлена: 12 часов — предел для одного файла");
        EXPECT_EQ(recorder->current(), std::nullopt);
        const Summary row = summary(id);
        EXPECT_EQ(row.status, Status::queued);
        if (!call) {
            EXPECT_EQ(row.duration_ms, 1200);
        }
        const std::size_t changes = RecordingSink::changes(sink->updates(), id);
        // The stop only joins the ended thread; the row is queued already.
        ASSERT_TRUE(recorder->stop_one(id));
        EXPECT_EQ(RecordingSink::changes(sink->updates(), id), changes);
        recorder.reset();
        announcements.clear();
    }
}

TEST_F(RecorderTest, OneSessionThreadAtATime) {
    make(4800);
    EXPECT_EQ(recorder->switch_microphone("usb").error().message(), "запись уже закончена");
    const auto id = start();
    EXPECT_EQ(recorder->current(), id);
    const auto second = recorder->start("ещё", Asr::multi, std::nullopt, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "запись уже идёт");
    EXPECT_EQ(must(store->list()).size(), 1u);

    ASSERT_TRUE(recorder->switch_microphone("usb"));
    const auto failed = recorder->switch_microphone("gone");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "выбранный микрофон не подключён");
    EXPECT_TRUE(devices.running(1));  // still on USB

    // It stops itself at the limit; a new start needs no stop in between.
    speak(devices, 0.1f, 1.5);
    ASSERT_TRUE(announcements.wait<recording::Stopped>());
    EXPECT_EQ(recorder->switch_microphone(std::nullopt).error().message(), "запись уже закончена");
    const auto next = start();
    EXPECT_NE(next, id);
    EXPECT_EQ(recorder->current(), next);
    // A stop of another id leaves the session alone.
    ASSERT_TRUE(recorder->stop_one(id));
    EXPECT_EQ(recorder->current(), next);
    recorder->stop();
    EXPECT_EQ(recorder->current(), std::nullopt);
}

TEST_F(RecorderTest, FailedSetUpLeavesNoRow) {
    make();
    const auto absent = recorder->start("Запись", Asr::v4, "gone", false);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "выбранный микрофон не подключён");
    computer.unplug("");
    const auto no_computer = recorder->start("Запись", Asr::v4, std::nullopt, true);
    ASSERT_FALSE(no_computer);
    EXPECT_EQ(no_computer.error().message(), "выбранный микрофон не подключён");

    fs::remove_all(audio());
    const auto no_file = recorder->start("Запись", Asr::v4, std::nullopt, false);
    ASSERT_FALSE(no_file);
    EXPECT_TRUE(no_file.error().message().starts_with("запись в " + (audio() / "").string())) << no_file.error().message();
    EXPECT_TRUE(must(store->list()).empty());
    EXPECT_EQ(recorder->current(), std::nullopt);
}

// A session held up, here by a microphone switch that hangs as a stalled disk would hold it,
// while the source delivers a minute at once: a few seconds wait for it and the rest is dropped,
// said through the microphone's signal; a stop pressed while it is held ends the recording as
// soon as it can act.
TEST_F(RecorderTest, ASourceFasterThanTheSessionKeepsAFewSecondsAndSaysSo) {
    std::atomic<int> held{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    recorder = std::make_unique<Recorder>(
        store, shared_queue, announcements.sink(),
        recording::Devices{[opener = devices.opener(), &held, &released](std::optional<std::string> id,
                                                                         DataCallback callback) -> Result<Capture> {
                               if (id != "held") return opener(std::move(id), std::move(callback));
                               ++held;
                               released.wait();
                               return fail("выбранный микрофон не подключён");
                           },
                           computer.opener(), recording::frames_per_hour});
    const auto id = start();
    speak(devices, 0.25f, 1.0);
    ASSERT_TRUE(announcements.wait_state([](const recording::State & s) { return s.elapsed_ms == 1000; }));
    const auto flood = [&](int times) {
        std::thread hang([&] { EXPECT_FALSE(recorder->switch_microphone("held")); });
        while (held.load() < times) std::this_thread::sleep_for(1ms);
        speak(devices, 0.25f, 60.0);
        return hang;
    };
    constexpr std::int64_t kept_ms = backlog_limit * 1000 / recording_rate;

    std::thread first = flood(1);
    release.set_value();
    first.join();
    ASSERT_TRUE(announcements.wait_state(
        [](const recording::State & s) { return s.microphone.warning == InputWarning::overrun; }));
    EXPECT_TRUE(announcements.wait_state([](const recording::State & s) { return s.elapsed_ms > 1000; }));

    release = {};
    released = release.get_future().share();
    std::thread second = flood(2);
    std::thread stopping([&] { EXPECT_TRUE(recorder->stop_one(id)); });
    std::this_thread::sleep_for(200ms);
    const auto let_go = std::chrono::steady_clock::now();
    release.set_value();
    stopping.join();
    EXPECT_LT(std::chrono::steady_clock::now() - let_go, 10s);
    second.join();
    EXPECT_EQ(stopped_error(), std::nullopt);
    const auto frames = static_cast<std::int64_t>((file_bytes(item(id, ".wav")).size() - 44) / 2);
    EXPECT_LE(frames * 1000 / recording_rate, 1000 + 2 * kept_ms);
    EXPECT_EQ(summary(id).status, Status::queued);
}

class RecorderLiveTest : public RecorderTest {
protected:
    static std::string line(const worker::LiveEvent & event) { return "printf '%s\\n' '" + worker::serialize(event) + "'"; }
};

TEST_F(RecorderLiveTest, PhrasesOfTheLiveThreadAreStoredAtOnceAndTheLastDraftAtStop) {
    const Segment hello{0, 700, 0, "Привет"}, draft{700, 900, 0, "как"}, last{700, 1200, 0, "как дела"};
    const std::string body = line(worker::Ready{}) + "\n" + line(worker::Heard{{hello}, {draft}}) + "\n" +
                             line(worker::Heard{{}, {last}}) + "\ncat > /dev/null";
    shared_queue = std::make_shared<Queue>(store, folder, Paths{live_worker(body), models(), audio()}, sink);
    make();
    const auto id = start();
    speak(devices, 0.1f, 1.0);
    ASSERT_TRUE(announcements.wait<recording::Text>(2));
    ASSERT_TRUE(announcements.wait_state([](const recording::State & s) { return s.live == recording::Live::ready; }));
    const auto texts = announcements.all<recording::Text>();
    ASSERT_EQ(texts[0].phrases.size(), 1u);
    EXPECT_EQ(texts[0].phrases[0].text, "Привет");
    EXPECT_EQ(texts[0].draft, std::vector<Segment>{draft});
    EXPECT_TRUE(texts[1].phrases.empty());
    EXPECT_EQ(texts[1].draft, std::vector<Segment>{last});
    const auto stored = must(store->phrases(id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, texts[0].phrases[0].id);

    ASSERT_TRUE(recorder->stop_one(id));
    const auto after = must(store->phrases(id));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].text, "как дела");
    const std::string logged = file_bytes(dir / "live.log");
    EXPECT_TRUE(logged.starts_with("--live ")) << logged;
    const auto job = worker::parse_live_job(logged.substr(7));
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->model, Asr::v4);
    EXPECT_EQ(job->models, models());
    EXPECT_FALSE(job->call);
}

TEST_F(RecorderLiveTest, LiveStateWithoutModelAndAfterTheWorkerEnds) {
    const fs::path go = dir / "exit-now";
    const std::string body = line(worker::Ready{}) + "\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.05; done";
    shared_queue = std::make_shared<Queue>(store, folder, Paths{live_worker(body), models(), audio()}, sink);
    make();
    auto id = start();
    // The worker says it is ready, then exits: the recording goes on without it.
    ASSERT_TRUE(announcements.wait_state([](const recording::State & s) { return s.live == recording::Live::ready; }));
    std::ofstream(go).close();
    ASSERT_TRUE(announcements.wait_state([](const recording::State & s) { return s.live == recording::Live::off; }));
    speak(devices, 0.1f, 0.2);
    ASSERT_TRUE(recorder->stop_one(id));
    EXPECT_EQ(stopped_error(), std::nullopt);

    fs::remove(Catalogue::built_in().v4.path(models()));
    announcements.clear();
    id = start();
    ASSERT_TRUE(announcements.wait<recording::State>());
    EXPECT_EQ(announcements.all<recording::State>().front().live, recording::Live::off);
    ASSERT_TRUE(recorder->stop_one(id));
}

// A disk that fills during a recording: the stop names the cause, and the row ends failed
// with it rather than staying "recording", its audio kept for a retry. The first failure spends
// the database's reserve; the second recording of the session has none and ends the same way.
TEST_F(RecorderTest, FullDiskEndsTheRecordingFailedWithItsAudio) {
    SmallDisk disk(dir / "disk", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
    shared_queue.reset();
    store = std::make_shared<Store>(must(Store::open(dir / "disk/murmo.db")));
    audio_on_disk();
    for (const bool reserve : {true, false}) {
        SCOPED_TRACE(reserve ? "with the reserve" : "without the reserve");
        EXPECT_EQ(fs::exists(dir / "disk/murmo.db-reserve"), reserve);
        announcements.clear();
        const auto id = record_until_full();
        const auto wav = disk_wav(id);
        const auto error = stopped_error();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "запись на диск: на диске нет места");
        const Summary row = summary(id);
        EXPECT_EQ(row.status, Status::failed);
        EXPECT_EQ(row.error, error);
        // Without the reserve the room for the row comes from the last moments of the sound.
        EXPECT_GE(fs::file_size(wav), 44u + (reserve ? 96000u : 76800u));
        expect_kept(row, wav);
        EXPECT_TRUE(wav::repair_header(wav));

        // Space again: the retry takes it at once.
        orvel::test::free_disk(dir / "disk");
        const Status retried[] = {Status::failed};
        EXPECT_TRUE(must(store->transition(id, retried, Status::queued, std::nullopt)));
    }
}

// The disk of the audio fills while the library has room: the recording ends queued, with the
// cause, and all it keeps is that of the sound the file holds.
TEST_F(RecorderTest, FullAudioDiskEndsTheRecordingQueuedWithWhatItKept) {
    SmallDisk disk(dir / "disk", 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
    audio_on_disk();
    const auto id = record_until_full();
    EXPECT_EQ(stopped_error(), "запись на диск: на диске нет места");
    const Summary row = summary(id);
    EXPECT_EQ(row.status, Status::queued);
    expect_kept(row, disk_wav(id));
}

// The recording of the crash test below, run as a process of its own that the test kills.
TEST_F(RecorderTest, CrashChild) {
    const char * marker = std::getenv("ORVEL_RECORDING_CHILD");
    if (!marker) GTEST_SKIP() << "runs only inside RecorderTest.KilledRecordingLosesAtMostItsLastSecond";
    // The parent's folder, not this fixture's own.
    const fs::path parent = fs::path(marker).parent_path();
    store = std::make_shared<Store>(must(Store::open(parent / "murmo.db")));
    shared_queue = std::make_shared<Queue>(store, folder, Paths{parent / "live.sh", parent / "models", parent / "audio"}, sink);
    make();
    const auto id = start();
    speak(devices, 0.25f, 3.0);
    // Until a flush has counted the three seconds: then half a second more that no flush sees.
    const fs::path wav_path = parent / "audio" / (std::to_string(id) + ".wav");
    for (;;) {
        const std::string wav = file_bytes(wav_path);
        if (wav.size() >= 44 && le32_at(wav, 40) >= 288000) break;
        std::this_thread::sleep_for(20ms);
    }
    speak(devices, 0.25f, 0.5);
    std::ofstream(marker) << id;
    std::this_thread::sleep_for(10min);
}

TEST_F(RecorderTest, KilledRecordingLosesAtMostItsLastSecond) {
    shared_queue.reset();
    folder.reset();
    store.reset();  // the child writes the database
    const fs::path marker = dir / "child.id";
    std::optional<Child> child = spawn_child("CrashChild", "ORVEL_RECORDING_CHILD", marker);
    for (int i = 0; i < 1200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(marker)) << "the recording child never got going";
    std::this_thread::sleep_for(50ms);
    (void)child->kill();
    (void)child->wait();
    const auto id = std::stoll(file_bytes(marker));

    const std::string wav = file_bytes(item(id, ".wav"));
    ASSERT_GE(wav.size(), 44u);
    const std::size_t data = wav.size() - 44;
    const std::uint32_t declared = le32_at(wav, 40);
    EXPECT_GE(declared, 288000u);
    EXPECT_LE(declared, data);
    EXPECT_LE(data, 336000u);

    // The next start finds the row recording, queues it, and repairs the header before the job.
    store = std::make_shared<Store>(open());
    EXPECT_EQ(summary(id).status, Status::queued);
    QueueTest::start(R"(echo '{"failed":"stand-in"}')");
    sink->wait_changes(id, 2);
    queue.reset();
    const std::string repaired = file_bytes(item(id, ".wav"));
    EXPECT_EQ(le32_at(repaired, 40), data);
    EXPECT_EQ(le32_at(repaired, 4), data + 36);
    const auto logged = jobs();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].source, item(id, ".wav"));
}

// The recording of the test below: a disk that fills mid-recording, then a stop, in a
// process that the test kills at a random moment.
TEST_F(RecorderTest, FullDiskChild) {
    const char * marker = std::getenv("ORVEL_FULL_DISK_CHILD");
    if (!marker) GTEST_SKIP() << "runs only inside RecorderTest.KilledNearAFullDiskLeavesTheLibraryWhole";
    const fs::path disk = fs::path(marker).parent_path();
    shared_queue.reset();
    store = std::make_shared<Store>(must(Store::open(disk / "murmo.db")));
    shared_queue = std::make_shared<Queue>(store, folder, Paths{disk / "live.sh", disk / "models", disk / "audio"}, sink);
    make();
    const auto id = start();
    speak(devices, 0.25f, 1.0);
    const auto wav = disk / "audio" / (std::to_string(id) + ".wav");
    while (fs::file_size(wav) < 44 + 96000) std::this_thread::sleep_for(5ms);
    std::ofstream(marker) << "ready";
    orvel::test::fill_disk(disk);
    speak(devices, 0.25f, 1.0);
    (void)recorder->stop_one(id);
    std::ofstream(disk / "child.stopped") << "stopped";
    std::this_thread::sleep_for(10min);
}

TEST_F(RecorderTest, KilledNearAFullDiskLeavesTheLibraryWhole) {
    SmallDisk disk(dir / "disk", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs without root";
    shared_queue.reset();
    folder.reset();
    store.reset();
    fs::create_directories(dir / "disk/audio");
    fs::copy_file(live_worker(quiet_worker), dir / "disk/live.sh");
    const fs::path marker = dir / "disk/child.state";
    const char * set = std::getenv("ORVEL_KILL_RUNS");
    const int runs = set ? std::max(1, std::atoi(set)) : 6;
    std::mt19937 random(std::random_device{}());
    int cut = 0;  // kills that came before the stop was through
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(marker);
        fs::remove(dir / "disk/child.stopped");
        std::optional<Child> child = spawn_child("FullDiskChild", "ORVEL_FULL_DISK_CHILD", marker);
        for (int i = 0; i < 60'000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(200us);
        ASSERT_TRUE(fs::exists(marker)) << "the recording child never got going";
        // From the moment the disk fills to a little after the stop (a few milliseconds).
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8'000)(random)));
        (void)child->kill();
        (void)child->wait();
        if (!fs::exists(dir / "disk/child.stopped")) ++cut;
        orvel::test::free_disk(dir / "disk");

        // The next start: no row stays recording, each keeps its audio, the database is whole.
        Store opened = must(Store::open(dir / "disk/murmo.db"));
        auto db = must(orvel::db::Connection::open(dir / "disk/murmo.db"));
        auto check = must(db.prepare("PRAGMA integrity_check"));
        ASSERT_TRUE(must(check.step()));
        EXPECT_EQ(must(check.text(0)), "ok");
        for (const Summary & row : must(opened.list())) {
            EXPECT_TRUE(row.status == Status::queued || row.status == Status::failed) << row.status.name();
            if (row.status == Status::failed) {
                EXPECT_TRUE(row.error && !row.error->empty());
            }
            const auto wav = dir / "disk/audio" / (std::to_string(row.id) + ".wav");
            ASSERT_TRUE(fs::exists(wav));
            EXPECT_TRUE(orvel::wav::repair_header(wav)) << wav;
            // Room for the next run.
            must(opened.remove(row.id));
            fs::remove(wav);
        }
    }
    std::cout << cut << " of " << runs << " kills came before the stop was through\n";
}

}  // namespace
