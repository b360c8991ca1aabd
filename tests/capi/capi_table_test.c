/* The C interface from a C99 program that knows nothing but kovrel_update.h:
 * built natively against libkovrel_update.so, and by clang for the MSVC ABI
 * against kovrel_update.dll's import library (run under Wine). First a
 * table of bad input, each a code and a message with nothing written; then
 * jobs against a served update that tests/capi/run_consumer.py prepared:
 * a check, a refused signature, two updates of one installation at once
 * (the second busy, the first cancelled), a destroy while a job runs, an
 * update staged and handed back without its helper started, and last a
 * real update polled to its end, whose helper finishes after this program
 * exits.
 *
 *   capi_table_test <manifest URL> <trusted key> <untrusted key> <work dir>
 * The work dir holds the installations "check", "refused", "busy",
 * "destroy", "nolaunch" and "update", each at the build before the served
 * one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovrel_update.h"

/* Counts failures instead of stopping at the first one, and main turns the total into the exit
   status. It is a plain int without a lock, so the job callbacks leave it alone and only record
   into struct Seen. */
static int failures = 0;
/* These four point into argv and stay NULL until main has seen all four arguments. The bad-input
   cases run before that, so they take their values from base_config. */
static const char* manifest_url;
static const char* trusted_key;
static const char* untrusted_key;
static const char* work_dir;

/* The do/while makes the macro one statement, so it can follow an unbraced if, as in
   check_bad_input. The message arguments are evaluated only on failure and after the condition, so
   last_message() there reads the text left by the call just tested. Execution goes on after a
   failure, so later lines must cope with a failed check. */
#define CHECK(condition, ...)                                             \
    do {                                                                  \
        if (!(condition)) {                                               \
            ++failures;                                                   \
            printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #condition); \
            printf(__VA_ARGS__);                                          \
            printf("\n");                                                 \
        }                                                                 \
    } while (0)

/* Returns a static buffer that the next call overwrites. A caller that wants to compare two
   messages has to copy the first, as check_bad_input does. */
static const char* last_message(void) {
    static char text[2048];
    size_t needed = 0;
    if (kovrel_update_last_message(text, sizeof text, &needed) != KOVREL_UPDATE_OK)
        strcpy(text, "(too long)");
    return text;
}

/* A path that does not fit is cut off by snprintf without a report. With the work dir "/tmp/w" and
   the name "busy" the result is "/tmp/w/busy". */
static void path_in_work(char* out, size_t size, const char* name) {
    snprintf(out, size, "%s/%s", work_dir, name);
}

/* A config that create accepts: good_utf8 changes only install_dir and expects OK. Each bad case
   spoils one field of it, so the code that comes back can be laid to that field. None of the jobs
   built from it is started. */
static kovrel_update_config base_config(void) {
    kovrel_update_config config;
    /* Zeroes the flags, the reserved field and the optional strings, so a case has to set only
       what it is about. */
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    config.kind = KOVREL_UPDATE_JOB_CHECK;
    config.manifest = "http://127.0.0.1:1/manifest.json";
    config.install_dir = "never-made";
    return config;
}

/* ---- bad input: one call each, its code and a message --------------------- */

static char bad_utf8_cut[] = "dir-\xC3";                  /* a sequence cut short */
/* C0 carries the bits 00000 and AF the bits 101111, which together give 0x2F. A decoder that skips
   the shortest-form rule would see a path separator here. */
static char bad_utf8_overlong[] = "dir-\xC0\xAF";         /* "/" in two bytes */
/* The payload bits 1101, 100000 and 000000 join to 0xD800, the first surrogate, which UTF-8 may
   not encode. */
static char bad_utf8_surrogate[] = "dir-\xED\xA0\x80";    /* U+D800 */
/* The payload bits 100, 010000, 000000 and 000000 join to 0x110000, exactly one past the last code
   point. */
static char bad_utf8_too_high[] = "dir-\xF4\x90\x80\x80"; /* above U+10FFFF */

/* Takes the config by value and gives back the code of the create call, destroying the job if one
   was made. A case that unexpectedly succeeds therefore leaks nothing and simply shows the wrong
   code. */
static kovrel_update_code create_with(kovrel_update_config config) {
    /* A non-NULL value that points to nothing, so that a failed create has to write NULL itself.
       Starting from NULL would hide a create that never touched *job. */
    kovrel_update_job* job = (kovrel_update_job*)1;
    const kovrel_update_code code = kovrel_update_job_create(&config, &job);
    if (code == KOVREL_UPDATE_OK) {
        kovrel_update_job_destroy(job);
    } else if (job != NULL) {
        ++failures;
        printf("FAILED: a failed create left *job set\n");
    }
    return code;
}

static kovrel_update_code null_config(void) {
    kovrel_update_job* job = (kovrel_update_job*)1;
    const kovrel_update_code code = kovrel_update_job_create(NULL, &job);
    /* The same demand as in create_with: a failed create must clear *job. If it did not, -1
       replaces the code so that the row does not match. */
    return job == NULL ? code : -1;
}
static kovrel_update_code null_job_out(void) {
    kovrel_update_config config = base_config();
    return kovrel_update_job_create(&config, NULL);
}
static kovrel_update_code size_zero(void) {
    kovrel_update_config config = base_config();
    config.size = 0;
    return create_with(config);
}
static kovrel_update_code size_too_small(void) {
    kovrel_update_config config = base_config();
    /* One byte short, the nearest wrong size below the right one. */
    config.size = sizeof config - 1;
    return create_with(config);
}
static kovrel_update_code size_too_large(void) {
    kovrel_update_config config = base_config();
    /* Imitates a caller built with a later, longer struct, which is why the table expects TOO_NEW
       and not BAD_ARGUMENT. The object passed still has the ordinary length, so the size must be
       turned down before anything beyond it is read. */
    config.size = sizeof config + 8;
    return create_with(config);
}
static kovrel_update_code unknown_flag(void) {
    kovrel_update_config config = base_config();
    config.flags = 0x80000000u;
    return create_with(config);
}
static kovrel_update_code unknown_kind(void) {
    kovrel_update_config config = base_config();
    config.kind = 9;
    return create_with(config);
}
static kovrel_update_code reserved_set(void) {
    kovrel_update_config config = base_config();
    config.reserved = 1;
    return create_with(config);
}
static kovrel_update_code null_manifest(void) {
    kovrel_update_config config = base_config();
    config.manifest = NULL;
    return create_with(config);
}
static kovrel_update_code empty_install_dir(void) {
    kovrel_update_config config = base_config();
    config.install_dir = "";
    return create_with(config);
}
/* The four malformed strings go through four different fields: install_dir, manifest,
   downloads_dir and ca_file. A field that is passed on without a UTF-8 check would thus show up in
   its own row. */
static kovrel_update_code utf8_cut(void) {
    kovrel_update_config config = base_config();
    config.install_dir = bad_utf8_cut;
    return create_with(config);
}
static kovrel_update_code utf8_overlong(void) {
    kovrel_update_config config = base_config();
    config.manifest = bad_utf8_overlong;
    return create_with(config);
}
static kovrel_update_code utf8_surrogate(void) {
    kovrel_update_config config = base_config();
    config.downloads_dir = bad_utf8_surrogate;
    return create_with(config);
}
static kovrel_update_code utf8_too_high(void) {
    kovrel_update_config config = base_config();
    config.ca_file = bad_utf8_too_high;
    return create_with(config);
}
/* The counterpart to the four cases above. It holds sequences of two, three and four bytes, so a
   check that simply turned down everything beyond ASCII would fail here. */
static kovrel_update_code good_utf8(void) {
    kovrel_update_config config = base_config();
    config.install_dir =
        "spiel-\xC3\xBC-\xE6\xB8\xB8\xE6\x88\x8F-\xF0\x9F\x8E\xAE"; /* u-umlaut, CJK, an emoji */
    return create_with(config);
}
static kovrel_update_code null_start(void) { return kovrel_update_job_start(NULL); }
static kovrel_update_code null_cancel(void) { return kovrel_update_job_cancel(NULL); }
static kovrel_update_code null_wait(void) { return kovrel_update_job_wait(NULL, 0); }
static kovrel_update_code null_key_job(void) { return kovrel_update_job_add_trusted_key(NULL, "key.pub"); }
static kovrel_update_code null_poll_job(void) {
    kovrel_update_progress progress;
    /* The size is valid here, so the NULL job is the only thing wrong with the call.
       null_result_job does the same. */
    progress.size = sizeof progress;
    return kovrel_update_job_poll(NULL, &progress);
}
static kovrel_update_code null_result_job(void) {
    kovrel_update_result result;
    result.size = sizeof result;
    return kovrel_update_job_result(NULL, &result);
}
static kovrel_update_code null_text_job(void) {
    char text[8];
    return kovrel_update_job_text(NULL, KOVREL_UPDATE_TEXT_MESSAGE, text, sizeof text, NULL);
}
/* Destroy returns nothing, so the OK is supplied here. The row passes if the call comes back at
   all. */
static kovrel_update_code null_destroy(void) {
    kovrel_update_job_destroy(NULL);
    return KOVREL_UPDATE_OK;
}

/* Calls on a job that was made but never started. */
typedef kovrel_update_code (*JobCall)(kovrel_update_job* job);
/* Runs one call on a fresh, unstarted job and keeps its code across the destroy. check_bad_input
   reads the last message only after this returns, so these rows also need destroy to leave the
   message of the failed call in place. */
static kovrel_update_code on_new_job(JobCall call) {
    kovrel_update_config config = base_config();
    kovrel_update_job* job = NULL;
    if (kovrel_update_job_create(&config, &job) != KOVREL_UPDATE_OK) return -1;
    {
        const kovrel_update_code code = call(job);
        kovrel_update_job_destroy(job);
        return code;
    }
}
static kovrel_update_code poll_null(kovrel_update_job* job) { return kovrel_update_job_poll(job, NULL); }
static kovrel_update_code poll_small(kovrel_update_job* job) {
    kovrel_update_progress progress;
    progress.size = 8;
    return kovrel_update_job_poll(job, &progress);
}
static kovrel_update_code poll_large(kovrel_update_job* job) {
    /* Two elements give the call real memory for the doubled size it is told about, so even a
       library that wrote that much would stay inside the array. */
    kovrel_update_progress progress[2];
    progress[0].size = sizeof progress;
    return kovrel_update_job_poll(job, progress);
}
/* Polling is allowed before the start, unlike result, cancel, wait and text, which answer
   NOT_STARTED. The phase has to be STARTING too, and -1 makes the row fail if it is not. */
static kovrel_update_code poll_new(kovrel_update_job* job) {
    kovrel_update_progress progress;
    progress.size = sizeof progress;
    {
        const kovrel_update_code code = kovrel_update_job_poll(job, &progress);
        return code == KOVREL_UPDATE_OK && progress.phase == KOVREL_UPDATE_PHASE_STARTING ? code : -1;
    }
}
static kovrel_update_code result_null(kovrel_update_job* job) { return kovrel_update_job_result(job, NULL); }
/* Both this size and the missing start are wrong, and the table expects BAD_ARGUMENT. The
   arguments must therefore be judged before the state of the job. */
static kovrel_update_code result_small(kovrel_update_job* job) {
    kovrel_update_result result;
    result.size = 4;
    return kovrel_update_job_result(job, &result);
}
static kovrel_update_code result_before_start(kovrel_update_job* job) {
    kovrel_update_result result;
    result.size = sizeof result;
    return kovrel_update_job_result(job, &result);
}
static kovrel_update_code cancel_before_start(kovrel_update_job* job) {
    return kovrel_update_job_cancel(job);
}
/* The timeout must not matter: a job that was never started is to be reported as NOT_STARTED, not
   as still running. */
static kovrel_update_code wait_before_start(kovrel_update_job* job) {
    return kovrel_update_job_wait(job, 10);
}
static kovrel_update_code text_before_start(kovrel_update_job* job) {
    char text[64];
    return kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_MESSAGE, text, sizeof text, NULL);
}
/* text_before_start differs only in asking for a known kind and gets NOT_STARTED. Here
   BAD_ARGUMENT is expected, so the kind has to be checked before the job's state. */
static kovrel_update_code text_unknown(kovrel_update_job* job) {
    char text[64];
    return kovrel_update_job_text(job, 99, text, sizeof text, NULL);
}
static kovrel_update_code text_null_buffer_with_size(kovrel_update_job* job) {
    return kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_PROGRESS_NAME, NULL, 16, NULL);
}
static kovrel_update_code key_null(kovrel_update_job* job) {
    return kovrel_update_job_add_trusted_key(job, NULL);
}
static kovrel_update_code key_bad_utf8(kovrel_update_job* job) {
    return kovrel_update_job_add_trusted_key(job, bad_utf8_overlong);
}
/* The table holds functions without parameters, so each call that needs a job gets a wrapper that
   passes it through on_new_job. A new case of that sort needs the call, its wrapper and a row. */
static kovrel_update_code new_null_poll(void) { return on_new_job(poll_null); }
static kovrel_update_code new_small_poll(void) { return on_new_job(poll_small); }
static kovrel_update_code new_large_poll(void) { return on_new_job(poll_large); }
static kovrel_update_code new_poll(void) { return on_new_job(poll_new); }
static kovrel_update_code new_null_result(void) { return on_new_job(result_null); }
static kovrel_update_code new_small_result(void) { return on_new_job(result_small); }
static kovrel_update_code new_result(void) { return on_new_job(result_before_start); }
static kovrel_update_code new_cancel(void) { return on_new_job(cancel_before_start); }
static kovrel_update_code new_wait(void) { return on_new_job(wait_before_start); }
static kovrel_update_code new_text(void) { return on_new_job(text_before_start); }
static kovrel_update_code new_text_unknown(void) { return on_new_job(text_unknown); }
static kovrel_update_code new_text_null_buffer(void) { return on_new_job(text_null_buffer_with_size); }
static kovrel_update_code new_key_null(void) { return on_new_job(key_null); }
static kovrel_update_code new_key_bad_utf8(void) { return on_new_job(key_bad_utf8); }

struct Case {
    const char* name;
    kovrel_update_code (*call)(void);
    kovrel_update_code expected;
};

/* The order of rows matters a little: a failing row must leave a message different from the one
   found before it. Two neighbours that produce the same text would make the second fail, even with
   the right code. */
static const struct Case bad_input[] = {
    {"config NULL", null_config, KOVREL_UPDATE_BAD_ARGUMENT},
    {"job out NULL", null_job_out, KOVREL_UPDATE_BAD_ARGUMENT},
    {"config size 0", size_zero, KOVREL_UPDATE_BAD_ARGUMENT},
    {"config size too small", size_too_small, KOVREL_UPDATE_BAD_ARGUMENT},
    {"config size larger than known", size_too_large, KOVREL_UPDATE_TOO_NEW},
    {"unknown flag", unknown_flag, KOVREL_UPDATE_TOO_NEW},
    {"unknown kind", unknown_kind, KOVREL_UPDATE_BAD_ARGUMENT},
    {"reserved set", reserved_set, KOVREL_UPDATE_BAD_ARGUMENT},
    {"manifest NULL", null_manifest, KOVREL_UPDATE_BAD_ARGUMENT},
    {"install_dir empty", empty_install_dir, KOVREL_UPDATE_BAD_ARGUMENT},
    {"UTF-8 cut short", utf8_cut, KOVREL_UPDATE_BAD_ARGUMENT},
    {"UTF-8 overlong", utf8_overlong, KOVREL_UPDATE_BAD_ARGUMENT},
    {"UTF-8 surrogate", utf8_surrogate, KOVREL_UPDATE_BAD_ARGUMENT},
    {"UTF-8 above U+10FFFF", utf8_too_high, KOVREL_UPDATE_BAD_ARGUMENT},
    {"UTF-8 of three scripts", good_utf8, KOVREL_UPDATE_OK},
    {"start NULL", null_start, KOVREL_UPDATE_BAD_ARGUMENT},
    {"cancel NULL", null_cancel, KOVREL_UPDATE_BAD_ARGUMENT},
    {"wait NULL", null_wait, KOVREL_UPDATE_BAD_ARGUMENT},
    {"add key to NULL", null_key_job, KOVREL_UPDATE_BAD_ARGUMENT},
    {"poll NULL job", null_poll_job, KOVREL_UPDATE_BAD_ARGUMENT},
    {"result NULL job", null_result_job, KOVREL_UPDATE_BAD_ARGUMENT},
    {"text NULL job", null_text_job, KOVREL_UPDATE_BAD_ARGUMENT},
    {"destroy NULL", null_destroy, KOVREL_UPDATE_OK},
    {"poll into NULL", new_null_poll, KOVREL_UPDATE_BAD_ARGUMENT},
    {"poll size too small", new_small_poll, KOVREL_UPDATE_BAD_ARGUMENT},
    {"poll size larger than known", new_large_poll, KOVREL_UPDATE_TOO_NEW},
    {"poll before start", new_poll, KOVREL_UPDATE_OK},
    {"result into NULL", new_null_result, KOVREL_UPDATE_BAD_ARGUMENT},
    {"result size too small", new_small_result, KOVREL_UPDATE_BAD_ARGUMENT},
    {"result before start", new_result, KOVREL_UPDATE_NOT_STARTED},
    {"cancel before start", new_cancel, KOVREL_UPDATE_NOT_STARTED},
    {"wait before start", new_wait, KOVREL_UPDATE_NOT_STARTED},
    {"text before start", new_text, KOVREL_UPDATE_NOT_STARTED},
    {"text of no kind", new_text_unknown, KOVREL_UPDATE_BAD_ARGUMENT},
    {"text into NULL with a size", new_text_null_buffer, KOVREL_UPDATE_BAD_ARGUMENT},
    {"trusted key NULL", new_key_null, KOVREL_UPDATE_BAD_ARGUMENT},
    {"trusted key not UTF-8", new_key_bad_utf8, KOVREL_UPDATE_BAD_ARGUMENT},
};

static void check_bad_input(void) {
    size_t i;
    for (i = 0; i < sizeof bad_input / sizeof bad_input[0]; ++i) {
        const struct Case* c = &bad_input[i];
        char before[2048];
        kovrel_update_code code;
        /* The copy is needed because last_message reuses its buffer: comparing two of its results
           directly would compare the buffer with itself. Both arrays hold 2048 bytes, so the text
           fits. */
        strcpy(before, last_message());
        code = c->call();
        CHECK(code == c->expected, "%s: %s (%d), expected %s (%d); message: %s", c->name,
              kovrel_update_code_name(code), (int)code, kovrel_update_code_name(c->expected),
              (int)c->expected, last_message());
        /* Rows that expect OK are left out, since a successful call owes no message. For the
           others an unchanged text counts as a failure, because it could be left over from an
           earlier call. */
        if (c->expected != KOVREL_UPDATE_OK)
            CHECK(last_message()[0] != '\0' && strcmp(before, last_message()) != 0,
                  "%s: no message of its own", c->name);
    }
    printf("bad input: %u cases\n", (unsigned)(sizeof bad_input / sizeof bad_input[0]));
}

/* A text into buffers of every size up to the one it needs. */
static void check_buffers(void) {
    char full[256];
    size_t needed = 0, size;
    kovrel_update_job_cancel(NULL); /* leaves a message of known length */
    /* A NULL buffer of size 0 is the way to ask for the length alone. */
    CHECK(kovrel_update_last_message(NULL, 0, &needed) == KOVREL_UPDATE_BUFFER_TOO_SMALL, "NULL, 0");
    /* The needed size includes the terminating null: the text has 37 characters, so 38 is
       expected. */
    CHECK(needed == strlen("kovrel_update_job_cancel: job is NULL") + 1, "needed %u", (unsigned)needed);
    /* Tries the sizes 1 to 37, all too small for the 38 bytes. The needed size has to stay the
       same throughout, so a failed read must not replace the message it was asked for. */
    for (size = 1; size < needed; ++size) {
        char small[256];
        size_t asked = 0;
        /* The filler shows whether a refused call wrote anything at the start of the buffer, be it
           a cut-off text or just a terminator. */
        memset(small, 'x', sizeof small);
        CHECK(kovrel_update_last_message(small, size, &asked) == KOVREL_UPDATE_BUFFER_TOO_SMALL, "size %u",
              (unsigned)size);
        CHECK(asked == needed && small[0] == 'x', "size %u: needed %u, first byte %c", (unsigned)size,
              (unsigned)asked, small[0]);
    }
    /* Exactly 38 bytes must be enough, which catches a comparison that is off by one. It also
       shows that the pointer for the needed size may be NULL. */
    CHECK(kovrel_update_last_message(full, needed, NULL) == KOVREL_UPDATE_OK, "exact size");
    CHECK(strcmp(full, "kovrel_update_job_cancel: job is NULL") == 0, "text %s", full);
    CHECK(strcmp(kovrel_update_code_name(KOVREL_UPDATE_BUSY), "busy") == 0 &&
              strcmp(kovrel_update_code_name(KOVREL_UPDATE_BUFFER_TOO_SMALL), "buffer_too_small") == 0 &&
              strcmp(kovrel_update_code_name(-5), "unknown") == 0,
          "code names");
    /* Sets the version compiled in from the header against the one the loaded library reports, so
       a header and library that do not belong together are noticed. */
    CHECK(kovrel_update_abi_version() == KOVREL_UPDATE_ABI_VERSION, "ABI version %d",
          (int)kovrel_update_abi_version());
}

/* ---- jobs against the served update --------------------------------------- */

struct Seen {
    int progress_calls;
    int lines;
    int signed_line;
    int phases; /* a bit per phase seen */
};

/* The context is the struct Seen that make_job_with put into the config. It lives on the stack of
   the check, so the job has to be destroyed before that check returns. */
static void KOVREL_UPDATE_CALL on_progress(void* context, const kovrel_update_progress* progress) {
    struct Seen* seen = (struct Seen*)context;
    ++seen->progress_calls;
    /* A phase numbered 3 would set bit 3, adding 8 to the mask. The limit keeps the shift within a
       signed int, where 1 << 31 would overflow; phases outside it are counted as calls but not
       recorded. */
    if (progress->phase >= 0 && progress->phase < 31) seen->phases |= 1 << progress->phase;
}

/* Finds the line by its English wording, so rewording it in the library makes check_check fail
   although the signature was checked. */
static void KOVREL_UPDATE_CALL on_line(void* context, int32_t kind, const char* text) {
    struct Seen* seen = (struct Seen*)context;
    ++seen->lines;
    if (kind == KOVREL_UPDATE_LINE_INFO && strstr(text, "manifest signed by trusted key") != NULL)
        seen->signed_line = 1;
}

/* Creates a job, adds its key and starts it. NULL comes back only when create failed. If the key
   or the start failed, the failure is counted but the job is still returned, so the caller must go
   on to destroy it. */
static kovrel_update_job* make_job_with(int32_t kind, uint32_t flags, const char* install, const char* key,
                                        uint64_t max_rate, struct Seen* seen) {
    /* This buffer and the config end with the function, while the started job runs on. */
    char dir[1024];
    kovrel_update_config config;
    kovrel_update_job* job = NULL;
    memset(&config, 0, sizeof config);
    path_in_work(dir, sizeof dir, install);
    config.size = sizeof config;
    config.kind = kind;
    config.flags = flags;
    config.manifest = manifest_url;
    config.install_dir = dir;
    config.max_rate = max_rate;
    /* Without a struct Seen the callbacks stay NULL from the memset, and the job runs without
       reporting to anyone. */
    if (seen) {
        config.progress_callback = on_progress;
        config.line_callback = on_line;
        config.callback_context = seen;
    }
    if (kovrel_update_job_create(&config, &job) != KOVREL_UPDATE_OK) {
        ++failures;
        printf("FAILED: create for %s: %s\n", install, last_message());
        return NULL;
    }
    /* The key goes in before the start, and the || skips the start when adding the key failed. */
    if (kovrel_update_job_add_trusted_key(job, key) != KOVREL_UPDATE_OK ||
        kovrel_update_job_start(job) != KOVREL_UPDATE_OK) {
        ++failures;
        printf("FAILED: start for %s: %s\n", install, last_message());
    }
    return job;
}

static kovrel_update_job* make_job(int32_t kind, const char* install, const char* key, uint64_t max_rate,
                                   struct Seen* seen) {
    return make_job_with(kind, 0, install, key, max_rate, seen);
}

/* Gives up after 1200 waits of 100 each, so a stuck job fails its check instead of hanging the
   program. RUNNING then comes back as the answer, which no caller expects. Any other code ends the
   loop at once. */
static kovrel_update_code wait_end(kovrel_update_job* job) {
    kovrel_update_code code;
    int i;
    for (i = 0; i < 1200; ++i) {
        code = kovrel_update_job_wait(job, 100);
        if (code != KOVREL_UPDATE_RUNNING) return code;
    }
    return KOVREL_UPDATE_RUNNING;
}

/* Has its own static buffer, apart from that of last_message, so one CHECK can print both. Two
   results of this function in one call would show the same text. */
static const char* job_message(kovrel_update_job* job) {
    static char text[4096];
    if (kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_MESSAGE, text, sizeof text, NULL) != KOVREL_UPDATE_OK)
        strcpy(text, "(no message)");
    return text;
}

/* Polls until the job is downloading with bytes received. */
static int wait_downloading(kovrel_update_job* job) {
    int i;
    for (i = 0; i < 600; ++i) {
        kovrel_update_progress progress;
        progress.size = sizeof progress;
        if (kovrel_update_job_poll(job, &progress) != KOVREL_UPDATE_OK) return 0;
        /* The phase alone is not enough: received bytes prove that the transfer is really under
           way. */
        if (progress.phase == KOVREL_UPDATE_PHASE_DOWNLOADING && progress.bytes_done > 0) return 1;
        /* Serves as the pause between polls and also notices a job that ended early. The caller
           gets 0 for that just as it does when all 600 rounds pass. */
        if (kovrel_update_job_wait(job, 50) != KOVREL_UPDATE_RUNNING) return 0;
    }
    return 0;
}

static void check_check(void) {
    struct Seen seen = {0, 0, 0, 0};
    kovrel_update_job* job = make_job(KOVREL_UPDATE_JOB_CHECK, "check", trusted_key, 0, &seen);
    kovrel_update_result result;
    char signer[64];
    size_t needed = 0;
    if (!job) return;
    CHECK(wait_end(job) == KOVREL_UPDATE_OK, "check: %s", job_message(job));
    result.size = sizeof result;
    CHECK(kovrel_update_job_result(job, &result) == KOVREL_UPDATE_OK, "check result: %s", last_message());
    /* The builds 7 and 8 are those that the preparing script has to install and serve, so a change
       there must be made here too. */
    CHECK(result.update_available == 1 && result.installed_build == 7 && result.offered_build == 8 &&
              result.signed_manifest == 1 && result.bytes_to_fetch > 0,
          "check: available %d installed %d offered %d signed %d to fetch %lu", (int)result.update_available,
          (int)result.installed_build, (int)result.offered_build, (int)result.signed_manifest,
          (unsigned long)result.bytes_to_fetch);
    CHECK(seen.signed_line == 1, "check: no line on the trusted key (%d lines)", seen.lines);
    /* One byte has room only for the terminator, so any real signer name must be refused. The size
       reported here is compared with the length of the actual text in the next check. */
    CHECK(kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_SIGNER, signer, 1, &needed) ==
                  KOVREL_UPDATE_BUFFER_TOO_SMALL &&
              needed > 1,
          "signer into one byte: needed %u", (unsigned)needed);
    CHECK(kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_SIGNER, signer, sizeof signer, NULL) ==
                  KOVREL_UPDATE_OK &&
              strlen(signer) + 1 == needed,
          "signer %s", signer);
    /* After its end a job can still be read, but it can be neither cancelled nor run again: both
       calls answer ENDED. */
    CHECK(kovrel_update_job_cancel(job) == KOVREL_UPDATE_ENDED, "cancel after the end");
    CHECK(kovrel_update_job_start(job) == KOVREL_UPDATE_ENDED, "start after the end");
    kovrel_update_job_destroy(job);
}

static void check_refused(void) {
    kovrel_update_job* job = make_job(KOVREL_UPDATE_JOB_UPDATE, "refused", untrusted_key, 0, NULL);
    if (!job) return;
    CHECK(wait_end(job) == KOVREL_UPDATE_REFUSED, "untrusted key: %s", job_message(job));
    CHECK(job_message(job)[0] != '\0', "refused without a message");
    kovrel_update_job_destroy(job);
}

/* Two updates of one installation: the second finds it busy; the first,
 * slowed down, is cancelled mid-download. */
static void check_busy_and_cancel(void) {
    /* The rate limit keeps this download going long enough for the second job to start and end in
       the meantime. */
    kovrel_update_job* first = make_job(KOVREL_UPDATE_JOB_UPDATE, "busy", trusted_key, 64 * 1024, NULL);
    kovrel_update_job* second;
    if (!first) return;
    /* Starting a running job again is answered with RUNNING and must not disturb it, as the checks
       below still use it. */
    CHECK(kovrel_update_job_start(first) == KOVREL_UPDATE_RUNNING, "second start");
    /* Waiting for bytes makes sure the first job is well into its work on the installation.
       Starting the second at once would leave it to chance which of the two finds the other. */
    CHECK(wait_downloading(first), "the first job never downloaded: %s", job_message(first));
    second = make_job(KOVREL_UPDATE_JOB_UPDATE, "busy", trusted_key, 0, NULL);
    if (second) {
        /* The start itself succeeds, or make_job would have counted a failure. BUSY arrives only
           as the code the second job ends with. */
        CHECK(wait_end(second) == KOVREL_UPDATE_BUSY, "second job: %s", job_message(second));
        kovrel_update_job_destroy(second);
    }
    /* OK means only that the request was taken; the job ends later, and wait_end then reports
       CANCELLED. */
    CHECK(kovrel_update_job_cancel(first) == KOVREL_UPDATE_OK, "cancel: %s", last_message());
    CHECK(wait_end(first) == KOVREL_UPDATE_CANCELLED, "cancelled job: %s", job_message(first));
    CHECK(kovrel_update_job_cancel(first) == KOVREL_UPDATE_ENDED, "cancel after the end");
    kovrel_update_job_destroy(first);
}

static void check_destroy_while_running(void) {
    kovrel_update_job* job = make_job(KOVREL_UPDATE_JOB_UPDATE, "destroy", trusted_key, 64 * 1024, NULL);
    if (!job) return;
    /* Makes the destroy hit a transfer in progress and not a job that is still starting or already
       finished. */
    CHECK(wait_downloading(job), "never downloaded: %s", job_message(job));
    kovrel_update_job_destroy(job); /* cancels and joins */
}

/* Staged and handed back, nothing started: the plan, the helper and its
 * command line come back as texts. */
static void check_no_launch(void) {
    kovrel_update_job* job =
        make_job_with(KOVREL_UPDATE_JOB_UPDATE, KOVREL_UPDATE_NO_LAUNCH, "nolaunch", trusted_key, 0, NULL);
    /* Static: a frame above a page needs the CRT's stack probe (__chkstk),
     * which this program, linked without the CRT's static part, lacks. */
    static char plan[1024], helper[1024], command_line[4096];
    if (!job) return;
    CHECK(wait_end(job) == KOVREL_UPDATE_OK, "no launch: %s", job_message(job));
    /* Only the file name is looked for, since the directories depend on the work dir. The static
       buffers start out zeroed, so the message can be printed even if the call wrote nothing. */
    CHECK(kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_PLAN_FILE, plan, sizeof plan, NULL) ==
                  KOVREL_UPDATE_OK &&
              strstr(plan, "apply_plan.json") != NULL,
          "plan file %s", plan);
    CHECK(kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_HELPER_EXE, helper, sizeof helper, NULL) ==
                  KOVREL_UPDATE_OK &&
              strstr(helper, "KOVRELUpdateApply") != NULL,
          "helper %s", helper);
    CHECK(kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_HELPER_COMMAND_LINE, command_line,
                                 sizeof command_line, NULL) == KOVREL_UPDATE_OK &&
              strstr(command_line, "--kovrel-apply-update") != NULL &&
              strstr(command_line, "--plan-file") != NULL,
          "command line %s", command_line);
    kovrel_update_job_destroy(job);
}

/* Last: the helper it starts waits for this program to exit. */
static void check_update(void) {
    struct Seen seen = {0, 0, 0, 0};
    kovrel_update_job* job = make_job(KOVREL_UPDATE_JOB_UPDATE, "update", trusted_key, 0, &seen);
    kovrel_update_result result;
    uint64_t most_bytes = 0;
    int polls = 0;
    kovrel_update_code code;
    if (!job) return;
    /* A wait of 0 asks for the state without blocking. The wait stands before the limit on polls,
       so the code is fresh whichever of the two ends the loop. */
    while ((code = kovrel_update_job_wait(job, 0)) == KOVREL_UPDATE_RUNNING && polls < 120000) {
        kovrel_update_progress progress;
        progress.size = sizeof progress;
        CHECK(kovrel_update_job_poll(job, &progress) == KOVREL_UPDATE_OK, "poll");
        /* Keeps the highest value seen, so the check after the loop does not depend on what the
           last poll happened to show. */
        if (progress.bytes_done > most_bytes) most_bytes = progress.bytes_done;
        /* A total of 0 is let through, so the comparison applies only once a poll reports a total. */
        CHECK(progress.bytes_total == 0 || progress.bytes_done <= progress.bytes_total, "done %lu of %lu",
              (unsigned long)progress.bytes_done, (unsigned long)progress.bytes_total);
        ++polls;
        /* The result can be dropped, because the loop condition asks again and picks up the end of
           the job. */
        kovrel_update_job_wait(job, 5); /* a frame */
    }
    CHECK(code == KOVREL_UPDATE_OK, "update: %s (%s)", kovrel_update_code_name(code), job_message(job));
    result.size = sizeof result;
    CHECK(kovrel_update_job_result(job, &result) == KOVREL_UPDATE_OK, "update result");
    CHECK(result.bytes_fetched > 0 && result.signed_manifest == 1, "fetched %lu",
          (unsigned long)result.bytes_fetched);
    /* At least one poll must have found the job running with bytes received, so an update that
       ends before the first poll fails here. */
    CHECK(polls > 0 && most_bytes > 0, "polled %d times, most bytes %lu", polls, (unsigned long)most_bytes);
    CHECK(seen.progress_calls > 0 && (seen.phases & (1 << KOVREL_UPDATE_PHASE_DOWNLOADING)) != 0,
          "callbacks %d, phases %x", seen.progress_calls, (unsigned)seen.phases);
    printf("update: %d polls, %d progress callbacks, %d lines, %lu bytes fetched\n", polls,
           seen.progress_calls, seen.lines, (unsigned long)result.bytes_fetched);
    kovrel_update_job_destroy(job);
}

/* Without arguments only the checks that need no server run; four arguments add the jobs. Any
   other number prints the usage and returns 2, after the first two checks have already run. */
int main(int argc, char** argv) {
    check_bad_input();
    check_buffers();
    if (argc == 5) {
        manifest_url = argv[1];
        trusted_key = argv[2];
        untrusted_key = argv[3];
        work_dir = argv[4];
        /* Each check has an installation of its own, so what one leaves behind cannot change the
           outcome of the next. */
        check_check();
        check_refused();
        check_busy_and_cancel();
        check_destroy_while_running();
        check_no_launch();
        check_update();
    } else if (argc != 1) {
        printf("usage: capi_table_test [<manifest URL> <trusted key> <untrusted key> <work dir>]\n");
        return 2;
    }
    /* The first format has no conversion, so the extra argument is simply ignored. */
    printf(failures == 0 ? "all passed\n" : "%d failed\n", failures);
    /* Returns 1 and not the count, because on POSIX systems only the low eight bits of the status
       survive and 256 failures would look like success. */
    return failures == 0 ? 0 : 1;
}
