/* A minimal game client's update step on the C interface alone
 * (kovrel_update.h): one update job from the studio's manifest to the
 * helper's start, its progress polled as a game's main loop would, then
 * exit so that the helper can apply.
 *
 *   minimal_client <manifest URL or file> <install_dir> <studio.pub> [<game_exe>]
 *
 * The studio's public key is required: the job refuses a manifest that it
 * did not sign (KOVREL_UPDATE_REFUSED). There is no option here to accept
 * an unsigned one; a client that must (a local test server) sets
 * KOVREL_UPDATE_ALLOW_UNSIGNED itself and gets a warning line for it.
 * Texts are UTF-8: on Windows, take the arguments from GetCommandLineW and
 * convert them, as the C runtime's argv is in the active code page. */
#include <stdio.h>
#include <string.h>

#include "kovrel_update.h"

static void KOVREL_UPDATE_CALL print_line(void* context, int32_t kind, const char* text) {
    (void)context;
    /* On the job's thread: a game would queue these for its UI instead. */
    if (kind != KOVREL_UPDATE_LINE_LOG) fprintf(stderr, "%s\n", text);
}

static void print_failure(const char* what) {
    char message[1024];
    if (kovrel_update_last_message(message, sizeof message, NULL) != KOVREL_UPDATE_OK) strcpy(message, "?");
    fprintf(stderr, "%s: %s\n", what, message);
}

int main(int argc, char** argv) {
    kovrel_update_config config;
    kovrel_update_job* job = NULL;
    kovrel_update_progress progress;
    kovrel_update_result result;
    kovrel_update_code code;
    char message[2048];
    int last_percent = -1;

    if (argc != 4 && argc != 5) {
        fprintf(stderr,
                "usage: minimal_client <manifest URL or file> <install_dir> <studio.pub> [<game_exe>]\n");
        return 2;
    }
    memset(&config, 0, sizeof config);
    config.size = sizeof config;
    config.kind = KOVREL_UPDATE_JOB_UPDATE;
    config.manifest = argv[1];
    config.install_dir = argv[2];
    config.restart_exe = argc == 5 ? argv[4] : NULL;
    config.line_callback = print_line;
    if (kovrel_update_job_create(&config, &job) != KOVREL_UPDATE_OK) {
        print_failure("update");
        return 1;
    }
    if (kovrel_update_job_add_trusted_key(job, argv[3]) != KOVREL_UPDATE_OK ||
        kovrel_update_job_start(job) != KOVREL_UPDATE_OK) {
        print_failure("update");
        kovrel_update_job_destroy(job);
        return 1;
    }
    /* The game's frame: draw, then wait a little for the job's end. */
    while ((code = kovrel_update_job_wait(job, 100)) == KOVREL_UPDATE_RUNNING) {
        progress.size = sizeof progress;
        if (kovrel_update_job_poll(job, &progress) == KOVREL_UPDATE_OK &&
            progress.phase == KOVREL_UPDATE_PHASE_DOWNLOADING && progress.bytes_total > 0) {
            const int percent = (int)(progress.bytes_done * 100 / progress.bytes_total);
            if (percent != last_percent) printf("downloading: %d%%\n", percent);
            last_percent = percent;
        }
    }
    result.size = sizeof result;
    kovrel_update_job_result(job, &result);
    if (kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_MESSAGE, message, sizeof message, NULL) !=
        KOVREL_UPDATE_OK)
        strcpy(message, "?");
    kovrel_update_job_destroy(job);
    if (code != KOVREL_UPDATE_OK) {
        fprintf(stderr, "update %s: %s\n", kovrel_update_code_name(code), message);
        return 1;
    }
    if (result.up_to_date) {
        printf("build %d is current\n", (int)result.installed_build);
        return 0;
    }
    printf("build %d staged; the helper applies it once this program exits\n", (int)result.offered_build);
    return 0;
}
