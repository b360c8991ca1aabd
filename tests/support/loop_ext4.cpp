// Loop-device ext4 images through the system's own tools (mkfs.ext4,
// losetup, mount, umount), run with their output kept out of the test's.
#include "tests/support/loop_ext4.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace updater_test {
namespace {

std::string shell_quoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

bool run(const std::string& command, std::string& why) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    why = "command failed: " + command;
    return false;
}

// The first line that `command` prints, or "" when it fails.
std::string output_of(const std::string& command) {
    std::string line;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
        if (::pclose(pipe) != 0) line.clear();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

bool mount_image(LoopExt4& image, std::string& why) {
    if (!run("mount -t ext4 " + shell_quoted(image.device) + " " + shell_quoted(image.mount.string()), why))
        return false;
    image.mounted = true;
    return true;
}

}  // namespace

bool create_loop_ext4(const fs::path& work, int megabytes, LoopExt4& image, std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root for loop devices and mounts";
        return false;
    }
    image = LoopExt4();
    image.image = work / "ext4.img";
    image.mount = work / "mnt";
    std::error_code ec;
    fs::create_directories(image.mount, ec);
    // Small journal commit interval left at its default: the tests force
    // commits themselves where they need one.
    if (!run("truncate -s " + std::to_string(megabytes) + "M " + shell_quoted(image.image.string()), why) ||
        !run("mkfs.ext4 -q -F " + shell_quoted(image.image.string()), why)) {
        destroy_loop_ext4(image);
        return false;
    }
    image.device = output_of("losetup --find --show " + shell_quoted(image.image.string()));
    if (image.device.empty()) {
        why = "no loop device could be attached (losetup --find --show failed)";
        destroy_loop_ext4(image);
        return false;
    }
    if (!mount_image(image, why)) {
        destroy_loop_ext4(image);
        return false;
    }
    return true;
}

bool remount_loop_ext4(LoopExt4& image, std::string& why) {
    if (image.mounted) {
        // A process of the test's (a helper a cut client had launched) may
        // still be ending on the file system that was shut down.
        bool unmounted = false;
        for (int attempt = 0; attempt < 200 && !unmounted; ++attempt) {
            unmounted = run("umount " + shell_quoted(image.mount.string()), why);
            if (!unmounted) ::usleep(50000);
        }
        if (!unmounted) return false;
        image.mounted = false;
    }
    return mount_image(image, why);
}

void destroy_loop_ext4(LoopExt4& image) {
    std::string ignored;
    if (image.mounted && run("umount " + shell_quoted(image.mount.string()), ignored)) image.mounted = false;
    if (!image.mounted && !image.device.empty() && run("losetup -d " + shell_quoted(image.device), ignored))
        image.device.clear();
    if (!image.mounted && image.device.empty() && !image.image.empty()) {
        std::error_code ec;
        fs::remove(image.image, ec);
    }
}

bool sync_loop_ext4(const LoopExt4& image) {
    const int fd = ::open(image.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace updater_test
