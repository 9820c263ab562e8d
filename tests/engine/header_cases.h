// A family's header checks as a table: each case edits the keys of a file
// and names the log line it must give (none: the file loads). The loads are
// metadata-only, so no tensors are needed.
#pragma once

#include "log_lines.h"
#include "model_load.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace orvel::test {

struct HeaderCase {
    const char * what;
    std::function<void(GgufWriter &)> edit;
    const char * log;  // empty: loads
};

inline void expect_header_cases(const std::function<void(GgufWriter &)> & write_keys,
                                const std::vector<HeaderCase> & cases) {
    for (const HeaderCase & c : cases) {
        TempDir dir;
        GgufWriter w;
        write_keys(w);
        c.edit(w);
        LogLines log;
        ModelHolder m;
        const bool loads = c.log[0] == '\0';
        EXPECT_EQ(load_model(w.write(dir / "m.gguf").string(), m, true), loads ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF)
            << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.all();
    }
}

}  // namespace orvel::test
