// Loading synthetic Sortformer diariser files in the family's tests, and the
// float64 reference of their network.
#pragma once

#include "arch/sortformer/sortformer.h"
#include "model_kit.h"
#include "reference_script.h"
#include "support/gguf_writer.h"
#include "support/sortformer_model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::test {

// A loaded synthetic model with its writer (whose values the references read).
struct LoadedSortformer {
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed load is only
    // recorded here. Tests therefore assert on model before they call get(), which dereferences
    // it.
    explicit LoadedSortformer(const SortformerSpec & spec = {}) {
        write_sortformer(writer, spec);
        EXPECT_EQ(load_model(writer.write(dir / "sortformer.gguf"), model), TRANSCRIBE_OK);
    }
    // The cast to a reference throws std::bad_cast if the loader returned a model of another
    // family.
    const transcribe::sortformer::SortformerModel & get() const {
        return dynamic_cast<const transcribe::sortformer::SortformerModel &>(*model);
    }

    // Members are destroyed in reverse order, so the model goes first and the directory holding
    // its file goes last.
    TempDir dir;
    GgufWriter writer;
    ModelHolder model;
};

// The reference's output for the mode over the frame-major input rows.
inline std::vector<double> reference(LoadedSortformer & m, const SortformerSpec & spec, const char * mode,
                                     const std::vector<float> & rows, int width, size_t out_count) {
    // Each call has its own directory, so two references in one test cannot read each other's
    // files.
    const TempDir dir;
    nlohmann::json shapes;
    const gguf_context * gguf = m.writer.context();
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        const std::string name = gguf_get_tensor_name(gguf, i);
        // Shapes come from the loaded model and values from the writer. ggml_n_dims leaves out
        // trailing dimensions of 1.
        const ggml_tensor * t = ggml_get_tensor(m.get().tensors.get(), name.c_str());
        std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        shapes[name] = ne;
        write_f32(dir / (name + ".f32"), m.writer.values(name));
    }
    write_f32(dir / "input.f32", rows);
    const nlohmann::json config = {
        {"mode", mode},         {"dir", dir.path().string()}, {"shapes", shapes},
        {"input", (dir / "input.f32").string()},
        {"width", width},       {"enc_layers", spec.enc_layers}, {"enc_heads", spec.n_heads},
        {"kernel", spec.conv_kernel}, {"tf_layers", spec.tf_layers}, {"tf_heads", spec.tf_n_heads},
    };
    // The temporary stream closes at the end of this statement, so the config is complete on disk
    // before the script starts.
    std::ofstream(dir / "config.json") << config.dump();
    run_reference_script("sortformer_reference.py", {(dir / "config.json").string(), (dir / "out.f64").string()});
    return read_f64(dir / "out.f64", out_count);
}

// The largest difference stays below tol.
inline void expect_close(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    // A size mismatch returns here, before the loop indexes want by got's length.
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, tol);
}

}  // namespace orvel::test
