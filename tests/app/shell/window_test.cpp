/*
 * Opens the real shell window on a test page and checks it from both sides: page scripts see what
 * the bridge, the schemes and the page policy let through, and GTK calls see the window, clipboard
 * and dialogs. The fixture joins context, window, bridge and command dispatcher, in that order,
 * and waits for the page to load before a test starts. Calls made on other threads are awaited
 * with run_until rather than by blocking, because GTK and WebKit advance only while the main loop
 * turns.
 */
#include "app/ipc/commands.h"
#include "app/config.h"
#include "app/shell/bridge.h"
#include "app/shell/clipboard.h"
#include "app/shell/dialogs.h"
#include "app/shell/gtk_shell.h"
#include "app/shell/schemes.h"
#include "app/shell/window.h"
#include "desktop_kit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <future>
#include <thread>

namespace orvel::shell {
std::span<const Asset> embedded_test_page();
}  // namespace orvel::shell

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::test::page_call;
using orvel::test::run_until;

// The window `main` on the test page, with the real bridge and the commands this build carries.
class ShellWindow : public testing::Test {
protected:
    void SetUp() override {
        context = webkit_web_context_new_ephemeral();
        orvel::shell::register_schemes(context, orvel::shell::embedded_test_page(), scope,
                                       [this](std::string body, orvel::shell::Respond respond) {
                                           // bridge is looked up when a request arrives, not when
                                           // the schemes are registered: the window needs the
                                           // context, and the bridge needs the window. It must
                                           // therefore be made and serving before the main loop
                                           // runs below.
                                           bridge->handle(std::move(body), std::move(respond));
                                       });
        window = std::make_shared<orvel::shell::Window>(context, [this] { closed = true; });
        bridge = std::make_unique<orvel::shell::Bridge>(*window);
        bridge->serve(std::make_unique<orvel::commands::Dispatcher>(orvel::commands::table(),
                                                                    orvel::commands::Context{}, executor));
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view()); }));
        ASSERT_EQ(call("return document.readyState"), R"("complete")");
    }

    void TearDown() override {
        window.reset();
        g_object_unref(context);
        // A condition that is never true makes run_until last its full 50 ms, in which work still
        // queued on the main loop can end.
        run_until([] { return false; }, 50ms);
    }

    WebKitWebView * view() const { return window->view(); }
    // Results are JSON text, so a string keeps its quotes and an array reads like [1200,800]. With
    // own_world true the script shares the page's own globals; with false it runs in a separate
    // script world.
    std::string call(const std::string & body, bool own_world = true) { return page_call(view(), body, own_world); }

    orvel::shell::AssetScope scope;
    WebKitWebContext * context = nullptr;
    std::shared_ptr<orvel::shell::Window> window;
    std::unique_ptr<orvel::shell::Bridge> bridge;
    orvel::Executor executor{2};
    bool closed = false;
};

TEST_F(ShellWindow, OpensAtItsSizeTitledOrvelAndKeepsItsMinimum) {
    GtkWindow * gtk = window->gtk();
    EXPECT_STREQ(gtk_window_get_title(gtk), "Orvel");
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view())) == 1200; }));
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view())), 800);
    EXPECT_EQ(call("return [innerWidth, innerHeight]"), "[1200,800]");
    EXPECT_TRUE(run_until([] { return orvel::test::drawn(8, 8, 300, 100); }, 20s)) << "the page is painted";
    orvel::test::screenshot("window");

    gtk_window_resize(gtk, 300, 200);
    // No condition marks a resize that is held back, so this waits a fixed time; the 300 by 200
    // asked for must end as the minimum, 760 by 520.
    run_until([] { return false; }, 300ms);
    int width = 0, height = 0;
    gtk_window_get_size(gtk, &width, &height);
    EXPECT_EQ(width, 760);
    EXPECT_EQ(height, 520);
    EXPECT_EQ(call("return [innerWidth, innerHeight]"), "[760,520]");

    gtk_window_close(gtk);
    EXPECT_TRUE(run_until([&] { return closed; }));
}

TEST_F(ShellWindow, CommandsAndEventsReachThePage) {
    EXPECT_EQ(call("return await orvel.invoke('calls_supported')"), "true");
    EXPECT_EQ(call("try { await orvel.invoke('nope'); return 'resolved'; } catch (e) { return e; }"),
              R"("Command nope not found")");
    EXPECT_EQ(call("return await orvel.invoke('shell:version')"), "\"" + std::string(orvel::config::version) + "\"");
    EXPECT_EQ(call("try { await orvel.invoke('shell:set_theme', {theme: 'blue'}); } catch (e) { return e; }"),
              R"("invalid args `theme` for command `shell:set_theme`: unknown variant `blue`, expected one of `light`, `dark` at line 1 column 47")");
    EXPECT_EQ(call("await orvel.invoke('shell:set_theme', {theme: 'dark'}); "
                   "return matchMedia('(prefers-color-scheme: dark)').matches"),
              "true");
    EXPECT_EQ(call("await orvel.invoke('shell:set_theme', {theme: null}); "
                   "return matchMedia('(prefers-color-scheme: dark)').matches"),
              "false");
    // The bridge stays the shell's.
    EXPECT_EQ(call("window.orvel = null; return typeof window.orvel.invoke"), R"("function")");

    // An event sent by the back end from a thread of its own reaches the listener, and only it.
    ASSERT_EQ(call("window.got = []; "
                   "orvel.listen('queue', (p) => window.got.push(p)); "
                   "const stop = orvel.listen('recording', (p) => window.got.push(['recording', p])); stop(); "
                   "return true"),
              "true");
    orvel::shell::GtkShell shell(scope);
    shell.attach(window);
    std::thread([&] {
        // recording goes first: if stop() had left its listener in place, the array would hold
        // ['recording', 1] as well, and either the length or got[0].type would give it away.
        shell.emit("recording", "1");
        shell.emit("queue", R"({"type":"changed","id":7})");
    }).join();
    EXPECT_TRUE(run_until([&] { return call("return window.got.length") == "1"; }, 5s));
    EXPECT_EQ(call("return [window.got[0].type, window.got[0].id]"), R"(["changed",7])");
}

TEST_F(ShellWindow, PagePolicyLetsOnlyItsOwnThingsThrough) {
    ASSERT_TRUE(run_until([&] { return call("return Object.keys(window.images).length") == "2"; }, 5s));
    EXPECT_EQ(call("return [window.images.data, window.images.other]"), R"(["loaded","blocked"])");
    EXPECT_EQ(call("return [!!window.selfRan, !!window.inlineRan, !!window.otherRan]"), "[true,false,false]");
    EXPECT_EQ(call("return document.getElementById('styled').offsetWidth"), "123");

    // Navigation of the top frame elsewhere, and new windows, are refused before any request.
    call("location.href = 'http://127.0.0.1:9/'; return true");
    call("return window.open('http://127.0.0.1:9/') === null");
    run_until([] { return false; }, 500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "orvel://localhost/");
    EXPECT_EQ(call("return !!window.selfRan"), "true") << "the page stayed";
}

TEST_F(ShellWindow, AssetSchemeServesOnlyFilesDirectlyInTheAudioFolder) {
    orvel::test::TempDir tmp;
    const fs::path audio = tmp / "audio";
    fs::create_directories(audio / "sub");
    std::string bytes;
    // The alphabet repeats every 26 bytes, so the content tells its offset: byte 26 is a again,
    // and byte 990 is c, since 990 = 38 * 26 + 2.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    std::ofstream(audio / "12.m4a") << bytes;
    std::ofstream(audio / "sub" / "x.m4a") << bytes;
    std::ofstream(tmp / "murmo.db") << bytes;
    fs::create_symlink(tmp / "murmo.db", audio / "link.m4a");
    // The scheme handler got this scope in SetUp, before the folder was allowed, so the change
    // must reach a handler already in use.
    scope.allow(audio);

    // Read from another world, which sees the headers the page's policy and CORS would hide.
    const auto status = [&](const std::string & url, const std::string & range = "") {
        return call("const r = await fetch('" + url + "'" + (range.empty() ? "" : ", {headers: {Range: '" + range + "'}}") +
                        "); const body = await r.text(); "
                        "return [r.status, r.headers.get('Content-Range'), r.headers.get('Content-Type'), body.length, body.slice(0, 5)]",
                    false);
    };
    const auto url = [&](const fs::path & path) {
        // The path goes into a single-quoted script string, so it must hold no quote or backslash;
        // substr then drops the two quotes of the JSON answer.
        std::string out = call("return orvel.assetUrl('" + path.string() + "')");
        return out.substr(1, out.size() - 2);
    };
    // The path is encoded whole, slashes included, and ю becomes its two UTF-8 bytes, D1 8E.
    EXPECT_EQ(url("/a b/ю.m4a"), "asset://localhost/%2Fa%20b%2F%D1%8E.m4a");
    // Range ends are inclusive: 26-30 is 5 bytes, and the open 990- runs to 999, which is 10. A
    // start at 1000, one past the last byte, is answered 416 with the full size.
    EXPECT_EQ(status(url(audio / "12.m4a"), "bytes=26-30"), R"([206,"bytes 26-30/1000","audio/mp4",5,"abcde"])");
    EXPECT_EQ(status(url(audio / "12.m4a")), R"([200,null,"audio/mp4",1000,"abcde"])");
    EXPECT_EQ(status(url(audio / "12.m4a"), "bytes=990-"), R"([206,"bytes 990-999/1000","audio/mp4",10,"cdefg"])");
    EXPECT_EQ(status(url(audio / "12.m4a"), "bytes=1000-"), R"([416,"bytes */1000",null,0,""])");
    // A subfolder, a file outside, a link, a missing file and two spellings of the parent folder
    // must get 403. fs::path keeps the .. as written; the last address is built by hand to have
    // %2e%2e between plain slashes, which assetUrl would encode.
    for (const std::string & refused : {url(audio / "sub" / "x.m4a"), url(tmp / "murmo.db"), url(audio / "link.m4a"),
                                        url(audio / "missing.m4a"),
                                        url(audio / ".." / "murmo.db"), "asset://localhost/" + audio.string() + "/%2e%2e/murmo.db"}) {
        const std::string got = status(refused);
        EXPECT_TRUE(got.starts_with("[403,")) << refused << " → " << got;
    }
}

TEST_F(ShellWindow, ClipboardTakesTextWrittenOffTheMainLoop) {
    orvel::shell::DesktopClipboard clipboard;
    auto written = std::async(std::launch::async, [&] { return clipboard.write_text("Спикер 1: привет"); });
    // get() straight away would block the thread that runs the main loop, which the clipboard
    // needs; polling with 0s keeps it turning.
    ASSERT_TRUE(run_until([&] { return written.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(written.get());
    gchar * text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    EXPECT_STREQ(text, "Спикер 1: привет");
    g_free(text);
}

// The dialog the desktop shows for a file dialog (GTK's own where no portal serves), once it is up.
GtkFileChooser * shown_chooser() {
    GtkFileChooser * found = nullptr;
    // The caller owns the list but not the windows in it. Hidden choosers are passed over, null
    // means that none is up yet, and of several the last one wins.
    GList * windows = gtk_window_list_toplevels();
    for (GList * item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_FILE_CHOOSER(item->data);
    g_list_free(windows);
    return found;
}

TEST_F(ShellWindow, DialogsAnswerTheThreadThatAsked) {
    orvel::test::TempDir tmp;
    orvel::shell::NativeDialogs dialogs;
    dialogs.attach(window);
    const orvel::DialogRequest save{"", tmp.path(), "Встреча.txt", {{"TXT", {"txt"}}}};

    auto saved = std::async(std::launch::async, [&] { return dialogs.save_file(save); });
    GtkFileChooser * chooser = nullptr;
    ASSERT_TRUE(run_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    gchar * name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "Встреча.txt");
    g_free(name);
    EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser)), "TXT");
    // The dialog takes the click once it has read its folder.
    GtkWidget * accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    // A click made too early has no effect, so it is repeated every 200 ms until the save returns.
    // Readiness is checked before each click, as accept belongs to the dialog and must not be used
    // once that has been answered.
    ASSERT_TRUE(run_until([&] {
        if (saved.wait_for(0s) == std::future_status::ready) return true;
        gtk_button_clicked(GTK_BUTTON(accept));
        return run_until([&] { return saved.wait_for(0s) == std::future_status::ready; }, 200ms);
    }));
    const auto path = saved.get();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, tmp / "Встреча.txt");

    auto picked = std::async(std::launch::async, [&] { return dialogs.open_files({}); });
    ASSERT_TRUE(run_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(run_until([&] { return picked.wait_for(0s) == std::future_status::ready; }));
    const auto none = picked.get();
    // Two layers: the outer result says that the call worked, the inner optional that nothing was
    // picked.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt) << "a cancelled dialog is no error";
}

}  // namespace
