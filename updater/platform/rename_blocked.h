// Which rename failures mean "another process has the file right now" and are
// worth a short retry, as opposed to failures that retrying cannot cure.
#pragma once

namespace updater {

// True for an os_category() code that a rename reports while another process
// holds, locks or maps the file. Windows: 5 (access denied, which is what a
// pending delete or a running image gives), 32 (sharing violation), 33 (lock
// violation), 1224 (user-mapped file). POSIX: EBUSY and ETXTBSY; a file held
// open never blocks a rename there, and EACCES/EPERM are permission problems
// that a retry would not fix. A removal of a held file fails with the same
// codes (Windows 32, or 5 while a delete is pending), so deletes use it too.
bool is_rename_blocked_code(int code);

}  // namespace updater
