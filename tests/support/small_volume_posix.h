// A file system of a test's own that is nearly full from the start: a tmpfs
// of a few megabytes mounted under the test's directory, for the paths that
// meet a full disk for real. POSIX only (mounting needs root); the test is
// skipped where the kernel refuses the mount.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace updater_test {

class SmallVolumeTest : public TempDirTest {
protected:
    // A fixture derived from this one sets its own size in its constructor.
    std::string size = "4m";  // tmpfs's size option
    fs::path volume;          // the mounted file system, empty at the start
    bool mounted = false;

    void SetUp() override {
        TempDirTest::SetUp();
        volume = dir / "small";
        fs::create_directories(volume);
        const std::string options = "size=" + size;
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs of " << size
                         << " (needs root and a kernel that allows mounts): " << std::strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount2(volume.c_str(), MNT_DETACH);
        TempDirTest::TearDown();
    }
};

}  // namespace updater_test
