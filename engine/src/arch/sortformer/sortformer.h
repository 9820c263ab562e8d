// The Sortformer speaker diariser: a FastConformer encoder and a transformer
// head giving, for every encoder frame, one probability per speaker slot,
// run over log-mel features in chunks behind a speaker cache. Its model
// object, the loaders and the family's operations table.
#pragma once

#include "base/backend.h"
#include "base/internal.h"
#include "base/loader.h"
#include "base/model.h"
#include "base/weights.h"
#include "blocks/mel_frontend.h"
#include "blocks/sortformer/hparams.h"
#include "blocks/sortformer/stream.h"
#include "blocks/sortformer/weights.h"

#include <ggml-cpp.h>

#include <optional>

namespace transcribe::sortformer {

inline constexpr const char * k_default_variant = "diar_streaming_sortformer_4spk-v2.1";

class SortformerModel : public transcribe_model {
public:
    const Tokenizer * tokenizer() const override { return nullptr; }

    DiarNet net() const { return {hparams, encoder, head, backend_name.c_str()}; }

    SortformerHParams hparams;
    fast_conformer::Encoder encoder;
    SortformerWeights head;
    ggml_context_ptr tensors;  // the weight tensors' descriptions
    BackendPlan plan;
    load_common::WeightStorage storage;
    FusedBatchNorm fused;
    std::optional<MelFrontend> mel;  // built first by the weights phase
};

// The operations table the registry names.
extern const ArchOps arch;

transcribe_status load_header(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status load_weights(Loader & loader, const transcribe_model_load_params * params, transcribe_model * model);
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::sortformer
