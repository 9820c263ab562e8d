/*
 * Gives file system errors Russian texts where the user can act on them and the system's words
 * otherwise. A second error category covers paths that hold something other than a file; its codes
 * are file type bits rather than errno values.
 */
#include "core/file_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvel {

namespace {

const char * words(int code) {
    switch (code) {
    case EEXIST: return "файл уже существует";
    case ENOENT: return "нет такого файла или папки";
    case EACCES:
    case EPERM: return "нет доступа";
    case ENOSPC: return "на диске нет места";
    case EROFS: return "диск доступен только для чтения";
    case ENAMETOOLONG: return "слишком длинное имя файла";
    case ENOTDIR: return "на пути файл, а не папка";
    case ELOOP: return "вместо файла символическая ссылка";
    default: return std::strerror(code);
    }
}

// What stands in a file's place when it is none, as the user reads it.
class NotAFile final : public std::error_category {
public:
    const char * name() const noexcept override { return "orvel.not_a_file"; }
    std::string message(int mode) const override {
        if (S_ISFIFO(mode)) return "вместо файла именованный канал";
        if (S_ISSOCK(mode)) return "вместо файла сокет";
        if (S_ISDIR(mode)) return "вместо файла папка";
        return "вместо файла устройство";
    }
};

// Error categories compare by address, so one shared instance is what lets is_not_a_file recognise
// its codes.
const NotAFile & not_a_file_category() {
    static const NotAFile category;
    return category;
}

}  // namespace

Error file_error(int code) { return Error::os(std::error_code(code, std::generic_category()), words(code)); }

Error file_error(std::error_code code) {
    // Values of other categories are not errno numbers: looked up in the table, they would get the
    // text of an unrelated error.
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return Error::os(code);
    return file_error(code.value());
}

// The mask drops the permission bits, so the code depends on the file type alone.
std::error_code not_a_file(mode_t mode) { return {static_cast<int>(mode & S_IFMT), not_a_file_category()}; }

bool is_not_a_file(std::error_code error) { return error.category() == not_a_file_category(); }

}  // namespace orvel
