// Sets (or with no value unsets) an environment variable for one scope, and
// puts back what was there before: a test leaves the environment as it found it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace orvel::test {

class ScopedEnv {
public:
    ScopedEnv(const char * name, std::optional<std::string> value) : name_(name) {
        if (const char * old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv & operator=(const ScopedEnv &) = delete;

private:
    const char * name_;
    std::optional<std::string> old_;
};

}  // namespace orvel::test
