/*
 * Opens the file before checking its type, so fstat describes the very stream returned; `size` is
 * written only on success.
 */
#include "base/file_cursor.h"

#include <sys/stat.h>

namespace transcribe {

File open_regular_file(const char * path, uint64_t & size) {
    File file(std::fopen(path, "rb"));
    if (!file) return nullptr;
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    size = static_cast<uint64_t>(st.st_size);
    return file;
}

}  // namespace transcribe
