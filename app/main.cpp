// The executable's entry: one program in three process roles.
#include "app/entry.h"
#include "app/shell/run.h"

int main(int argc, char ** argv) { return orvel::enter(argc, argv, orvel::shell::run); }
