/* Prints the size and every field's offset of the C interface's records, one
 * line each, so that the layouts two compilers give the same header can be
 * compared as text (mingw-w64's gcc against clang for the MSVC ABI). */
#include <stddef.h>
#include <stdio.h>

#include "kovrel_update.h"

/* Stringizing both names makes each output line carry the header's own spelling, so a field at
   offset 0 of a type prints as "type.field 0". offsetof yields a size_t, which is wider than
   unsigned on 64-bit targets, so the cast is what makes the argument match %u. A bit-field cannot
   be passed here, because offsetof does not accept one. */
#define FIELD(type, field) printf("%s.%s %u\n", #type, #field, (unsigned)offsetof(type, field))
#define SIZE(type) printf("%s %u\n", #type, (unsigned)sizeof(type))

/* The lists below are kept by hand. A field added to a record shows up only through a changed size
   or shifted offsets until it has its own line, and one that fits into padding may change neither. */
int main(void) {
    SIZE(kovrel_update_config);
    FIELD(kovrel_update_config, size);
    FIELD(kovrel_update_config, kind);
    FIELD(kovrel_update_config, flags);
    FIELD(kovrel_update_config, reserved);
    FIELD(kovrel_update_config, max_rate);
    FIELD(kovrel_update_config, manifest);
    FIELD(kovrel_update_config, install_dir);
    FIELD(kovrel_update_config, downloads_dir);
    FIELD(kovrel_update_config, restart_exe);
    FIELD(kovrel_update_config, platform);
    FIELD(kovrel_update_config, helper);
    FIELD(kovrel_update_config, ca_file);
    FIELD(kovrel_update_config, progress_callback);
    FIELD(kovrel_update_config, line_callback);
    FIELD(kovrel_update_config, callback_context);
    SIZE(kovrel_update_progress);
    FIELD(kovrel_update_progress, size);
    FIELD(kovrel_update_progress, phase);
    FIELD(kovrel_update_progress, bytes_done);
    FIELD(kovrel_update_progress, bytes_total);
    FIELD(kovrel_update_progress, files_done);
    FIELD(kovrel_update_progress, files_total);
    FIELD(kovrel_update_progress, bytes_per_second);
    SIZE(kovrel_update_result);
    FIELD(kovrel_update_result, size);
    FIELD(kovrel_update_result, code);
    FIELD(kovrel_update_result, installed_build);
    FIELD(kovrel_update_result, offered_build);
    FIELD(kovrel_update_result, update_available);
    FIELD(kovrel_update_result, up_to_date);
    FIELD(kovrel_update_result, signed_manifest);
    FIELD(kovrel_update_result, reserved);
    FIELD(kovrel_update_result, bytes_to_fetch);
    FIELD(kovrel_update_result, bytes_fetched);
    FIELD(kovrel_update_result, files_checked);
    FIELD(kovrel_update_result, files_missing);
    FIELD(kovrel_update_result, files_damaged);
    /* Differing layouts are not detected here: the exit status is 0 whatever was printed. */
    return 0;
}
