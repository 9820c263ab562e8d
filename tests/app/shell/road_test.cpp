// The whole road a user walks, in a separately started `orvel`: its own data directory with
// synthetic models under the catalogue's names and sizes, a private sound server whose line
// source speaks, and the page in the real window driven through WebKit's WebDriver with real
// clicks and keys (the desktop's own dialogs answered by keys on the X server). Recording,
// import, editing, naming a speaker, search, export, playback, and a new start that finds it all.
#include "app/host/data_lock.h"
#include "core/models.h"
#include "desktop_kit.h"
#include "support/gigaam_model.h"
#include "support/nemotron_model.h"
#include "support/scoped_env.h"
#include "support/speak.h"
#include "support/temp_dir.h"
#include "webdriver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::test::ScopedEnv;
using orvel::test::WebDriver;

// Every word the recogniser knows: whatever it hears is made of these.
const std::vector<std::string> words = {"раз", "два", "три", "четыре", "пять", "шесть", "семь", "восемь"};

// A model file the application takes as installed: the catalogue's name, and its size reached
// with a hole of zeros after the tensors.
void install(const orvel::ModelFile & file, const fs::path & models, const std::function<void(const fs::path &)> & write) {
    const fs::path path = file.path(models);
    fs::create_directories(models);
    write(path);
    ASSERT_LT(fs::file_size(path), file.size);
    fs::resize_file(path, file.size);
}

void install_models(const fs::path & models) {
    const orvel::Catalogue & catalogue = orvel::Catalogue::built_in();
    install(catalogue.v4, models, [](const fs::path & path) {
        // Word times count 10 ms mel frames, so the recogniser keeps the real hop.
        orvel::test::gigaam::Spec spec = orvel::test::gigaam::tiny_zapformer();
        spec.n_fft = 512;
        spec.win_length = 400;
        spec.hop_length = 160;
        orvel::test::GgufWriter w(7);
        w.keep_values(false);
        orvel::test::gigaam::add_metadata(w, spec);
        std::vector<std::string> pieces;
        for (int32_t i = 0; i + 1 < spec.classes; ++i) pieces.push_back("\u2581" + words[static_cast<std::size_t>(i) % words.size()]);
        pieces.push_back("<blk>");
        w.strs("tokenizer.ggml.tokens", pieces);
        orvel::test::gigaam::add_tensors(w, spec);
        w.write(path);
    });
    // One voice all through: the first speaker's head is always on, the others never.
    install(catalogue.diariser, models, [](const fs::path & path) {
        orvel::test::write_nemotron({.head_bias = {8.0f, -8.0f, -8.0f, -8.0f}}, path);
    });
}

// A private sound server whose line source (the default input) hears speech in a loop, at the
// pace of real time, while the test asks for it, and silence otherwise.
class SoundServer {
public:
    explicit SoundServer(const fs::path & dir) : dir_(dir) {
        std::string command = std::string(ORVEL_SOURCE_DIR) + "/scripts/test-sound-server start '" + dir.string() + "' 2>&1";
        std::FILE * pipe = popen(command.c_str(), "r");
        char line[512] = {};
        const bool read = pipe && std::fgets(line, sizeof line, pipe);
        const int status = pipe ? pclose(pipe) : -1;
        if (!read || status != 0) {
            error_ = line;
            return;
        }
        address_ = line;
        while (!address_.empty() && address_.back() == '\n') address_.pop_back();
        const std::vector<float> spoken = orvel::test::speak("Добрый день. Это проверка записи с линии.", 48000);
        for (const float s : spoken) speech_.push_back(static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32000)));
        speech_.resize(speech_.size() + 48000 / 2, 0);
        feeder_ = std::thread([this] { feed(); });
    }
    ~SoundServer() {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        std::system((std::string(ORVEL_SOURCE_DIR) + "/scripts/test-sound-server stop '" + dir_.string() + "'").c_str());
    }

    // The value for PULSE_SERVER; empty when the server did not start, `error` says why.
    const std::string & address() const { return address_; }
    const std::string & error() const { return error_; }
    void speak(bool on) { speaking_ = on; }

private:
    void feed() {
        const int fd = open((dir_ / "run" / "line.fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        constexpr std::size_t block = 4800;  // 100 ms
        std::vector<int16_t> out(block);
        std::size_t at = 0;
        auto due = std::chrono::steady_clock::now();
        while (!stop_) {
            for (int16_t & s : out) {
                s = speaking_ ? speech_[at] : 0;
                at = (at + 1) % speech_.size();
            }
            // A full pipe (nobody records) drops the block, as a live line does.
            [[maybe_unused]] const auto written = write(fd, out.data(), out.size() * sizeof(int16_t));
            due += 100ms;
            std::this_thread::sleep_until(due);
        }
        close(fd);
    }

    fs::path dir_;
    std::string address_, error_;
    std::vector<int16_t> speech_;
    std::atomic<bool> speaking_{false}, stop_{false};
    std::thread feeder_;
};

std::string read_file(const fs::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string output(const std::string & command) {
    std::string out;
    if (std::FILE * pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// A script's text as a JavaScript string literal.
std::string quoted(const std::string & text) { return nlohmann::json(text).dump(); }

class Road : public testing::Test {
protected:
    void SetUp() override {
        sound.emplace(tmp / "sound");
        if (sound->address().empty()) GTEST_SKIP() << "no sound server could be started: " << sound->error();
        env.emplace_back("PULSE_SERVER", sound->address());
        env.emplace_back("MURMO_DATA_DIR", (tmp / "data").string());
        // The page's storage and the desktop's folders stay inside the test's directory.
        env.emplace_back("HOME", (tmp / "home").string());
        env.emplace_back("XDG_DATA_HOME", (tmp / "home" / "data").string());
        env.emplace_back("XDG_CACHE_HOME", (tmp / "home" / "cache").string());
        env.emplace_back("XDG_CONFIG_HOME", (tmp / "home" / "config").string());
        fs::create_directories(tmp / "home" / "cache");
        // Under UndefinedBehaviorSanitizer the executable meets what the window tests meet.
        const char * ubsan = std::getenv("UBSAN_OPTIONS");
        env.emplace_back("UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + ":suppressions=" ORVEL_UBSAN_SUPPRESSIONS);
        install_models(tmp / "data" / "models");
        driver = WebDriver::start();
        if (!driver) GTEST_SKIP() << "WebKitWebDriver (Debian's webkit2gtk-driver) could not be started";
    }

    void TearDown() override {
        if (driver) driver->close();
    }

    // Starts the executable and waits for its page.
    void start() {
        driver->open(ORVEL_EXECUTABLE, {"--automation"});
        ASSERT_TRUE(driver->wait("!!document.querySelector('.root nav')", 30));
    }

    // How many streams play on the sound server now (not corked).
    static std::size_t playing_streams() {
        const std::string listed = output("pactl list sink-inputs");
        std::size_t count = 0;
        for (std::size_t at = 0; (at = listed.find("Corked: no", at)) != std::string::npos; ++at) ++count;
        return count;
    }

    // The page as the user sees it now, once its animations are over.
    void shot(const std::string & name) {
        driver->wait("document.getAnimations().every((a) => a.playState !== 'running')", 3);
        driver->run("await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
        driver->snapshot("road-" + name);
    }

    // The first element of the selector whose text (or label) is `text`, or starts with it.
    std::string find(const std::string & selector, const std::string & text, bool prefix = false) {
        const std::string test = prefix ? ".startsWith(" + quoted(text) + ")" : " === " + quoted(text);
        const std::string found = "[...document.querySelectorAll(" + quoted(selector) +
                                  ")].find((e) => (e.getAttribute('aria-label') ?? '')" + test +
                                  " || e.textContent.trim()" + test + ")";
        EXPECT_TRUE(driver->wait(found, 20)) << selector << " " << text;
        return driver->element("return " + found);
    }

    void click(const std::string & selector, const std::string & text, bool prefix = false) {
        driver->click(find(selector, text, prefix));
    }

    // The desktop's file dialog, answered with `typed` (by default the path) once it shows.
    // Keys typed into a dialog that is still settling can be lost on a busy machine: while the
    // dialog stays open, the whole path is typed again over all its field holds (a mangled path
    // first raises the chooser's own error box, which the next attempt's Return dismisses).
    void answer_dialog(const fs::path & path, const std::string & typed = {}) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::string text = attempt == 0 && !typed.empty() ? typed : path.string();
            ASSERT_TRUE(orvel::test::run_until([&] { return orvel::test::type_into_dialog(text, attempt > 0); }, 20s))
                << "no file dialog showed";
            if (orvel::test::run_until([] { return !orvel::test::dialog_shown(); }, 10s)) return;
            orvel::test::screenshot("road-dialog-left-open-" + std::to_string(attempt + 1));
        }
        FAIL() << "the file dialog did not take " << path;
    }

    // The phrases of the open transcript.
    std::vector<std::string> phrases() {
        return driver->run("return [...document.querySelectorAll('main [data-phrase]')].map((p) => p.textContent.trim())");
    }

    // Whether every word of the open transcript is one the recogniser knows.
    bool known_words() {
        for (const std::string & phrase : phrases()) {
            std::istringstream in(phrase);
            for (std::string word; in >> word;) {
                if (std::ranges::find(words, word) == words.end()) {
                    ADD_FAILURE() << "unknown word «" << word << "» in «" << phrase << "»";
                    return false;
                }
            }
        }
        return true;
    }

    orvel::test::TempDir tmp;
    std::optional<SoundServer> sound;
    std::deque<ScopedEnv> env;
    std::optional<WebDriver> driver;
};

TEST_F(Road, RecordImportEditNameSearchExportPlayAndFindItAllAfterANewStart) {
    start();
    ASSERT_TRUE(driver->wait("document.querySelector('h1')?.textContent.startsWith('Запишите голос')"))
        << driver->run("return document.querySelector('h1')?.textContent").dump();
    shot("1-start");

    // Recording from the line: stop, the queue, then the whole transcript with its speaker.
    sound->speak(true);
    click("main button", "Записать");
    ASSERT_TRUE(driver->wait("document.querySelector('main')?.textContent.includes('Идёт запись')"));
    std::this_thread::sleep_for(6s);
    shot("2-recording");
    click("main button", "Остановить", true);
    sound->speak(false);
    ASSERT_TRUE(driver->wait("['Ждёт своей очереди', 'Распознаётся'].includes(document.querySelector('main h1')?.textContent)"
                             " || !!document.querySelector('main [data-phrase]')"));
    shot("3-stopped");
    ASSERT_TRUE(driver->wait("!!document.querySelector('main [data-phrase]')", 60))
        << driver->run("return document.querySelector('main')?.textContent").dump();
    EXPECT_TRUE(driver->wait("[...document.querySelectorAll('main h2')].some((h) => h.textContent === 'Спикеры · 1')"));
    EXPECT_FALSE(phrases().empty());
    EXPECT_TRUE(known_words());
    shot("4-recorded");

    // A speech file added through the desktop's dialog.
    // Alone in its folder, so that the dialog's completion of the typed path has one answer.
    const fs::path file = tmp / "import" / "speech.wav";
    fs::create_directories(file.parent_path());
    orvel::test::write_raw(tmp / "speech.raw", orvel::test::speak("Здравствуйте. Это файл для распознавания."));
    orvel::test::run("sox -t raw -e floating-point -b 32 -c 1 -r 16000 '" + (tmp / "speech.raw").string() + "' -b 16 '" +
                     file.string() + "'");
    click("button", "Добавить файл", true);
    answer_dialog(file);
    ASSERT_TRUE(driver->wait("document.querySelectorAll('nav .row').length === 2 && "
                             "document.querySelector('nav .row.current')?.title === 'speech' && "
                             "!!document.querySelector('main [data-phrase]')", 60))
        << driver->run("return document.querySelector('nav')?.textContent").dump();
    EXPECT_TRUE(known_words());
    shot("5-imported");

    // Back to the recording: one phrase edited by hand, its speaker named.
    driver->click(driver->element("return [...document.querySelectorAll('nav .row')].find((r) => r.title !== 'speech')"));
    ASSERT_TRUE(driver->wait("document.querySelector('nav .row.current')?.title.startsWith('Запись') && "
                             "document.querySelector('[aria-label=\"Название записи\"]')?.value.startsWith('Запись') && "
                             "!!document.querySelector('main [data-phrase]')"));
    driver->double_click(driver->element("return document.querySelector('main [data-phrase]')"));
    const std::string field = find("form.editor textarea", "Текст фразы");
    driver->clear(field);
    driver->type(field, "Свежий огурец\ue007");
    ASSERT_TRUE(driver->wait("!document.querySelector('form.editor') && "
                             "document.querySelector('main [data-phrase]')?.textContent.trim() === 'Свежий огурец'"));
    shot("6-edited");
    click("main button", "Имена и объединение");
    driver->type(find("[role=dialog] input", "Имя: Спикер 1"), "Анна");
    click("[role=dialog] button", "Сохранить");
    ASSERT_TRUE(driver->wait("!document.querySelector('[role=dialog]') && "
                             "document.querySelector('main .turn')?.textContent.includes('Анна')"));
    shot("7-named");

    // The library's search finds the edited word.
    driver->type(find("input", "Искать в записях"), "огурец");
    ASSERT_TRUE(driver->wait("[...document.querySelectorAll('nav .hit')].some((h) => h.textContent.includes('огурец'))"));
    shot("8-found");
    click("button", "Очистить поиск");

    // Export through the desktop's save dialog: the text, then the sound.
    fs::create_directories(tmp / "export");
    // The dialog offers the item's name with the format's extension and selects the name: the
    // path typed over it keeps the extension.
    const auto save_as = [&](const std::string & item, const fs::path & path) {
        click("button", "Сохранить в файл");
        click("[role=menuitem]", item, true);
        answer_dialog(path, fs::path(path).replace_extension().string());
        EXPECT_TRUE(orvel::test::run_until([&] { return fs::exists(path) && fs::file_size(path) > 0; }, 30s)) << path;
    };
    save_as("Текст", tmp / "export" / "road.txt");
    const std::string text = read_file(tmp / "export" / "road.txt");
    EXPECT_NE(text.find("Свежий огурец"), std::string::npos) << text;
    EXPECT_NE(text.find("Анна"), std::string::npos) << text;
    save_as("Звук", tmp / "export" / "road.m4a");
    ASSERT_TRUE(driver->wait("!!document.querySelector('[role=status]')?.textContent.includes('Сохранено')"));
    const std::string probe = output("ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 '" +
                                     (tmp / "export" / "road.m4a").string() + "'");
    EXPECT_EQ(probe.substr(0, probe.find('\n')), "aac") << probe;
    EXPECT_GT(std::stod(probe.substr(probe.find('\n') + 1)), 5.0) << probe;

    // A few seconds of playback: the player's time moves on, and the sound server plays it.
    // The page's own click sounds have a stream of their own already.
    const std::size_t streams = playing_streams();
    click("main .player button", "Слушать");
    EXPECT_TRUE(driver->wait("Number(document.querySelector('main [role=slider]')?.getAttribute('aria-valuenow')) >= 2", 20))
        << driver->run("return document.querySelector('[role=status]')?.textContent ?? ''").dump();
    EXPECT_GT(playing_streams(), streams) << "nothing new plays on the sound server";
    shot("9-playing");
    driver->chord({}, " ");
    EXPECT_TRUE(driver->wait("!!document.querySelector('main .player button[aria-label=\"Слушать\"]')"));

    // The window closed as a user closes it, still playing, ends the program; a new start finds
    // everything.
    ASSERT_EQ(orvel::test::close_windows_named("Orvel"), 1);
    ASSERT_TRUE(orvel::test::run_until([&] { return orvel::test::windows_named("Orvel").count == 0; }, 30s));
    // The data directory's lock goes with the process (and is let go of here at once).
    ASSERT_TRUE(orvel::test::run_until(
        [&] {
            const auto free = orvel::DataLock::take(tmp / "data");
            return free && *free;
        },
        30s))
        << "the program still runs after its window closed";
    driver->close();
    start();
    ASSERT_TRUE(driver->wait("document.querySelectorAll('nav .row').length === 2"));
    driver->click(driver->element("return [...document.querySelectorAll('nav .row')].find((r) => r.title !== 'speech')"));
    EXPECT_TRUE(driver->wait("document.querySelector('main [data-phrase]')?.textContent.trim() === 'Свежий огурец' && "
                             "document.querySelector('main .turn')?.textContent.includes('Анна')"));
    shot("10-again");
}

}  // namespace
