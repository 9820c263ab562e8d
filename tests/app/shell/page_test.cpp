// The real front end in the real window: the embedded page, the shell's bridge, the dispatcher
// with every command this build wires, and the application set up on a temporary data
// directory. The page is driven as a user drives it: keys through GTK, clicks on what shows.
#include "app/ipc/commands.h"
#include "app/config.h"
#include "app/host/app.h"
#include "app/shell/assets.h"
#include "app/shell/bridge.h"
#include "app/shell/gtk_shell.h"
#include "app/shell/schemes.h"
#include "app/shell/window.h"
#include "app/pulse_kit.h"
#include "app/library/store.h"
#include "core/json.h"
#include "core/models.h"
#include "desktop_kit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wav_bytes.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::test::page_call;
using orvel::test::run_until;
using orvel::test::ScopedEnv;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// What the page shows, rendered by the web view itself: the screen's copy may lag behind it.
// Empty when the view gave nothing.
Surface render(WebKitWebView * view) {
    std::optional<cairo_surface_t *> surface;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject * source, GAsyncResult * done, gpointer data) {
            *static_cast<std::optional<cairo_surface_t *> *>(data) =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), done, nullptr);
        },
        &surface);
    EXPECT_TRUE(run_until([&] { return surface.has_value(); }));
    return Surface(surface.value_or(nullptr), cairo_surface_destroy);
}

void snapshot(WebKitWebView * view, const std::string & name) {
    const fs::path dir = fs::path(ORVEL_BINARY_DIR) / "tests" / "screenshots";
    fs::create_directories(dir);
    const Surface surface = render(view);
    ASSERT_TRUE(surface);
    EXPECT_EQ(cairo_surface_write_to_png(surface.get(), (dir / (name + ".png")).c_str()), CAIRO_STATUS_SUCCESS);
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The colour drawn at a point of the page (CSS pixels).
Rgb pixel(cairo_surface_t * surface, int x, int y) {
    cairo_surface_flush(surface);
    double scale_x = 1, scale_y = 1;
    cairo_surface_get_device_scale(surface, &scale_x, &scale_y);
    const unsigned char * row = cairo_image_surface_get_data(surface) +
                                static_cast<std::ptrdiff_t>(y * scale_y) * cairo_image_surface_get_stride(surface);
    std::uint32_t argb = 0;
    std::memcpy(&argb, row + 4 * static_cast<std::ptrdiff_t>(x * scale_x), sizeof argb);
    return {static_cast<int>(argb >> 16 & 255), static_cast<int>(argb >> 8 & 255), static_cast<int>(argb & 255)};
}

// Close enough to `want` for antialiasing and colour blending to be left out.
testing::AssertionResult looks(Rgb got, Rgb want) {
    const bool near = std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 && std::abs(got.b - want.b) <= 24;
    auto result = near ? testing::AssertionSuccess() : testing::AssertionFailure();
    return result << "drawn " << got.r << "," << got.g << "," << got.b << ", wanted " << want.r << "," << want.g << ","
                  << want.b;
}

bool wired(std::string_view name) {
    return std::ranges::any_of(orvel::commands::table(), [&](const auto & c) { return c.name == name; });
}

class RealPage : public testing::Test {
protected:
    void SetUp() override {
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &desktop_dark, nullptr);
        env.emplace_back("MURMO_DATA_DIR", (tmp / "data").string());
        env.emplace_back("HOME", (tmp / "home").string());
        env.emplace_back("XDG_DATA_HOME", (tmp / "home" / "data").string());
        env.emplace_back("XDG_CONFIG_HOME", (tmp / "home" / "config").string());
        fs::create_directories(tmp / "home");
        context = webkit_web_context_new_ephemeral();
        orvel::shell::register_schemes(context, orvel::shell::embedded_ui(), scope,
                                       [this](std::string body, orvel::shell::Respond respond) {
                                           bridge->handle(std::move(body), std::move(respond));
                                       });
        window = std::make_shared<orvel::shell::Window>(context, [] {});
        bridge = std::make_unique<orvel::shell::Bridge>(*window);
        shell = std::make_shared<orvel::shell::GtkShell>(scope);
        shell->attach(window);
        auto set_up = orvel::setup(shell);
        ASSERT_TRUE(set_up) << set_up.error().message();
        app = *set_up;
        bridge->serve(std::make_unique<orvel::commands::Dispatcher>(orvel::commands::table(),
                                                                    orvel::commands::Context{app, shell}, executor));
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view()); }));
        ASSERT_TRUE(wait_for("!!document.querySelector('.root')")) << "the page's root mounted";
    }

    void TearDown() override {
        window.reset();
        g_object_unref(context);
        // The page's theme is the process's GTK preference, which the next window takes for the desktop's.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", desktop_dark, nullptr);
        run_until([] { return false; }, 50ms);
    }

    WebKitWebView * view() const { return window->view(); }
    std::string call(const std::string & body) { return page_call(view(), body); }

    // Whether a script expression of the page becomes true within the limit.
    bool wait_for(const std::string & expression, std::chrono::milliseconds limit = 10s) {
        return run_until([&] { return call("return !!(" + expression + ")") == "true"; }, limit);
    }

    // A key pressed on the window, as the desktop delivers it.
    void press(guint key, GdkModifierType modifiers) {
        gtk_widget_grab_focus(GTK_WIDGET(view()));
        GdkWindow * gdk = gtk_widget_get_window(GTK_WIDGET(view()));
        GdkDisplay * display = gdk_window_get_display(gdk);
        GdkDevice * keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent * event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(gdk));
            event->key.send_event = TRUE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.state = modifiers;
            event->key.keyval = key;
            GdkKeymapKey * keys = nullptr;
            gint count = 0;
            if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &count) && count > 0) {
                event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
                event->key.group = static_cast<guint8>(keys[0].group);
            }
            g_free(keys);
            gdk_event_set_device(event, keyboard);
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }

    // Loads the page afresh, as a new start of the application does.
    void reload() {
        webkit_web_view_reload(view());
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view()); }));
        ASSERT_TRUE(wait_for("!!document.querySelector('.root')"));
    }

    // A model file in place as far as the back end can tell: the catalogue's name and size.
    void install(const orvel::ModelFile & file) {
        const fs::path path = file.path(tmp / "data" / "models");
        fs::create_directories(path.parent_path());
        std::ofstream{path};
        fs::resize_file(path, file.size);
    }

    std::string picker_buttons() {
        return call("return [...document.querySelectorAll('fieldset[aria-label=\"Модель распознавания\"] button')]"
                    ".map((b) => b.textContent.trim())");
    }

    // Clicks the first element of the selector whose text is exactly `text`; whether there was one.
    bool click(const std::string & selector, const std::string & text) {
        return call("const el = [...document.querySelectorAll('" + selector +
                    "')].find((e) => e.textContent.trim() === '" + text + "'); el?.click(); return !!el") == "true";
    }

    gboolean desktop_dark = FALSE;
    orvel::test::TempDir tmp;
    std::deque<ScopedEnv> env;
    orvel::shell::AssetScope scope;
    WebKitWebContext * context = nullptr;
    std::shared_ptr<orvel::shell::Window> window;
    std::unique_ptr<orvel::shell::Bridge> bridge;
    std::shared_ptr<orvel::shell::GtkShell> shell;
    std::shared_ptr<orvel::App> app;
    orvel::Executor executor{4};
};

TEST_F(RealPage, SettingsOpenWithTheirKeyShowTheVersionAndSetTheWindowsTheme) {
    press(GDK_KEY_comma, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_for("document.querySelector('[role=dialog] h2')?.textContent === 'Настройки'"));
    EXPECT_EQ(call("return [...document.querySelectorAll('[role=dialog] h2.label')].map((h) => h.textContent)"),
              R"(["Оформление","Щелчки кнопок","Микрофон","Папка для записей","Модель для новых записей","Обновления"])");
    EXPECT_TRUE(wait_for("document.querySelector('section.about .label')?.textContent === 'Версия " +
                         std::string(orvel::config::version) + "'"));

    ASSERT_TRUE(click("[role=dialog] .segment", "Тёмное"));
    EXPECT_TRUE(wait_for("matchMedia('(prefers-color-scheme: dark)').matches"));
    EXPECT_EQ(call("return localStorage.getItem('theme')"), R"("dark")");
    ASSERT_TRUE(wait_for("document.getAnimations().every((a) => a.playState !== 'running')"));
    snapshot(view(), "page-settings-dark");

    ASSERT_TRUE(click("[role=dialog] .segment", "Светлое"));
    EXPECT_TRUE(wait_for("!matchMedia('(prefers-color-scheme: dark)').matches"));
    press(GDK_KEY_Escape, GdkModifierType(0));
    EXPECT_TRUE(wait_for("!document.querySelector('[role=dialog]')"));
}

TEST_F(RealPage, ModelPickerOffersBothDownloadsOnAFirstStart) {
    if (!wired("models")) GTEST_SKIP() << "the command models is not in the dispatcher's table yet";
    ASSERT_TRUE(wait_for("document.querySelector('h1')?.textContent === 'Скачайте модель распознавания'"));
    EXPECT_EQ(picker_buttons(), R"(["Скачать 936 МБ"])");
    ASSERT_TRUE(click("fieldset b", "Быстрая"));
    EXPECT_TRUE(wait_for("document.querySelector('fieldset button')?.textContent.trim() === 'Скачать 364 МБ'"));
    ASSERT_TRUE(wait_for("document.getAnimations().every((a) => a.playState !== 'running')"));
    snapshot(view(), "page-start-no-model");
}

// The words of the toast's text (runs between blanks and hyphens, where a line may end) that
// run over two lines.
const std::string broken_toast_words =
    "const node = document.querySelector('[role=status] .text').firstChild; "
    "return [...node.textContent.matchAll(/[^\\s-]+/g)].filter((w) => { const r = document.createRange(); "
    "r.setStart(node, w.index); r.setEnd(node, w.index + w[0].length); "
    "return new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size > 1; "
    "}).map((w) => w[0])";

// This build has no digests, so "Скачать" is refused at once with a long cause, which shows
// whole with its lines ending between words; above the picker, the text keeps its distance.
TEST_F(RealPage, AFirstStartInBothThemesSpacesThePickerAndBreaksARefusedDownloadBetweenWords) {
    if (!wired("download_model")) GTEST_SKIP() << "the command download_model is not in the dispatcher's table yet";
    if (orvel::Catalogue::built_in().diariser.pinned()) GTEST_SKIP() << "this build would download the diariser";
    for (const char * theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        call(std::string("localStorage.setItem('theme', '") + theme + "'); return true");
        reload();
        ASSERT_TRUE(wait_for("document.querySelector('h1')?.textContent === 'Скачайте модель распознавания'"));
        EXPECT_EQ(call("return Math.round(document.querySelector('.poster fieldset').getBoundingClientRect().top - "
                       "document.querySelector('.poster .text').getBoundingClientRect().bottom)"),
                  "24");
        ASSERT_TRUE(wait_for("document.getAnimations().every((a) => a.playState !== 'running')"));
        snapshot(view(), std::string("page-start-no-model-") + theme);

        ASSERT_TRUE(click("fieldset button", "Скачать 936 МБ"));
        ASSERT_TRUE(wait_for("document.querySelector('[role=status] .text')?.textContent.includes('контрольной суммы')"));
        // Shown in full: its fade-in has run.
        ASSERT_TRUE(wait_for("getComputedStyle(document.querySelector('.toast')).opacity === '1' && "
                             "document.getAnimations().every((a) => a.playState !== 'running')"));
        EXPECT_EQ(call("return document.querySelector('[role=status] .text').getBoundingClientRect().height > 30"), "true")
            << "the cause takes more than one line";
        EXPECT_EQ(call(broken_toast_words), "[]") << call("return document.querySelector('[role=status]').textContent");
        snapshot(view(), std::string("page-toast-download-") + theme);
    }
}

TEST_F(RealPage, AStoredChoiceWhoseModelIsMissingMovesToTheInstalledOne) {
    if (!wired("models")) GTEST_SKIP() << "the command models is not in the dispatcher's table yet";
    const auto & catalogue = orvel::Catalogue::built_in();
    install(catalogue.multi);
    install(catalogue.diariser);
    call("localStorage.setItem('model', 'v4'); return true");
    reload();
    ASSERT_TRUE(wait_for("document.querySelector('h1')?.textContent.startsWith('Запишите голос')"));
    EXPECT_EQ(call("return localStorage.getItem('model')"), R"("multi")");

    // The other model now needs only its own file.
    press(GDK_KEY_comma, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_for("!!document.querySelector('[role=dialog] fieldset[aria-label=\"Модель распознавания\"]')"));
    EXPECT_EQ(picker_buttons(), "[]");
    ASSERT_TRUE(click("[role=dialog] fieldset b", "Быстрая"));
    EXPECT_TRUE(wait_for("document.querySelector('[role=dialog] fieldset button')?.textContent.trim() === 'Скачать 255 МБ'"));
}

TEST_F(RealPage, BothPickersShowTheChoiceMadeInEither) {
    if (!wired("models")) GTEST_SKIP() << "the command models is not in the dispatcher's table yet";
    const std::string checked = "[...document.querySelectorAll('main fieldset input')].map((r) => r.checked).join()";
    ASSERT_TRUE(wait_for(checked + " === 'true,false'"));
    press(GDK_KEY_comma, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_for("!!document.querySelector('[role=dialog] fieldset[aria-label=\"Модель распознавания\"]')"));
    ASSERT_TRUE(click("[role=dialog] fieldset b", "Быстрая"));
    ASSERT_TRUE(wait_for("document.querySelector('[role=dialog] fieldset button')?.textContent.trim() === 'Скачать 364 МБ'"));
    press(GDK_KEY_Escape, GdkModifierType(0));
    ASSERT_TRUE(wait_for("!document.querySelector('[role=dialog]')"));
    EXPECT_EQ(call("return " + checked), R"("false,true")");
}

// WebKitGTK's own dark radio is a white disc that reads as chosen; the picker's chosen radio is
// a signal ring round a light dot and a free one a thin ring round the control ground.
TEST_F(RealPage, AChosenAndAFreeModelRadioLookPlainlyDifferentInBothThemes) {
    if (!wired("models")) GTEST_SKIP() << "the command models is not in the dispatcher's table yet";
    const Rgb signal{255, 77, 18}, dot{255, 255, 255};
    for (const auto & [theme, raised] : {std::pair{"light", Rgb{244, 244, 241}}, std::pair{"dark", Rgb{43, 43, 41}}}) {
        SCOPED_TRACE(theme);
        call(std::string("localStorage.setItem('theme', '") + theme + "'); return true");
        reload();
        ASSERT_TRUE(wait_for("document.querySelectorAll('main fieldset input').length === 2"));
        ASSERT_TRUE(wait_for("document.getAnimations().every((a) => a.playState !== 'running')"));
        // Per radio, its centre and a point 3 px inside its left edge, past a free one's ring.
        auto points = orvel::json::parse(
            call("return [...document.querySelectorAll('main fieldset input')].flatMap((r) => { const b = "
                 "r.getBoundingClientRect(); const y = Math.floor(b.y + b.height / 2); return [Math.floor(b.x + "
                 "b.width / 2), y, Math.floor(b.x) + 3, y]; })"));
        ASSERT_TRUE(points);
        ASSERT_EQ(points->items.size(), 8U);
        const auto at = [&](const Surface & s, std::size_t i) {
            return pixel(s.get(), std::stoi(points->items[i].text), std::stoi(points->items[i + 1].text));
        };
        const Surface drawn = render(view());
        ASSERT_TRUE(drawn);
        EXPECT_TRUE(looks(at(drawn, 0), dot)) << "centre of the chosen radio";
        EXPECT_TRUE(looks(at(drawn, 2), signal)) << "ring of the chosen radio";
        EXPECT_TRUE(looks(at(drawn, 4), raised)) << "centre of the free radio";
        EXPECT_TRUE(looks(at(drawn, 6), raised)) << "inside the free radio's ring";
        snapshot(view(), std::string("page-model-radios-") + theme);
    }
}

TEST_F(RealPage, RecordsFolderShowsItsPathAndKeepsTheChosenFormat) {
    if (!wired("folder")) GTEST_SKIP() << "the command folder is not in the dispatcher's table yet";
    press(GDK_KEY_comma, GDK_CONTROL_MASK);
    const std::string folder = (tmp / "data" / "Orvel").string();
    ASSERT_TRUE(wait_for("document.querySelector('.path')?.title === '" + folder + "'"));
    EXPECT_EQ(call("return document.querySelector('.path').textContent"), "\"" + folder + "\"");
    ASSERT_EQ(call("const s = document.querySelector('select.format'); s.value = 'srt'; "
                   "s.dispatchEvent(new Event('change')); return s.value"),
              R"("srt")");
    press(GDK_KEY_Escape, GdkModifierType(0));
    ASSERT_TRUE(wait_for("!document.querySelector('[role=dialog]')"));
    press(GDK_KEY_comma, GDK_CONTROL_MASK);
    // Asked afresh from the back end at every opening.
    EXPECT_TRUE(wait_for("document.querySelector('select.format')?.value === 'srt'"));
}

// The queue runs each job in a worker started from the running program, here this test program:
// the job must reach a worker, which decodes the file and then fails on the stand-in model
// files, instead of a second run of the tests that reports nothing.
TEST_F(RealPage, AnAddedFileRunsAsAJobInAWorkerOfThisProgram) {
    if (!wired("add")) GTEST_SKIP() << "the command add is not in the dispatcher's table yet";
    const auto & catalogue = orvel::Catalogue::built_in();
    install(catalogue.multi);
    install(catalogue.diariser);
    const fs::path file = tmp / "Тишина.wav";
    std::ofstream(file, std::ios::binary) << orvel::test::wav_bytes(1, 2 * 96000, 2 * 96000);
    ASSERT_EQ(call("return await window.orvel.invoke('add', {paths: ['" + file.string() + "'], model: 'multi'})"), "[1]");

    ASSERT_TRUE(wait_for("document.querySelector('nav .row .mark.failed')", 120s)) << "the job ended";
    const std::string item = call("return await window.orvel.invoke('get', {id: 1})");
    // The worker read the job and decoded the file (its length came back) before the models failed.
    EXPECT_NE(item.find("\"durationMs\":2000"), std::string::npos) << item;
    EXPECT_NE(item.find("не удалось загрузить модель"), std::string::npos) << item;
    ASSERT_TRUE(click("nav .row .title", "Тишина"));
    ASSERT_TRUE(wait_for("document.querySelector('main')?.textContent.includes('не удалось загрузить модель')"));
    ASSERT_TRUE(wait_for("document.getAnimations().every((a) => a.playState !== 'running')"));
    snapshot(view(), "page-added-file-failed-on-stand-in-models");
}

// A finished recording with its stored AAC copy, as the recorder leaves one, in the library
// before the application starts: five minutes, so that the page reads it in two pieces.
class RealPlayback : public RealPage {
protected:
    // How much longer than the stored length the copy lasts.
    int padding_ms = 0;

    void SetUp() override {
        auto server = orvel::pulse::Connection::open();
        if (!server) GTEST_SKIP() << "no sound server (" << server.error().message() << "); ./test starts one";
        const fs::path data = tmp / "data";
        fs::create_directories(data / "audio");
        {
            auto store = orvel::Store::open(data / "murmo.db");
            ASSERT_TRUE(store) << store.error().message();
            auto id = store->add_recording("Гудок", orvel::Asr::multi);
            ASSERT_TRUE(id) << id.error().message();
            ASSERT_TRUE(store->finish_recording(*id, 300'000));
            ASSERT_TRUE(store->take_queued());
            ASSERT_TRUE(store->finish(*id, {{0, 12'000, 0, "Первая фраза"}, {14'000, 30'000, 1, "Вторая фраза"}}, {}));
            const fs::path copy = data / "audio" / (std::to_string(*id) + ".m4a");
            orvel::test::run("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=" +
                             std::to_string(300 + padding_ms / 1000.0) +
                             " -ac 1 -ar 48000 -c:a aac -b:a 128k -movflags +faststart -f ipod '" + copy.string() + "'");
        }
        RealPage::SetUp();
    }

    void TearDown() override {
        if (context) RealPage::TearDown();
    }

    // Streams playing on the sound server from this process's web views.
    static int our_sink_inputs() {
        const std::string list = orvel::test::output("pactl list sink-inputs");
        static const std::regex pid(R"re(application\.process\.id = "(\d+)")re");
        int ours = 0;
        for (std::sregex_iterator it(list.begin(), list.end(), pid), end; it != end; ++it) {
            std::ifstream stat("/proc/" + (*it)[1].str() + "/stat");
            std::string line;
            std::getline(stat, line);
            // The parent's number comes after the name in parentheses and the state.
            const auto close = line.rfind(')');
            if (close != std::string::npos && std::stoi(line.substr(close + 4)) == getpid()) ++ours;
        }
        return ours;
    }
};

// The smallest window, widths just above it, the default and a wide one. Every element that cuts
// what it holds sideways (overflow hidden, clip, auto or scroll) must hold no more than it shows:
// a sheet that scrolls sideways and text cut at its end both lay out wider than they show.
template <class Page>
class Sized : public Page {
protected:
    void resize(int width, int height) {
        gtk_window_resize(this->window->gtk(), width, height);
        ASSERT_TRUE(this->wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " +
                                   std::to_string(height)));
        // Transitions and the sizes the page measures itself (the waveform's) have run their course.
        ASSERT_TRUE(this->wait_for("document.getAnimations().every((a) => a.playState !== 'running' || "
                                   "a.effect.getTiming().iterations === Infinity)"));
        this->call("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true");
    }

    // What is cut sideways: each element with its sizes and the start of its text. A select is
    // left out: it cuts an option longer than itself as a field cuts its value (the microphone's
    // name here is the test server's path). So is a line that ends in an ellipsis where it is
    // cut, as a title longer than its place does.
    std::string cut() {
        return this->call(
            "return [...document.querySelectorAll(':not(select)')].filter((e) => { const s = getComputedStyle(e); "
            "return s.overflowX !== 'visible' && s.textOverflow !== 'ellipsis' && e.scrollWidth > e.clientWidth; })"
            ".map((e) => `${e.tagName.toLowerCase()}${[...e.classList].map((c) => '.' + c).join('')} ${e.scrollWidth} "
            "in ${e.clientWidth}: ${e.textContent.trim().slice(0, 60)}`)");
    }

    // Nothing cut at any size, with the sidebar shown and, when `both`, hidden too; the page at
    // the smallest and the default size in screenshots named after `screen`.
    void fits(const std::string & screen, bool both = true) {
        for (const bool sidebar : {true, false}) {
            if (!sidebar && !both) break;
            for (const auto & [width, height] : {std::pair{760, 520}, {761, 520}, {800, 520}, {900, 520}, {1200, 800},
                                                 {1600, 1000}}) {
                SCOPED_TRACE(screen + (sidebar ? ", sidebar shown, " : ", sidebar hidden, ") + std::to_string(width) +
                             "×" + std::to_string(height));
                resize(width, height);
                EXPECT_EQ(cut(), "[]");
                const std::string name = "size-" + screen + (sidebar ? "" : "-bare") + "-" + std::to_string(width);
                if (width == 760 || width == 1200) snapshot(this->view(), name);
            }
            if (!both) break;
            this->press(GDK_KEY_b, GDK_CONTROL_MASK);
            ASSERT_TRUE(this->wait_for(std::string(sidebar ? "!" : "") + "document.querySelector('nav')"));
        }
    }

    // Opens the menu of the window bar's button `label` from the keyboard.
    void open_menu(const std::string & label) {
        this->call("document.querySelector('header button[aria-label=\"" + label + "\"]').focus(); return true");
        this->press(GDK_KEY_Return, GdkModifierType(0));
        ASSERT_TRUE(this->wait_for("!!document.querySelector('[role=menu]')"));
    }

    void close_dialog() {
        this->press(GDK_KEY_Escape, GdkModifierType(0));
        ASSERT_TRUE(this->wait_for("!document.querySelector('[role=dialog], [role=menu]')"));
    }
};

using SizedPage = Sized<RealPage>;
using SizedPlayback = Sized<RealPlayback>;

TEST_F(SizedPage, TheStartScreenBeforeTheModelsAreInAndWhenReadyAndTheSettingsFit) {
    if (!wired("models")) GTEST_SKIP() << "the command models is not in the dispatcher's table yet";
    ASSERT_TRUE(wait_for("document.querySelector('h1')?.textContent === 'Скачайте модель распознавания'"));
    fits("start-no-model");
    const auto & catalogue = orvel::Catalogue::built_in();
    install(catalogue.multi);
    install(catalogue.diariser);
    reload();
    ASSERT_TRUE(wait_for("document.querySelector('h1')?.textContent.startsWith('Запишите голос')"));
    fits("start");
    press(GDK_KEY_comma, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_for("!!document.querySelector('section.about')"));
    fits("settings", false);
}

TEST_F(SizedPlayback, TheTranscriptItsMenusAndDialogsFit) {
    ASSERT_TRUE(wait_for("document.querySelector('[role=slider]')?.getAttribute('aria-valuemax') === '300'"));
    fits("transcript");
    open_menu("Сохранить в файл");
    fits("transcript-export", false);
    close_dialog();
    ASSERT_TRUE(click("button", "Имена и объединение"));
    ASSERT_TRUE(wait_for("!!document.querySelector('[role=dialog]')"));
    fits("speakers", false);
    close_dialog();
    open_menu("Ещё");
    press(GDK_KEY_Return, GdkModifierType(0));
    ASSERT_TRUE(wait_for("document.querySelector('[role=dialog] h2')?.textContent === 'Удалить запись?'"));
    fits("delete", false);
    close_dialog();
}

// A recording from the private sound server's line, and a job that fails on the stand-in models.
TEST_F(SizedPlayback, TheRecordingAndAFailedJobFit) {
    const auto & catalogue = orvel::Catalogue::built_in();
    install(catalogue.multi);
    install(catalogue.diariser);
    reload();
    ASSERT_TRUE(wait_for("!!document.querySelector('[role=slider]')"));
    press(GDK_KEY_r, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_for("!!document.querySelector('.recording .keys button:enabled')"))
        << call("return document.querySelector('[role=status]').textContent");
    fits("recording");
    press(GDK_KEY_r, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_for("!document.querySelector('.recording')"));

    const fs::path file = tmp / "Тишина.wav";
    std::ofstream(file, std::ios::binary) << orvel::test::wav_bytes(1, 2 * 96000, 2 * 96000);
    ASSERT_NE(call("return await window.orvel.invoke('add', {paths: ['" + file.string() + "'], model: 'multi'})"), "[]");
    ASSERT_TRUE(run_until([&] { return click("nav .row .title", "Тишина"); }));
    ASSERT_TRUE(wait_for("!!document.querySelector('.job .error')", 120s));
    fits("job-failed");
}

// A title far wider than the column, on one line, in each state of the job screen: a file that
// cannot be read, one whose decoding (the stand-in ffmpeg) takes for ever, and that one stopped.
TEST_F(SizedPage, AFailedARunningAndAStoppedJobWithALongTitleFit) {
    const auto & catalogue = orvel::Catalogue::built_in();
    install(catalogue.multi);
    install(catalogue.diariser);
    const fs::path ffmpeg = tmp / "ffmpeg";
    std::ofstream(ffmpeg) << "#!/bin/sh\ncase \"$*\" in *Разговор*) exec sleep 600 ;; esac\nexec ffmpeg \"$@\"\n";
    fs::permissions(ffmpeg, fs::perms::owner_all);
    const ScopedEnv side("FFMPEG", ffmpeg.string());
    const auto add = [&](const std::string & name, const std::string & bytes) {
        const fs::path file = tmp / name;
        std::ofstream(file, std::ios::binary) << bytes;
        ASSERT_NE(call("return await window.orvel.invoke('add', {paths: ['" + file.string() + "'], model: 'multi'})"),
                  "[]");
        ASSERT_TRUE(run_until([&] { return click("nav .row .title", file.stem().string()); }));
    };
    const std::string heading = "document.querySelector('.job h1')?.textContent === ";
    // Where the status has room, the screen holds it without scrolling.
    const auto still = [&] {
        resize(1200, 800);
        EXPECT_EQ(call("const s = document.querySelector('.status'); return s.scrollHeight - s.clientHeight"), "0");
    };

    std::mt19937 noise(7);
    std::string bytes(64 << 10, '\0');
    std::ranges::generate(bytes, [&] { return static_cast<char>(noise()); });
    add("Испорченный файл с очень длинным названием, который не открывается никак.mp3", bytes);
    ASSERT_TRUE(wait_for(heading + "'Не удалось распознать' && !!document.querySelector('.job .error')", 120s));
    fits("job-failed-long");

    add("Разговор, который распознаётся очень долго и носит длинное-длинное имя.wav",
        orvel::test::wav_bytes(1, 2 * 96000, 2 * 96000));
    ASSERT_TRUE(wait_for(heading + "'Распознаётся'", 60s));
    fits("job-running-long");
    still();

    ASSERT_TRUE(click(".job button", "Остановить"));
    ASSERT_TRUE(wait_for(heading + "'Распознавание остановлено'", 30s));
    fits("job-stopped-long");
    still();
}

TEST_F(RealPlayback, PlaysTheStoredRecordingThroughTheAssetScheme) {
    const std::string slider = "document.querySelector('[role=slider]')";
    const std::string now = "Number(" + slider + ".getAttribute('aria-valuenow'))";
    ASSERT_TRUE(wait_for(slider + "?.getAttribute('aria-valuemax') === '300'"));
    press(GDK_KEY_space, GdkModifierType(0));
    ASSERT_TRUE(wait_for(now + " > 0")) << call("return document.querySelector('[role=status]').textContent");
    EXPECT_TRUE(run_until([] { return our_sink_inputs() > 0; }, 5s)) << orvel::test::output("pactl list sink-inputs");
    EXPECT_TRUE(wait_for(now + " >= 3"));
    snapshot(view(), "page-playing");
    // Each key's effect is waited for before the next key: the page takes keys later, so a check
    // right after a press may still see the state from before it.
    const std::string stopped = "!!document.querySelector('button[aria-label=\"Слушать\"]')";
    press(GDK_KEY_space, GdkModifierType(0));
    ASSERT_TRUE(wait_for(stopped));

    // The end of the file came with the second piece: the last seconds play to the end.
    call(slider + ".focus(); return true");
    press(GDK_KEY_End, GdkModifierType(0));
    ASSERT_TRUE(wait_for(now + " === 300")) << call("return " + now);
    press(GDK_KEY_Left, GdkModifierType(0));
    ASSERT_TRUE(wait_for(now + " === 295")) << call("return " + now);
    call("document.activeElement.blur(); return true");
    press(GDK_KEY_space, GdkModifierType(0));
    ASSERT_TRUE(wait_for("!!document.querySelector('button[aria-label=\"Пауза\"]')"));
    EXPECT_TRUE(wait_for(stopped + " && " + now + " === 300", 30s)) << call("return " + now);
    EXPECT_EQ(call("return document.querySelector('[role=status]').textContent.trim()"), R"("")");
}

// Paused since it opened its source, the web view's media player starts about as much later as
// it has stood still; Play after reading, here from a place chosen meanwhile, starts as promptly
// as Play at once (1-4 s here). The bound is generous for a loaded machine and well below the
// 20 s that the wait costs.
TEST_F(RealPlayback, PlaysPromptlyAfterTheTranscriptWasReadForAWhile) {
    const std::string slider = "document.querySelector('[role=slider]')";
    const std::string now = "Number(" + slider + "?.getAttribute('aria-valuenow'))";
    ASSERT_TRUE(wait_for(slider + "?.getAttribute('aria-valuemax') === '300'"));
    run_until([] { return false; }, 20s);
    press(GDK_KEY_Right, GdkModifierType(0));
    ASSERT_TRUE(wait_for(now + " === 5"));
    press(GDK_KEY_space, GdkModifierType(0));
    ASSERT_TRUE(wait_for(now + " > 5", 10s)) << call("return " + slider + ".getAttribute('aria-valuetext')");
    // Far enough on for the display and the cursor to show it.
    EXPECT_TRUE(wait_for(now + " >= 8"));
    snapshot(view(), "page-playing-after-reading");
}

// The copy 20 ms longer than the length the library holds, so that the item's end, where the keys
// and the timeline stop, lies just before the element's own.
class PaddedPlayback : public RealPlayback {
protected:
    PaddedPlayback() { padding_ms = 20; }
};

// Play at the end starts again from the beginning, at once, however the end was reached: by the
// arrow key or End after standing paused for a while, or by playing to it. From the item's end
// the web view's player played the few milliseconds left of its own and stopped in silence.
TEST_F(PaddedPlayback, PlayAtTheEndStartsAgainFromTheBeginning) {
    const std::string slider = "document.querySelector('[role=slider]')";
    const std::string now = "Number(" + slider + "?.getAttribute('aria-valuenow'))";
    const std::string where = "return " + slider + ".getAttribute('aria-valuetext')";
    const std::string playing = "!!document.querySelector('button[aria-label=\"Пауза\"]')";
    const std::string paused = "!!document.querySelector('button[aria-label=\"Слушать\"]')";
    ASSERT_TRUE(wait_for(slider + "?.getAttribute('aria-valuemax') === '300'"));
    // Each key's effect is waited for before the next key.
    const auto key = [&](guint pressed, const std::string & then) {
        press(pressed, GdkModifierType(0));
        ASSERT_TRUE(wait_for(then)) << call(where);
    };
    // A key of the timeline's own, then the page's keys again.
    const auto on_slider = [&](guint pressed, const std::string & then) {
        call(slider + ".focus(); return true");
        key(pressed, then);
        call("document.activeElement.blur(); return true");
    };
    const auto from_near_the_end = [&] {
        on_slider(GDK_KEY_End, now + " === 300");
        on_slider(GDK_KEY_Left, now + " === 295");
        key(GDK_KEY_space, playing);
    };
    const auto stand = [] { run_until([] { return false; }, 1500ms); };
    const auto paused_near_the_end = [&] {
        from_near_the_end();
        ASSERT_TRUE(wait_for(now + " >= 296")) << call(where);
        key(GDK_KEY_space, paused);
        stand();
    };
    const auto played_to_the_end = [&] {
        from_near_the_end();
        ASSERT_TRUE(wait_for(paused + " && " + now + " === 300", 30s)) << call(where);
    };
    const std::pair<const char *, std::function<void()>> ways[] = {
        {"→ after a pause", [&] { paused_near_the_end(); key(GDK_KEY_Right, now + " === 300"); }},
        {"End after a pause", [&] { paused_near_the_end(); on_slider(GDK_KEY_End, now + " === 300"); }},
        {"played to the end", played_to_the_end},
        {"played to the end a while ago", [&] { played_to_the_end(); stand(); }},
    };
    for (const auto & [way, reach] : ways) {
        SCOPED_TRACE(way);
        reach();
        if (HasFatalFailure()) return;
        press(GDK_KEY_space, GdkModifierType(0));
        ASSERT_TRUE(wait_for(playing + " && " + now + " >= 1 && " + now + " < 10")) << call(where);
        key(GDK_KEY_space, paused);
    }
}

}  // namespace
