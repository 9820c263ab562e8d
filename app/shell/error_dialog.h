// The desktop's own message dialog, for what must be seen where the page cannot show it: a start
// that failed before the page could be served.
#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace orvel::shell {

// Shows an error dialog headed `heading` with `text` under it, over `parent` (none: on its own),
// and returns once the user has closed it. Main thread, GTK started.
void show_error(GtkWindow * parent, const std::string & heading, const std::string & text);

}  // namespace orvel::shell
