// The benchmarks' shared options, workloads and generator.
#include "bench/workload.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs child processes, plain or timed, builds the lists and contents of the benchmark files, and
// counts what the local servers sent. parse_options supplies the counts and sizes that
// small_workload and large_workload turn into lists of names and sizes. start_servers keeps its
// folder in g_servers and returns the path of the access log, which served_since later reads from
// a byte offset. Setup errors end in die(), whose exit also runs stop_servers once that is
// registered, while the process and file helpers report failure through their return values.
extern char** environ;

namespace bench {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The division rounds down: 3 values give index 1, 4 values give index 2.
    return values[values.size() / 2];
}

int run_program(const std::vector<std::string>& args) {
    // posix_spawnp wants writable char pointers, so the arguments are copied first. The pointers
    // stay good because `owned` is not changed after they are taken.
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns an error number; anything but 0 means there is no child to wait for.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Measured run_measured(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child as descriptors 1 and 2, so this process keeps its own
    // output. O_TRUNC drops what an earlier run left in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Measured measured;
    // The clock starts before the spawn, so the measured time includes creating the process.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Destroyed before `started` is looked at, so a failed spawn releases it too.
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return measured;
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child; getrusage for children would give the largest peak
    // of all those waited for so far.
    if (wait4(pid, &status, 0, &usage) != pid) return measured;
    measured.seconds = seconds_since(start);
    measured.peak_kib = usage.ru_maxrss;
    measured.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return measured;
}

std::uint64_t Random::next() {
    // A state of 0 would stay 0 through every shift and xor, so the seed must not be zero.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void Random::fill(std::string& buffer) {
    std::size_t i = 0;
    // Whole 8-byte words first, then one draw per leftover byte: 20 bytes take two words and four
    // single draws.
    for (; i + 8 <= buffer.size(); i += 8) {
        const std::uint64_t v = next();
        std::memcpy(&buffer[i], &v, 8);
    }
    for (; i < buffer.size(); ++i) buffer[i] = static_cast<char>(next());
}

Workload small_workload(int files) {
    Workload w{"small", {}, 0};
    // The seed is fixed, so the same file count gives the same sizes on each call.
    Random random{0x9e3779b97f4a7c15ULL};
    for (int i = 0; i < files; ++i) {
        // The remainder runs from 0 to 15360, so sizes run from 1024 to 16384 bytes, both
        // included.
        const std::size_t size = 1024 + random.next() % (15 * 1024 + 1);
        w.files.push_back({"d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".bin", size});
        w.bytes += size;
    }
    return w;
}

Workload large_workload(int files, int mib) {
    Workload w{"large", {}, 0};
    for (int i = 0; i < files; ++i) {
        // The cast comes before the shift, so the product is formed in size_t and not in int: 25
        // becomes 26,214,400.
        const std::size_t size = static_cast<std::size_t>(mib) << 20;
        w.files.push_back({"data" + std::to_string(i % 4) + "/pack" + std::to_string(i) + ".bin", size});
        w.bytes += size;
    }
    return w;
}

Options parse_options(int argc, char** argv, const std::string& dir_prefix) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last word standing alone ends the program before its
        // name is even looked at.
        if (i + 1 >= argc) die("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--runs")
            o.runs = std::atoi(value.c_str());
        else if (arg == "--dir")
            o.dir = value;
        else if (arg == "--workload")
            o.workload = value;
        else if (arg == "--small-files")
            o.small_files = std::atoi(value.c_str());
        else if (arg == "--large-files")
            o.large_files = std::atoi(value.c_str());
        else if (arg == "--large-mib")
            o.large_mib = std::atoi(value.c_str());
        else if (arg == "--flush-files")
            o.flush_files = std::atoi(value.c_str());
        else
            die("unknown option " + arg);
    }
    // atoi gives 0 for text that is no number, so "--runs abc" is stopped here as well.
    if (o.runs < 1) die("--runs must be at least 1");
    if (o.dir.empty()) o.dir = fs::temp_directory_path() / (dir_prefix + std::to_string(::getpid()));
    return o;
}

void die(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    // std::exit runs the atexit handlers, which is how running servers get stopped after a fatal
    // error.
    std::exit(1);
}

long own_peak_rss_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    return "(no line \"" + prefix + "...\")";
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    // On an error file_size returns the largest value of its type, so `ec` has to decide.
    return ec ? 0 : size;
}

Served served_since(const fs::path& log, std::uint64_t from) {
    const std::string text = read_text(log);
    Served served;
    // substr throws when the offset lies past the end, so a log shorter than `from` is read as
    // having no new lines.
    std::istringstream lines(text.size() > from ? text.substr(from) : std::string());
    std::string line;
    while (std::getline(lines, line)) {
        // Finds the quote that closes the request. In `"GET /a.zip HTTP/1.1" 200 512` it is at
        // index 20, and the status is read from index 22.
        const std::size_t close = line.find("\" ", 1);
        if (line.empty() || line[0] != '"' || close == std::string::npos) continue;
        int status = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str() + close + 2, "%d %llu", &status, &bytes) != 2) continue;
        served.bytes += bytes;
        ++served.requests;
        const std::size_t sent = line.rfind(" sent=");
        if (sent != std::string::npos) served.sent += std::strtoull(line.c_str() + sent + 6, nullptr, 10);
        // Only a match before the closing quote counts, so the name must be in the request itself;
        // no match gives npos, which is never below `close`.
        if (line.find(".zip ") < close) {
            served.bundle_bytes += bytes;
            ++served.bundle_requests;
        }
        if (line.find("range=\"-\"") == std::string::npos && line.find("range=\"\"") == std::string::npos)
            ++served.ranged_requests;
    }
    return served;
}

namespace {
fs::path g_servers;  // set while the servers run, for the exit handler
}

void stop_servers() {
    if (g_servers.empty()) return;
    run_program({"python3", KOVREL_SERVERS_SCRIPT, "stop", g_servers.string()});
    // Cleared so that the exit handler does nothing after an explicit stop.
    g_servers.clear();
}

Servers start_servers(const fs::path& state) {
    std::error_code ec;
    fs::create_directories(state / "root", ec);
    if (run_program({"python3", KOVREL_SERVERS_SCRIPT, "start", state.string()}) != 0)
        die("cannot start the servers");
    // A static local is initialised once, so repeated starts register the handler a single time.
    static const bool registered = std::atexit(stop_servers) == 0;
    (void)registered;
    // Set before the ports are checked, so that die() below still stops the servers just started.
    g_servers = state;
    Servers servers;
    servers.state = state;
    std::ifstream in(state / "servers.txt");
    std::string key, value;
    while (in >> key >> value) servers.ports[key] = value;
    if (!servers.ports.count("https_port") || !servers.ports.count("http_port"))
        die("the servers wrote no ports into " + (state / "servers.txt").string());
    servers.ca = (state / "ca.pem").string();
    servers.access_log = state / "nginx-access.log";
    return servers;
}

}  // namespace bench
