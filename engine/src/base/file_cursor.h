// Reading a model file of outside origin: an owned stream, and sequential
// reads that never pass the end of the file, so that no count or size read
// from it is trusted before it is compared with what is left.
#pragma once

#include "base/internal.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace transcribe {

struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A regular file opened for reading, with its size; NULL for anything else.
File open_regular_file(const char * path, uint64_t & size);

class Cursor {
public:
    Cursor(FILE * file, uint64_t size) : file_(file), size_(size) {}

    uint64_t position() const { return pos_; }
    uint64_t remaining() const { return size_ - pos_; }

    bool read(void * dst, uint64_t n) {
        if (n > remaining()) return false;
        if (n > 0 && std::fread(dst, 1, n, file_) != n) return false;
        pos_ += n;
        return true;
    }

    template <class T>
    bool value(T & out) {
        return read(&out, sizeof out);
    }

    bool skip(uint64_t n) {
        if (n > remaining()) return false;
        if (fseeko(file_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
        pos_ += n;
        return true;
    }

private:
    FILE * file_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

}  // namespace transcribe
