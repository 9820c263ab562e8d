// The property of every worker record read from a line: what reads writes back to a line that
// reads again to the same line, and what is refused says why.
#pragma once

#include "app/jobs/protocol.h"
#include "fuzz_kit.h"

#include <string>
#include <string_view>

namespace orvel::fuzz {

// The written line of a record; a job's paths came from JSON strings, so they always write.
template <class Record>
std::string written(const Record & record) {
    if constexpr (requires { worker::serialize(record).value(); }) {
        auto line = worker::serialize(record);
        expect(line.has_value(), "a record read from a line cannot be written");
        return *line;
    } else {
        return worker::serialize(record);
    }
}

template <class Parse>
void round_trip(std::string_view line, Parse parse) {
    auto record = parse(line);
    if (!record) {
        expect(!record.error().message().empty(), "a refusal says nothing");
        return;
    }
    const std::string canonical = written(*record);
    auto again = parse(canonical);
    expect(again && written(*again) == canonical, "a written record reads back otherwise");
}

}  // namespace orvel::fuzz
