// The names of the jobs, their result codes and their phases, as the tool's
// JSON lines and the C interface spell them.
#include "updater/client/client_job.h"

namespace updater {

const char* job_kind_name(JobKind kind) {
    switch (kind) {
        case JobKind::check:
            return "check";
        case JobKind::update:
            return "update";
        case JobKind::verify:
            return "verify";
        case JobKind::repair:
            return "repair";
    }
    return "unknown";
}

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
    return "unknown";
}

const char* job_phase_name(JobPhase phase) {
    switch (phase) {
        case JobPhase::starting:
            return "starting";
        case JobPhase::fetching_manifest:
            return "fetching_manifest";
        case JobPhase::checking:
            return "checking";
        case JobPhase::scanning:
            return "scanning";
        case JobPhase::downloading:
            return "downloading";
        case JobPhase::staging:
            return "staging";
        case JobPhase::launching:
            return "launching";
        case JobPhase::done:
            return "done";
    }
    return "unknown";
}

}  // namespace updater
