// The process entry of every role, shared by the executable and by the test programs whose
// tests set up the application: the back end starts its workers from the running executable,
// so each of these programs must answer the worker roles as the executable does.
#pragma once

namespace orvel {

// Takes the process-wide settings, then runs the role the command line names: a worker role
// whole, else `interface` with the command line. Gives the process's exit status.
int enter(int argc, char ** argv, int (*interface)(int, char **));

}  // namespace orvel
