// NEEDSWORK: stand-ins for the job names until the module defines them with
// run_client_job; removed then (a duplicate definition would not link).
#include "updater/client/client_job.h"

namespace updater {

const char* job_code_name(JobCode code) {
    switch (code) {
        case JobCode::ok:
            return "ok";
        case JobCode::failed:
            return "failed";
        case JobCode::bad_argument:
            return "bad_argument";
        case JobCode::refused:
            return "refused";
        case JobCode::network:
            return "network";
        case JobCode::disk_full:
            return "disk_full";
        case JobCode::busy:
            return "busy";
        case JobCode::cancelled:
            return "cancelled";
        case JobCode::damaged:
            return "damaged";
    }
    return "failed";
}

}  // namespace updater
