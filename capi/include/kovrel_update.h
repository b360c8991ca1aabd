/* kovrel_update.h: the updater's C interface, for a game or launcher built by
 * any compiler in any language with a foreign-function interface (MSVC, a
 * C# P/Invoke binding, a Godot GDExtension, ...).
 *
 * One job (check, update, verify or repair of an installation from a
 * manifest URL or a local manifest file) runs on a thread of the library.
 * The caller polls its progress without blocking, or takes callbacks; it may
 * cancel it from any thread; it reads its result code and texts when it has
 * ended.
 *
 * Rules of the boundary:
 * - Every text, paths included, is UTF-8 on every platform, and NUL-ended.
 *   An invalid sequence is refused (KOVREL_UPDATE_BAD_ARGUMENT).
 * - Texts come back into the caller's buffers: the call writes at most
 *   `buffer_size` bytes (the NUL included) and sets `*needed` (when not
 *   NULL) to the size the whole text needs, NUL included. A buffer too small
 *   (or NULL with size 0) gives KOVREL_UPDATE_BUFFER_TOO_SMALL and writes
 *   nothing. The library never hands the caller memory to free.
 * - Records passed in or out (the configuration, progress and result)
 *   begin with their own size: set `size` to sizeof the record as this
 *   header declares it. Later versions only add fields at the end and accept
 *   every earlier size.
 * - Functions return a kovrel_update_code. When a call fails,
 *   kovrel_update_last_message() gives its message on the same thread.
 * - Nothing raises and nothing C++ crosses: every export catches everything.
 * - The calling convention is the platform's C one (__cdecl on 32-bit
 *   Windows).
 *
 * The order of calls:
 *   kovrel_update_job_create(&config, &job);
 *   kovrel_update_job_add_trusted_key(job, "studio.pub");   (any number)
 *   kovrel_update_job_start(job);
 *   while (kovrel_update_job_wait(job, 0) == KOVREL_UPDATE_RUNNING)
 *       kovrel_update_job_poll(job, &progress);             (each frame)
 *   kovrel_update_job_result(job, &result);
 *   kovrel_update_job_text(job, KOVREL_UPDATE_TEXT_MESSAGE, buffer, size, &needed);
 *   kovrel_update_job_destroy(job);        (cancels and joins a running job)
 */
#ifndef KOVREL_UPDATE_H
#define KOVREL_UPDATE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KOVREL_UPDATE_BUILDING)
#define KOVREL_UPDATE_API __declspec(dllexport)
#else
#define KOVREL_UPDATE_API __declspec(dllimport)
#endif
#define KOVREL_UPDATE_CALL __cdecl
#else
#if defined(KOVREL_UPDATE_BUILDING)
#define KOVREL_UPDATE_API __attribute__((visibility("default")))
#else
#define KOVREL_UPDATE_API
#endif
#define KOVREL_UPDATE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface. It only ever grows: a library of version
 * N serves every caller built against a version up to N. */
#define KOVREL_UPDATE_ABI_VERSION 1

typedef int32_t kovrel_update_code;

/* The kind of a job's end; the numbers never change. */
#define KOVREL_UPDATE_OK 0
#define KOVREL_UPDATE_FAILED 1 /* any failure no other code names */
#define KOVREL_UPDATE_BAD_ARGUMENT \
    2 /* a null pointer, invalid UTF-8, a size too small, a key that does not read */
#define KOVREL_UPDATE_REFUSED 3   /* signature, trust, expiry, downgrade, a checksum the update rejects */
#define KOVREL_UPDATE_NETWORK 4   /* a download that failed after its retries */
#define KOVREL_UPDATE_DISK_FULL 5 /* not enough free space, or the disk filled up */
#define KOVREL_UPDATE_BUSY 6      /* another update of this installation is running */
#define KOVREL_UPDATE_CANCELLED 7 /* cancelled; the installation is as it was, downloads resumable */
#define KOVREL_UPDATE_DAMAGED 8   /* verify: files are missing or damaged */
/* Codes of the interface itself, never a job's end. */
#define KOVREL_UPDATE_BUFFER_TOO_SMALL 100 /* `*needed` holds the size the text needs */
#define KOVREL_UPDATE_RUNNING 101          /* the job is still running (or was started already) */
#define KOVREL_UPDATE_NOT_STARTED 102      /* the job was never started */
#define KOVREL_UPDATE_ENDED 103            /* the job has ended already */
#define KOVREL_UPDATE_TOO_NEW 104          /* a record larger than this library knows: a newer header */

/* The kinds of job. */
#define KOVREL_UPDATE_JOB_CHECK 0  /* is there a newer build, how much would it fetch; nothing installed */
#define KOVREL_UPDATE_JOB_UPDATE 1 /* fetch, check and stage the update, and start the helper */
#define KOVREL_UPDATE_JOB_VERIFY 2 /* are the installed files intact */
#define KOVREL_UPDATE_JOB_REPAIR 3 /* fetch and reinstall what is missing or damaged */

/* Flags of the configuration. */
/* Accept a manifest with no signature; excludes trusted keys. Never
 * silent: the job reports a warning line. */
#define KOVREL_UPDATE_ALLOW_UNSIGNED 0x1u
#define KOVREL_UPDATE_ALLOW_DOWNGRADE 0x2u
#define KOVREL_UPDATE_FULL_VERIFY 0x4u /* verify: hash every file, trusting no recorded stamps */
/* Stage the update and put the helper in place but do not start it: the
 * texts PLAN_FILE, HELPER_EXE and HELPER_COMMAND_LINE name what to start. */
#define KOVREL_UPDATE_NO_LAUNCH 0x8u

/* Phases of a job, in the order a job goes through them. */
#define KOVREL_UPDATE_PHASE_STARTING 0
#define KOVREL_UPDATE_PHASE_FETCHING_MANIFEST 1
#define KOVREL_UPDATE_PHASE_CHECKING 2
#define KOVREL_UPDATE_PHASE_SCANNING 3
#define KOVREL_UPDATE_PHASE_DOWNLOADING 4
#define KOVREL_UPDATE_PHASE_STAGING 5
#define KOVREL_UPDATE_PHASE_LAUNCHING 6
#define KOVREL_UPDATE_PHASE_DONE 7

/* Kinds of the lines a job reports. */
#define KOVREL_UPDATE_LINE_LOG 0  /* internals ("[Updater] ..."), for a log file */
#define KOVREL_UPDATE_LINE_INFO 1 /* player-facing lines from here on */
#define KOVREL_UPDATE_LINE_WARNING 2
#define KOVREL_UPDATE_LINE_ROUTE 3   /* the route chosen and why */
#define KOVREL_UPDATE_LINE_FINDING 4 /* verify and repair: one missing or damaged file */

/* The texts of a job (kovrel_update_job_text). */
#define KOVREL_UPDATE_TEXT_MESSAGE 0     /* the error text on failure; empty on success */
#define KOVREL_UPDATE_TEXT_PATCH_NOTES 1 /* the manifest's */
#define KOVREL_UPDATE_TEXT_ROUTE 2       /* "patch", "entries", "full" or "" */
#define KOVREL_UPDATE_TEXT_ROUTE_WHY 3
#define KOVREL_UPDATE_TEXT_SIGNER 4              /* the key id that signed the manifest */
#define KOVREL_UPDATE_TEXT_PLAN_FILE 5           /* with KOVREL_UPDATE_NO_LAUNCH */
#define KOVREL_UPDATE_TEXT_HELPER_EXE 6          /* with KOVREL_UPDATE_NO_LAUNCH */
#define KOVREL_UPDATE_TEXT_HELPER_COMMAND_LINE 7 /* with KOVREL_UPDATE_NO_LAUNCH */
#define KOVREL_UPDATE_TEXT_PROGRESS_NAME 8       /* the file or document being worked on now */

typedef struct kovrel_update_job kovrel_update_job; /* opaque */

typedef struct kovrel_update_progress {
    uint32_t size; /* sizeof(kovrel_update_progress), set by the caller */
    int32_t phase; /* KOVREL_UPDATE_PHASE_... */
    /* Totals are 0 while unknown; a done count never passes a non-zero total. */
    uint64_t bytes_done;
    uint64_t bytes_total;
    uint64_t files_done;
    uint64_t files_total;
    uint64_t bytes_per_second; /* of the current download; 0 elsewhere */
} kovrel_update_progress;

/* Called on the job's own thread (never the caller's), in order, while the
 * job runs; must return quickly and must not destroy the job. `progress` and
 * `text` are valid only during the call. */
typedef void(KOVREL_UPDATE_CALL* kovrel_update_progress_fn)(void* context,
                                                            const kovrel_update_progress* progress);
typedef void(KOVREL_UPDATE_CALL* kovrel_update_line_fn)(void* context, int32_t kind, const char* text);

typedef struct kovrel_update_config {
    uint32_t size;             /* sizeof(kovrel_update_config), set by the caller */
    int32_t kind;              /* KOVREL_UPDATE_JOB_... */
    uint32_t flags;            /* KOVREL_UPDATE_ALLOW_UNSIGNED | ... */
    uint32_t reserved;         /* 0 */
    uint64_t max_rate;         /* URL form: bytes per second; 0: no limit */
    const char* manifest;      /* "https://..." or "http://...", else a local manifest file */
    const char* install_dir;   /* the installation */
    const char* downloads_dir; /* local form: where the bundles are; NULL: beside the manifest */
    const char* restart_exe;   /* the game to start after the apply; NULL: none */
    const char* platform;      /* recorded in the installation's state; NULL: "win32" */
    const char* helper;        /* a helper executable to use; NULL: the installation's or the update's */
    const char* ca_file;       /* URL form: PEM of a private CA; NULL: the system's store */
    kovrel_update_progress_fn progress_callback; /* may be NULL */
    kovrel_update_line_fn line_callback;         /* may be NULL */
    void* callback_context;                      /* passed to both callbacks */
} kovrel_update_config;

typedef struct kovrel_update_result {
    uint32_t size;            /* sizeof(kovrel_update_result), set by the caller */
    kovrel_update_code code;  /* KOVREL_UPDATE_OK ... KOVREL_UPDATE_DAMAGED */
    int32_t installed_build;  /* 0 when unknown */
    int32_t offered_build;    /* the manifest's; 0 when no manifest was read */
    int32_t update_available; /* 1: the manifest offers another build */
    int32_t up_to_date;       /* 1: nothing to do */
    int32_t signed_manifest;  /* 1: the manifest's signature was checked against a trusted key */
    int32_t reserved;         /* 0 */
    uint64_t bytes_to_fetch;  /* check: what the update would fetch */
    uint64_t bytes_fetched;   /* body bytes received over all downloads */
    uint64_t files_checked;   /* verify and repair */
    uint64_t files_missing;
    uint64_t files_damaged;
} kovrel_update_result;

/* KOVREL_UPDATE_ABI_VERSION of the library that runs, which may be newer
 * than the header a caller was built with. */
KOVREL_UPDATE_API int32_t KOVREL_UPDATE_CALL kovrel_update_abi_version(void);

/* The message of the last call that failed on this thread: ask right after
 * a call returned a failure. A buffer too small for it leaves it in place,
 * to be asked again. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_last_message(char* buffer,
                                                                                   size_t buffer_size,
                                                                                   size_t* needed);

/* A job from `config`, which is copied: the caller's strings may go once
 * this returns. `*job` is NULL on failure. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_create(const kovrel_update_config* config, kovrel_update_job** job);

/* A minisign public key file the manifest may be signed by; before start,
 * any number of times. Read by the job when it starts. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_add_trusted_key(kovrel_update_job* job, const char* key_file);

/* Starts the job on a thread of the library; once per job. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_start(kovrel_update_job* job);

/* Asks a running job to stop, from any thread; returns at once. The job
 * ends with KOVREL_UPDATE_CANCELLED at its next check (or with its own end
 * if that came first). KOVREL_UPDATE_NOT_STARTED or KOVREL_UPDATE_ENDED when
 * there is nothing to stop. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_cancel(kovrel_update_job* job);

/* The job's progress now, without blocking. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_poll(kovrel_update_job* job, kovrel_update_progress* progress);

/* Waits up to `timeout_ms` milliseconds (0: not at all) for the job's end:
 * the job's code once it has ended, else KOVREL_UPDATE_RUNNING (or
 * KOVREL_UPDATE_NOT_STARTED). */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_wait(kovrel_update_job* job,
                                                                               uint32_t timeout_ms);

/* The ended job's figures; KOVREL_UPDATE_RUNNING or KOVREL_UPDATE_NOT_STARTED
 * before. The return value is KOVREL_UPDATE_OK when `*result` was filled. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_result(kovrel_update_job* job, kovrel_update_result* result);

/* One of the job's texts (KOVREL_UPDATE_TEXT_...) into the caller's
 * buffer. PROGRESS_NAME any time; the others once the job has ended. */
KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_text(kovrel_update_job* job,
                                                                               int32_t which, char* buffer,
                                                                               size_t buffer_size,
                                                                               size_t* needed);

/* Ends the job: a running one is cancelled and joined first. NULL is
 * accepted and does nothing. Never from one of the job's callbacks (the
 * job's own thread cannot join itself): the job is then left as it is. */
KOVREL_UPDATE_API void KOVREL_UPDATE_CALL kovrel_update_job_destroy(kovrel_update_job* job);

/* The name of a code ("ok", "refused", "buffer_too_small", ...), a static
 * text the caller must not free; "unknown" for a number no version uses. */
KOVREL_UPDATE_API const char* KOVREL_UPDATE_CALL kovrel_update_code_name(kovrel_update_code code);

#ifdef __cplusplus
}
#endif

#endif /* KOVREL_UPDATE_H */
