// A read-only shared memory mapping of a whole file.
#pragma once

#include "base/internal.h"

#include <cstdint>
#include <string>

namespace transcribe {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { reset(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile & operator=(const MappedFile &) = delete;

    static bool supported() { return true; }
    // Maps the file, replacing any earlier mapping; on failure `error` (when
    // given) says why and nothing is mapped.
    bool open(const char * path, std::string * error);
    void reset();

    void * data = nullptr;
    int64_t size = 0;
};

}  // namespace transcribe
