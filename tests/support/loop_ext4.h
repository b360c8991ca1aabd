// An ext4 file system of the tests' own: an image file on a loop device,
// mounted in a directory, which a test can shut down the way a power cut
// stops a machine and then mount again to see what came back. Needs root
// and loop devices; available() says why not where they are missing.
#pragma once

#include <filesystem>
#include <string>

namespace updater_test {

namespace fs = std::filesystem;

struct LoopExt4 {
    fs::path image;      // the image file
    fs::path mount;      // where it is mounted while `mounted`
    std::string device;  // "/dev/loopN" while attached
    bool mounted = false;
};

// Makes a fresh ext4 image of `megabytes` under `work`, attaches it to a
// loop device and mounts it at `work`/mnt. False with `why` set when the
// machine cannot (not root, no loop device, no mkfs.ext4); whatever was set
// up is undone first.
bool create_loop_ext4(const fs::path& work, int megabytes, LoopExt4& fs_image, std::string& why);

// Unmounts and mounts again (the journal is replayed on mounting).
bool remount_loop_ext4(LoopExt4& fs_image, std::string& why);

// Unmounts, detaches the loop device and removes the image; safe to call
// after any step and more than once.
void destroy_loop_ext4(LoopExt4& fs_image);

// Makes everything written on the file system so far durable (syncfs), so
// that a test's setup is not part of what a cut can lose.
bool sync_loop_ext4(const LoopExt4& fs_image);

}  // namespace updater_test
