// The main of the test programs whose tests set up the application: a worker that the back end
// starts from the running test program works as the executable's own would, and any other
// command line runs the tests.
#include "app/entry.h"

#include <gtest/gtest.h>

namespace {

int run_tests(int argc, char ** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char ** argv) { return orvel::enter(argc, argv, run_tests); }
