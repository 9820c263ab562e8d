// The library's schema and the steps that raise an older file to it.
#pragma once

#include "app/library/database.h"
#include "core/error.h"

#include <cstdint>

namespace orvel::schema {

inline constexpr std::int64_t version = 5;

// Reads `user_version`; a version this program does not know (above the current one or
// negative) is refused before anything is written.
Result<std::int64_t> check(db::Connection & db);

// Raises the schema from `found` to the current version, one committed transaction per step,
// each step recording its own version.
Result<> migrate(db::Connection & db, std::int64_t found);

}  // namespace orvel::schema
