#include "app/shell/web_context.h"
#include "desktop_kit.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::test::mode_of;

// WebKit makes its folders by the umask: the page's storage and the cache are made its user's
// alone before WebKit reaches them, and what the page stores there stays so.
TEST(WebContext, ThePagesStorageAndCacheAreItsUsersAlone) {
    orvel::test::TempDir tmp;
    const orvel::test::ScopedUmask umask(0);
    const fs::path data = tmp / "share" / "id" / "webkit", cache = tmp / "cache" / "id";
    WebKitWebContext * context = orvel::shell::web_context(data, cache);
    for (const fs::path & folder : {tmp / "share", tmp / "share" / "id", data, tmp / "cache", cache})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;

    GtkWidget * view = webkit_web_view_new_with_context(context);
    g_object_ref_sink(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<script>localStorage.setItem('theme', 'dark')</script>",
                              "http://localhost/");
    EXPECT_TRUE(orvel::test::run_until([&] { return fs::exists(data / "localstorage"); }, 20s));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    gtk_widget_destroy(view);
    g_object_unref(view);
    g_object_unref(context);

    // Where a folder cannot be made, the page keeps nothing on disk rather than where it should not.
    std::ofstream(tmp / "file") << "x";
    context = orvel::shell::web_context(tmp / "file" / "webkit", cache);
    EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
    g_object_unref(context);
}

}  // namespace
