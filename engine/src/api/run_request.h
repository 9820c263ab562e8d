// A recognition request checked against what the model declares: ranges,
// timestamp granularity, languages, the prompting rules, the advisories for
// controls the model ignores, and the preparation of the prompting text.
#pragma once

#include "base/internal.h"
#include "base/model.h"

namespace transcribe {

// The first rule the request breaks, or 0.
transcribe_status validate_run_request(const transcribe_model & model, const transcribe_run_params & params);

// One warning per requested control the model has no switch for.
void log_run_advisories(const transcribe_model & model, const transcribe_run_params & params);

// Drops what the model cannot take (with a warning), turns empty texts into
// NULL and refuses text that spells out a control token.
transcribe_status prepare_prompting(const transcribe_model & model, transcribe_run_params & params);

}  // namespace transcribe
