// A preload library of the power-cut test: counts the durability events of
// the program it is loaded into (flushes, renames, deletions, as the C
// library receives them) and, after the Nth, cuts the power of the ext4 file
// system under test: a shutdown without a log flush, which keeps what had
// reached the journal and loses everything else, then the program ends at
// once, as it would with the machine.
//
// Environment, read when the library is loaded and then removed, with
// LD_PRELOAD, so that programs this one starts run without it (nothing
// happens without KOVREL_CUT_MOUNT):
//   KOVREL_CUT_MOUNT       a directory on the file system to cut
//   KOVREL_CUT_AT          the event after which to cut; 0 only counts
//   KOVREL_CUT_COMMIT      "1": first force a journal commit by flushing an
//                          unrelated file, as the kernel does every few
//                          seconds (a plain cut alone hides unflushed data)
//   KOVREL_CUT_NO_FLUSH    "1": flushes (and starts of writeback) do nothing,
//                          for the test's control run
//   KOVREL_CUT_COUNT_FILE  where the number of events is written at exit,
//                          followed by the number of flushes among them and
//                          the nanoseconds spent in them (for apply_bench)
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// From the kernel's ext4 interface, which Debian's headers do not carry.
constexpr unsigned long kExt4IocShutdown = _IOR('X', 125, unsigned int);
constexpr unsigned int kExt4GoingFlagsNoLogFlush = 2;
constexpr int kCutExitCode = 86;

struct Config {
    bool enabled = false;  // KOVREL_CUT_MOUNT given
    std::string mount;
    long cut_at = 0;
    bool commit = false;
    bool flushes_off = false;
    std::string count_file;
};

Config& config() {
    static Config loaded;
    return loaded;
}

// Read once, then taken out of the environment with LD_PRELOAD itself:
// a program that this one starts (the helper a client launches) runs
// without the library, so that the cut counts this program's events only.
__attribute__((constructor)) void load_config() {
    const auto take = [](const char* name) {
        const char* value = std::getenv(name);
        std::string text = value != nullptr ? value : "";
        unsetenv(name);
        return text;
    };
    Config& c = config();
    c.mount = take("KOVREL_CUT_MOUNT");
    c.enabled = !c.mount.empty();
    c.cut_at = std::atol(take("KOVREL_CUT_AT").c_str());
    c.commit = take("KOVREL_CUT_COMMIT") == "1";
    c.flushes_off = take("KOVREL_CUT_NO_FLUSH") == "1";
    c.count_file = take("KOVREL_CUT_COUNT_FILE");
    unsetenv("LD_PRELOAD");
}

bool enabled() { return config().enabled; }

bool flushes_off() { return config().enabled && config().flushes_off; }

long events = 0;
long flushes = 0;
long long flush_nanoseconds = 0;

long long now_nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void cut_power() {
    const std::string& mount = config().mount;
    if (config().commit) {
        const std::string unrelated = mount + "/unrelated-" + std::to_string(getpid());
        const int fd = open(unrelated.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, "x", 1) == 1) next<int (*)(int)>("fsync")(fd);
            close(fd);
        }
    }
    const int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unsigned int flags = kExt4GoingFlagsNoLogFlush;
    if (fd < 0 || ioctl(fd, kExt4IocShutdown, &flags) != 0) {
        std::perror("power cut shim: shutdown");
        _exit(kCutExitCode + 1);
    }
    _exit(kCutExitCode);
}

// After the real call: the event has happened when the power goes.
void count_event() {
    if (!enabled()) return;
    ++events;
    if (config().cut_at == events) cut_power();
}

// A rename or a deletion that failed changed nothing and is no event.
void count_change(int result) {
    const int saved = errno;
    if (result == 0) count_event();
    errno = saved;
}

void count_flush(long long start) {
    const int saved = errno;
    if (enabled()) {
        ++flushes;
        flush_nanoseconds += now_nanoseconds() - start;
    }
    count_event();
    errno = saved;
}

__attribute__((destructor)) void write_count() {
    if (!enabled() || config().count_file.empty()) return;
    if (FILE* out = std::fopen(config().count_file.c_str(), "w")) {
        std::fprintf(out, "%ld %ld %lld\n", events, flushes, flush_nanoseconds);
        std::fclose(out);
    }
}

}  // namespace

extern "C" {

int fsync(int fd) {
    const long long start = now_nanoseconds();
    const int result = flushes_off() ? 0 : next<int (*)(int)>("fsync")(fd);
    count_flush(start);
    return result;
}

int fdatasync(int fd) {
    const long long start = now_nanoseconds();
    const int result = flushes_off() ? 0 : next<int (*)(int)>("fdatasync")(fd);
    count_flush(start);
    return result;
}

int syncfs(int fd) {
    const long long start = now_nanoseconds();
    const int result = flushes_off() ? 0 : next<int (*)(int)>("syncfs")(fd);
    count_flush(start);
    return result;
}

// Starts writeback without waiting for it: no durability event, but a
// flush all the same, turned off with the others.
int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
    if (flushes_off()) return 0;
    return next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range")(fd, offset, size, flags);
}

int rename(const char* from, const char* to) {
    const int result = next<int (*)(const char*, const char*)>("rename")(from, to);
    count_change(result);
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    const int result =
        next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
    count_change(result);
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    const int result = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        from_dir, from, to_dir, to, flags);
    count_change(result);
    return result;
}

int unlink(const char* path) {
    const int result = next<int (*)(const char*)>("unlink")(path);
    count_change(result);
    return result;
}

int unlinkat(int dir, const char* path, int flags) {
    const int result = next<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
    count_change(result);
    return result;
}

int rmdir(const char* path) {
    const int result = next<int (*)(const char*)>("rmdir")(path);
    count_change(result);
    return result;
}

int remove(const char* path) {
    const int result = next<int (*)(const char*)>("remove")(path);
    count_change(result);
    return result;
}

}  // extern "C"
