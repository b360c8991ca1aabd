// What both benchmarks share: their command-line options, the two workloads
// (20,000 small files in 200 directories; 40 large files) with one seeded
// generator, so both measure the same files, and the fatal-error exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

struct Options {
    int runs = 3;
    fs::path dir;
    std::string workload = "both";  // small, large or both
    int small_files = 20000;
    int large_files = 40;
    int large_mib = 25;
    int flush_files = 100000;  // apply_bench's "flushes" workload
};

struct FileSpec {
    std::string relative;
    std::size_t size;
};

struct Workload {
    std::string name;
    std::vector<FileSpec> files;
    std::uint64_t bytes = 0;
};

// xorshift: random bytes at memory speed, so that generating 1 GB of file
// content does not dominate the preparation.
struct Random {
    std::uint64_t state;
    std::uint64_t next();
    void fill(std::string& buffer);
};

Workload small_workload(int files);
Workload large_workload(int files, int mib);

// --runs N --dir DIR --workload small|large|both --small-files N
// --large-files N --large-mib N --flush-files N; a missing --dir becomes a fresh directory
// named after `dir_prefix` under the system's temporary directory.
Options parse_options(int argc, char** argv, const std::string& dir_prefix);

// The peak resident set of this process (VmHWM), in KiB; -1 when unknown.
long own_peak_rss_kib();

// Seconds on the steady clock since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// The middle of `values` once sorted (the upper of the two middles for an
// even count); `values` must not be empty.
double median(std::vector<double> values);

// Runs `args` (the program found on PATH) and waits; its exit code, -1
// when it could not start or did not exit normally.
int run_program(const std::vector<std::string>& args);

// What run_measured saw of one child process.
struct Measured {
    int exit_code = -1;  // -1 when it could not start or did not exit normally
    double seconds = 0;
    long peak_kib = 0;  // wait4's ru_maxrss: at least this process's resident set when it spawned the child
};

// Runs `args` (the program found on PATH) with its standard output into
// `out` and its errors into `err` (empty: /dev/null) and waits with wait4,
// for its time and its peak resident set.
Measured run_measured(const std::vector<std::string>& args, const fs::path& out = {},
                      const fs::path& err = {});

// The whole contents of a file; empty when it cannot be read.
std::string read_text(const fs::path& path);

// The first line of `text` that begins with `prefix`, else a note saying
// there is none.
std::string line_starting(const std::string& text, const std::string& prefix);

double mib(std::uint64_t bytes);

std::uint64_t file_size_or_zero(const fs::path& path);

// What nginx sent since `from` bytes into its access log (lines of
// `"$request" $status $body_bytes_sent range="$http_range"`, the format of
// tests/download/servers.py).
struct Served {
    std::uint64_t bytes = 0;
    int requests = 0;
    std::uint64_t bundle_bytes = 0;  // of the zip bundles; the rest is the manifest and the index
    int bundle_requests = 0;
    int ranged_requests = 0;  // range requests (nginx logs "-" for none)
    std::uint64_t sent = 0;   // every byte of the answers, headers included (nginx's $bytes_sent)
};
Served served_since(const fs::path& log, std::uint64_t from);

// The tests' servers (tests/download/servers.py: nginx over http, https
// with its test CA and HTTP/2, and the fault server) started on 127.0.0.1
// with `state` as their folder; files under `state`/root are served. They
// are stopped by stop_servers() or when the program exits (die() too).
struct Servers {
    fs::path state;
    std::map<std::string, std::string> ports;  // "http_port", "https_port", "h2_port", "fault_port"
    std::string ca;                            // the test CA's certificate, for --ca-file
    fs::path access_log;                       // nginx's, for served_since
};
Servers start_servers(const fs::path& state);
void stop_servers();

// Prints "<program>: message" and exits with 1.
[[noreturn]] void die(const std::string& message);

}  // namespace bench
