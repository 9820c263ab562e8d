// File system errors as the user reads them: the kinds a user can do something about (a full
// disk, a read-only one, no access, a missing file) in Russian, the rest as the system says.
#pragma once

#include "core/error.h"

#include <sys/types.h>

namespace orvel {

// The error of an errno value, its code kept.
Error file_error(int code);
// The same for a system error code; one of another kind stays as it is.
Error file_error(std::error_code code);

// The refusal of what stands where a file belongs and is none, by what `mode` (st_mode) says it
// is: "вместо файла именованный канал", "… сокет", "… папка", "… устройство".
std::error_code not_a_file(mode_t mode);
// Whether `error` is such a refusal.
bool is_not_a_file(std::error_code error);

}  // namespace orvel
