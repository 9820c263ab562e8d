/*
 * Makes both folders first, then builds the context on them. The first folder that fails is
 * reported and an ephemeral context returned, so storage and cache are either both on disk or both
 * in memory.
 */
#include "app/shell/web_context.h"

#include "core/file_error.h"
#include "core/private_files.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace orvel::shell {

WebKitWebContext * web_context(const std::filesystem::path & data, const std::filesystem::path & cache) {
    for (const std::filesystem::path & folder : {data, cache}) {
        if (const auto error = private_files::make_folder(folder)) {
            const Error said = file_error(error.value())
                                   .context("не удалось создать папку " + folder.string())
                                   .context("настройки окна не сохранятся");
            std::fprintf(stderr, "%s\n", said.message().c_str());
            return webkit_web_context_new_ephemeral();
        }
    }
    WebKitWebsiteDataManager * manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext * context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager; this drops ours.
    g_object_unref(manager);
    return context;
}

}  // namespace orvel::shell
