/* One update job through the C interface, as a game would run it (polled
 * every 50 ms), for catchup_bench to measure beside kovrel-update-tool on
 * the same workload: its wall time and peak memory from outside, and the
 * bytes it fetched printed as "fetched N bytes".
 *
 *   capi_update_probe <manifest URL> <install dir> <CA file>
 * The benchmark's series is unsigned, as the tool's run of it is
 * (--allow-unsigned). */
#include <stdio.h>

#include "kovrel_update.h"

int main(int argc, char** argv) {
    kovrel_update_config config = {0};
    kovrel_update_job* job = NULL;
    kovrel_update_result result = {0};
    kovrel_update_code code;
    char message[2048];
    if (argc != 4) {
        fprintf(stderr, "usage: capi_update_probe <manifest URL> <install dir> <CA file>\n");
        return 2;
    }
    config.size = sizeof config;
    config.kind = KOVREL_UPDATE_JOB_UPDATE;
    config.flags = KOVREL_UPDATE_ALLOW_UNSIGNED;
    config.manifest = argv[1];
    config.install_dir = argv[2];
    config.ca_file = argv[3];
    if (kovrel_update_job_create(&config, &job) != KOVREL_UPDATE_OK ||
        kovrel_update_job_start(job) != KOVREL_UPDATE_OK) {
        kovrel_update_last_message(message, sizeof message, NULL);
        fprintf(stderr, "capi_update_probe: %s\n", message);
        return 1;
    }
    while ((code = kovrel_update_job_wait(job, 50)) == KOVREL_UPDATE_RUNNING) {
        kovrel_update_progress progress = {sizeof progress, 0, 0, 0, 0, 0, 0};
        kovrel_update_job_poll(job, &progress);
    }
    result.size = sizeof result;
    kovrel_update_job_result(job, &result);
    if (code != KOVREL_UPDATE_OK) {
        kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_MESSAGE, message, sizeof message, NULL);
        fprintf(stderr, "capi_update_probe: %s: %s\n", kovrel_update_code_name(code), message);
        kovrel_update_job_destroy(job);
        return 1;
    }
    printf("fetched %llu bytes\n", (unsigned long long)result.bytes_fetched);
    kovrel_update_job_destroy(job);
    return 0;
}
