// A store on a real file in a private folder, and raw SQL beside it for looking underneath.
#pragma once

#include "app/library/database.h"
#include "app/library/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvel::test {

// The value of a result; a failure fails the test with the error's text.
template <class T>
T must(Result<T> result) {
    if (!result) throw std::runtime_error(result.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir / "murmo.db"; }
    Store open() { return must(Store::open(file())); }

    // One statement or batch on a connection of its own.
    void sql(const char * statements) {
        auto db = must(db::Connection::open(file()));
        must(db.batch(statements));
    }

    std::int64_t number(const std::string & query) {
        auto db = must(db::Connection::open(file()));
        auto statement = must(db.prepare(query));
        EXPECT_TRUE(must(statement.step())) << query;
        return must(statement.integer(0));
    }

    // The first column of the first row, as text (group_concat makes lists of anything).
    std::string text(const std::string & query) {
        auto db = must(db::Connection::open(file()));
        auto statement = must(db.prepare(query));
        EXPECT_TRUE(must(statement.step())) << query;
        return must(statement.maybe_text(0)).value_or("NULL");
    }

    TempDir dir;
};

}  // namespace orvel::test
