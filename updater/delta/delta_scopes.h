// Owners that release a file or a librsync job on every way out of the
// delta making and rebuilding code.
#pragma once

#include <librsync.h>

#include <cstdio>

namespace updater {

struct FileScope {
    std::FILE* file = nullptr;
    ~FileScope() {
        if (file) std::fclose(file);
    }
};

struct JobScope {
    rs_job_t* job = nullptr;
    ~JobScope() {
        if (job) rs_job_free(job);
    }
};

}  // namespace updater
