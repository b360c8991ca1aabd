// The secret key file's mode on POSIX. (Wine does not enforce the Windows
// build's DACL, so there the owner-only rule is not observable.)
#include <sys/stat.h>

#include "tests/support/test_support.h"
#include "updater/platform/secrets.h"

namespace updater {
namespace {

class SecretFilePosixTest : public updater_test::TempDirTest {};

TEST_F(SecretFilePosixTest, OnlyTheOwnerMayReadOrWriteIt) {
    // A permissive umask must not widen the mode.
    const mode_t saved = umask(0);
    std::string error;
    const bool ok = write_new_private_file(dir / "a.key", "secret", error);
    umask(saved);
    ASSERT_OK(ok, error);
    EXPECT_EQ(fs::status(dir / "a.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace updater
