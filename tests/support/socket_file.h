// A Unix socket's file in the file system, for tests of what stands where a file belongs.
#pragma once

#include "core/child.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace orvel::test {

// Binds a socket at `at`; the file stays after the socket is closed.
inline void make_socket(const std::filesystem::path & at) {
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(at.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, at.c_str(), at.native().size() + 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << at;
}

}  // namespace orvel::test
