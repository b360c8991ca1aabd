// A stand-in for the game client in the helper's end-to-end tests (POSIX).
// Modes, chosen by argument 1:
//   exit-after MS RECORD   runs MS milliseconds, then exits 0
//   close-windows RECORD   records SIGTERM in RECORD and exits 0 on it
//   ignore-close RECORD    records SIGTERM and keeps running
//   (no argument)          a restarted game: records argc, argv and its
//                          working directory in "game_started.txt" in its
//                          working directory, then exits
// Each mode with a RECORD file writes "ready" there once it is set up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_record = nullptr;
volatile sig_atomic_t g_exit_on_term = 0;

void append_record(const char* path, const std::string& line) {
    FILE* file = std::fopen(path, "ab");
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
}

void on_term(int) {
    // Only async-signal-safe calls here.
    const int fd = open(g_record, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        const char line[] = "SIGTERM\n";
        ssize_t ignored = write(fd, line, sizeof line - 1);
        (void)ignored;
        close(fd);
    }
    if (g_exit_on_term) _exit(0);
}

int run_until_signalled(bool exit_on_term) {
    g_exit_on_term = exit_on_term ? 1 : 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, nullptr);
    append_record(g_record, "ready");
    for (;;) pause();
}

int record_start(int argc, char** argv) {
    char cwd[4096] = {0};
    if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
    std::string text = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) text += "argv" + std::to_string(i) + "=" + argv[i] + "\n";
    text += std::string("cwd=") + cwd;
    append_record((std::string(cwd) + "/game_started.txt").c_str(), text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return record_start(argc, argv);
    const std::string mode = argv[1];
    if (mode == "exit-after" && argc >= 4) {
        g_record = argv[3];
        append_record(g_record, "ready");
        usleep(static_cast<useconds_t>(std::strtoul(argv[2], nullptr, 10)) * 1000);
        return 0;
    }
    if (argc < 3) return 2;
    g_record = argv[2];
    if (mode == "close-windows") return run_until_signalled(true);
    if (mode == "ignore-close") return run_until_signalled(false);
    return 2;
}
