// Operating-system errors from errno: the system's words under the path, the code readable
// under any context put over them.
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace {

using namespace orvel;

TEST(OsError, KeepsTheSystemsWordsAndCodeUnderThePathAndContext) {
    const Error error = os_error(ENOENT, std::filesystem::path("/нет/файла")).context("не удалось открыть");
    EXPECT_EQ(error.message(), "не удалось открыть: /нет/файла: No such file or directory");
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(os_error(EACCES).message(), "Permission denied");
    EXPECT_EQ(os_error(EACCES).code(), std::errc::permission_denied);
}

}  // namespace
