// The user-interface role of the executable.
#pragma once

namespace orvel::shell {

// Runs the application: the single-instance guard, the window `main` with the page, set-up, the
// commands, the event loop until the window closes or the program asks to exit, then the exit
// handling. Returns only when the process does not end by itself: 0 after a second launch was
// handed to the first, 101 when the desktop cannot be reached, 1 after a failed set-up, once its
// dialog has been closed.
int run(int argc, char ** argv);

}  // namespace orvel::shell
