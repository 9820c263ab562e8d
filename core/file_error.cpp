#include "core/file_error.h"

#include <cerrno>
#include <cstring>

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

}  // namespace

Error file_error(int code) { return Error::os(std::error_code(code, std::generic_category()), words(code)); }

Error file_error(std::error_code code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return Error::os(code);
    return file_error(code.value());
}

}  // namespace orvel
