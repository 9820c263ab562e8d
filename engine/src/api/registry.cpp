/*
 * Maps an architecture name to the function table of the family that implements it, and bundles
 * that lookup with the loaders for two families' bin formats. The table is a constant array of
 * names and pointers, searched from front to back on each lookup. The loader never touches the
 * array: it receives a Families value holding the lookup function and the loader pairs. Adding a
 * family means including its header and adding one row.
 */
#include "api/registry.h"

#include "arch/canary/canary.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "arch/cohere_v2/cohere_v2.h"
#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/gigaam/gigaam.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_speech/granite_speech.h"
#include "arch/granite_speech_nar/granite_nar.h"
#include "arch/medasr/medasr.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moss/moss.h"
#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "arch/parakeet/parakeet.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/sava/sava.h"
#include "arch/sensevoice/sensevoice.h"
#include "arch/silero_vad/silero_vad.h"
#include "arch/smart_turn/smart_turn.h"
#include "arch/sortformer/sortformer.h"
#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/whisper/whisper.h"

#include <cstring>

namespace transcribe {
namespace {

struct Entry {
    // Fixed here, not taken from the table, so the lookup holds whatever a family's table says.
    const char * name;
    // Points at a table with static storage in the family's own code, which is what allows the
    // array to be constexpr. Nothing here is owned or freed.
    const ArchOps * ops;
};

// In lookup order.
constexpr Entry kRegistry[] = {
    {"parakeet", &parakeet::arch},
    {"cohere_asr", &cohere::arch},
    {"canary", &canary::arch},
    {"qwen3_asr", &qwen3_asr::arch},
    {"voxtral", &voxtral::arch},
    {"voxtral_realtime", &voxtral_realtime::arch},
    {"canary_qwen", &canary_qwen::arch},
    {"whisper", &whisper::arch},
    {"moonshine", &moonshine::arch},
    {"moonshine_streaming", &moonshine_streaming::arch},
    {"sensevoice", &sensevoice::arch},
    {"funasr_nano", &funasr_nano::arch},
    {"gigaam", &gigaam::arch},
    {"granite_speech", &granite::arch},
    {"granite_speech_nar", &granite_nar::arch},
    {"medasr", &medasr::arch},
    {"moss", &moss::arch},
    {"sortformer", &sortformer::arch},
    {"granite_speech5_ctc", &granite5_ctc::arch},
    {"ecapa_tdnn", &ecapa_tdnn::arch},
    {"silero_vad", &silero_vad::arch},
    {"smart_turn", &smart_turn::arch},
    {"sava", &sava::arch},
    {"nemotron3_diar", &nemotron3_diar::arch},
    {"cohere_v2", &cohere_v2::arch},
};

}  // namespace

const ArchOps * find_arch(const char * architecture) {
    // strcmp must not be given NULL, so a missing name is answered like an unknown one.
    if (architecture == nullptr) return nullptr;
    for (const Entry & e : kRegistry) {
        // The whole string is compared, with case, so "canary_qwen" passes over the "canary" row
        // and matches its own; the order of rows does not matter while the names differ.
        if (std::strcmp(architecture, e.name) == 0) return e.ops;
    }
    return nullptr;
}

const Families & registered_families() {
    // A static constant, so the returned reference stays valid for the whole program and needs no
    // initialisation at run time. The initialisers go by position: the lookup, then the whisper
    // pair, then the silero_vad pair, each with the header loader before the weights loader.
    static constexpr Families families{
        find_arch,
        {whisper::load_from_bin_header, whisper::load_from_bin_weights},
        {silero_vad::load_from_bin_header, silero_vad::load_from_bin_weights},
    };
    return families;
}

}  // namespace transcribe
