// A thin owner of SQLite connections and statements; every failure is SQLite's own message.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::db {

class Statement;

// Binds as a blob, never as NULL, even when empty.
struct Blob {
    std::span<const std::uint8_t> bytes;
};

class Connection {
public:
    // Read-write, created when missing, never through a link in the file's own place, URI
    // names allowed, no per-connection mutex (callers serialise), waiting up to 5 s on a
    // locked file.
    static Result<Connection> open(const std::filesystem::path & path);

    Result<Statement> prepare(std::string_view sql);
    // Prepared with the arguments bound to ?1, ?2, ... in order.
    template <class... A>
    Result<Statement> prepare(std::string_view sql, const A &... args);
    // Runs every statement of the text, in order.
    Result<> batch(const char * sql);
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::int64_t last_id() const;

    Error error() const;

private:
    struct Close {
        void operator()(sqlite3 * db) const;
    };
    explicit Connection(sqlite3 * db) : db_(db) {}
    std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
public:
    Statement & bind(int index, std::int64_t value);
    Statement & bind(int index, std::string_view value);
    Statement & bind(int index, std::nullopt_t);
    Statement & bind(int index, Blob value);
    template <class T>
    Statement & bind(int index, const std::optional<T> & value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // True while a row is ready, false once the statement is done.
    Result<bool> step();
    // Steps to the end; rows are ignored.
    Result<> run();
    // Ready to run again with new bindings.
    Result<> reset();

    // Typed reads of the current row; a value of another type is an error.
    Result<std::int64_t> integer(int column) const;
    Result<std::optional<std::int64_t>> maybe_integer(int column) const;
    Result<std::uint32_t> index(int column) const;
    Result<std::optional<std::uint32_t>> maybe_index(int column) const;
    Result<std::string> text(int column) const;
    Result<std::optional<std::string>> maybe_text(int column) const;
    Result<std::optional<std::vector<std::uint8_t>>> maybe_blob(int column) const;

private:
    friend class Connection;
    struct Finalize {
        void operator()(sqlite3_stmt * statement) const;
    };
    explicit Statement(sqlite3_stmt * statement) : statement_(statement) {}
    Error column_error(int column, const std::string & problem) const;
    Result<> expect(int column, int type, const char * expected) const;
    void bound(int status);

    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
    int bind_status_ = 0;
};

template <class... A>
Result<Statement> Connection::prepare(std::string_view sql, const A &... args) {
    auto statement = prepare(sql);
    if (statement) {
        int index = 0;
        (statement->bind(++index, args), ...);
    }
    return statement;
}

// BEGIN DEFERRED now; ROLLBACK on scope exit unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Connection & db);
    Transaction(Transaction && other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction & operator=(Transaction &&) = delete;
    ~Transaction();

    Result<> commit();

private:
    explicit Transaction(Connection & db) : db_(&db) {}
    Connection * db_;
};

}  // namespace orvel::db
