/* The interface as a C11 program sees it: only transcribe.h. */
#include "transcribe.h"

#include <stdio.h>
#include <string.h>

/* CHECK is what raises both counters. The passed count and the exit status at the end of main come
   from them, so a condition tested outside the macro would go unreported. */
static int failures = 0;
static int checks = 0;

/* A failed condition is printed and counted, and the run goes on, so one run shows all the
   mismatches. The condition is evaluated once. The do/while (0) wrapper makes the macro a single
   statement that takes a semicolon, even in an if without braces. */
#define CHECK(cond)                                                  \
    do {                                                             \
        ++checks;                                                    \
        if (!(cond)) {                                               \
            ++failures;                                              \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                            \
    } while (0)

static void check_text(transcribe_status s, const char * want) {
    /* __LINE__ expands here, so a mismatch is reported at this line with the name want, not at the
       caller's line or with the expected text. */
    CHECK(strcmp(transcribe_status_string(s), want) == 0);
}

int main(void) {
    check_text(0, "ok");
    check_text(14, "caller-owned struct missing or has bad struct_size");
    check_text(21, "input audio too short");
    /* Codes on both sides of the known ones, 22 above and -1 below, must give a real fallback
       string. A null result would break the strcmp in check_text. */
    check_text(22, "unknown status");
    check_text(-1, "unknown status");
    CHECK(strcmp(transcribe_version(), "0.6.0") == 0);

    transcribe_model_load_params lp;
    /* Filling the struct with ones first makes a forgotten field visible: pointers are then not
       null and integers not zero. The same step comes before each init call below. */
    memset(&lp, 0xff, sizeof lp);
    CHECK(transcribe_model_load_params_init(&lp) == &lp);
    /* sizeof is worked out by the C compiler here, so equality also shows that the library and a C
       caller agree on the size of the struct. */
    CHECK(lp.struct_size == sizeof lp && lp.backend == 0 && lp.device == NULL && !lp.no_mmap && !lp.metadata_only);

    transcribe_session_params sp;
    memset(&sp, 0xff, sizeof sp);
    transcribe_session_params_init(&sp);
    CHECK(sp.struct_size == sizeof sp && sp.n_threads == 0 && sp.precision == 0 && sp.n_ctx == 0);

    transcribe_run_params rp;
    memset(&rp, 0xff, sizeof rp);
    transcribe_run_params_init(&rp);
    CHECK(rp.struct_size == sizeof rp && rp.task == TRANSCRIBE_TASK_TRANSCRIBE);
    CHECK(rp.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO && rp.pnc == 0 && rp.itn == 0 && rp.diarize == 0);
    CHECK(rp.language == NULL && rp.target_language == NULL && !rp.keep_special_tokens && rp.extension == NULL);
    /* family_option has to be -1, so merely zeroing the struct would not be a correct
       initialisation. */
    CHECK(rp.family_option == -1 && rp.vocabulary == NULL && rp.n_vocabulary == 0);
    CHECK(rp.prompt == NULL && rp.prefix == NULL && rp.transcript_style == 0);

    transcribe_capabilities cp;
    memset(&cp, 0xff, sizeof cp);
    transcribe_capabilities_init(&cp);
    CHECK(cp.struct_size == sizeof cp && cp.sample_rate == 0 && cp.n_languages == 0 && cp.languages == NULL);
    CHECK(cp.timestamp_granularity == 0 && !cp.lang_detect && !cp.translate && !cp.streaming);
    CHECK(cp.max_audio_ms == 0 && cp.n_translate_targets == 0 && cp.translate_targets == NULL);

    transcribe_segment sg;
    memset(&sg, 0xff, sizeof sg);
    transcribe_segment_init(&sg);
    CHECK(sg.struct_size == sizeof sg && sg.t0_ms == 0 && sg.t1_ms == 0 && sg.first_word == 0 && sg.n_words == 0);
    CHECK(sg.first_token == 0 && sg.n_tokens == 0 && sg.text == NULL && sg.speaker_id == 0);

    transcribe_word wd;
    memset(&wd, 0xff, sizeof wd);
    transcribe_word_init(&wd);
    CHECK(wd.struct_size == sizeof wd && wd.t0_ms == 0 && wd.seg_index == 0 && wd.reserved == 0 && wd.text == NULL);

    transcribe_token tk;
    memset(&tk, 0xff, sizeof tk);
    transcribe_token_init(&tk);
    /* Comparing a float exactly with 0.0f works here: with all bits set, an IEEE float is a NaN,
       which equals nothing, so an untouched p fails. */
    CHECK(tk.struct_size == sizeof tk && tk.id == 0 && tk.p == 0.0f && tk.t1_ms == 0 && tk.word_index == 0 && tk.text == NULL);

    transcribe_speaker_segment ss;
    memset(&ss, 0xff, sizeof ss);
    transcribe_speaker_segment_init(&ss);
    CHECK(ss.struct_size == sizeof ss && ss.t0_ms == 0 && ss.speaker_id == 0 && ss.score == 0.0f);

    transcribe_timings tm;
    memset(&tm, 0xff, sizeof tm);
    transcribe_timings_init(&tm);
    CHECK(tm.struct_size == sizeof tm && tm.load_ms == 0.0f && tm.decode_ms == 0.0f);

    transcribe_device_info di;
    memset(&di, 0xff, sizeof di);
    transcribe_device_info_init(&di);
    CHECK(di.struct_size == sizeof di && di.name == NULL && di.backend == NULL && di.memory_free == 0);
    CHECK(di.type == TRANSCRIBE_DEVICE_CPU && di.reserved == 0 && di.extra_id == NULL);

    transcribe_diarize_session_params dsp;
    memset(&dsp, 0xff, sizeof dsp);
    transcribe_diarize_session_params_init(&dsp);
    CHECK(dsp.struct_size == sizeof dsp && dsp.n_threads == 0);

    transcribe_diarize_params dp;
    memset(&dp, 0xff, sizeof dp);
    transcribe_diarize_params_init(&dp);
    CHECK(dp.struct_size == sizeof dp && dp.extension == NULL);

    /* A null argument has to come back as null instead of being written through. */
    CHECK(transcribe_run_params_init(NULL) == NULL);

    printf("c_interface: %d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
