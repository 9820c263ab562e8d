// Whisper hyper-parameters: the stt.whisper.* keys, the Whisper-style
// stt.frontend.* block (which Smart Turn reads with the same routine), the
// three capability copies, and the log-mel front end built from them and the
// stored filterbank and window.
#pragma once

#include "base/internal.h"
#include "base/loader.h"
#include "base/metadata.h"
#include "blocks/mel_frontend.h"
#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::whisper {

struct WhisperHParams {
    WhisperHParams() { frontend.center = true; }

    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;

    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;

    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;

    // The front-end block: the shared record plus what only this block has.
    FrontendParams frontend;
    std::string pad_mode = "reflect";
    int32_t chunk_length = 0;   // seconds of one window, 0 = not said
    int32_t n_samples = 0;      // samples of one window
    int32_t nb_max_frames = 0;  // mel frames of one window

    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// Every key, then the checks; TRANSCRIBE_ERR_INVALID_ARGUMENT for a NULL context, TRANSCRIBE_ERR_GGUF with one error
// line.
transcribe_status read_whisper_hparams(const gguf_context * ctx, WhisperHParams & hp);
// The front-end block alone, with its checks.
transcribe_status read_whisper_frontend_hparams(const gguf_context * ctx, WhisperHParams & hp);

// A new front end from the record and the stored tables (consumed), replacing the one held; TRANSCRIBE_ERR_GGUF for a
// normalisation it cannot build, the old one kept.
transcribe_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> filterbank,
                                           std::vector<float> window, std::optional<MelFrontend> & out);

// Host copies of frontend.mel_filterbank and frontend.window: the worst
// result of read_f32_tensor_checked for the two (0 both read, 1 one absent).
int read_frontend_tables(const Loader & loader, const WhisperHParams & hp, const char * log_name,
                         std::vector<float> & filterbank, std::vector<float> & window);

}  // namespace transcribe::whisper
