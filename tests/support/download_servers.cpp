// The download servers' settings and log, as the tests read them.
#include "tests/support/download_servers.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace updater_test {

std::map<std::string, std::string> download_server_settings(const fs::path& server_dir) {
    std::map<std::string, std::string> settings;
    std::ifstream in(server_dir / "servers.txt");
    std::string key, value;
    while (in >> key >> value) settings[key] = value;
    return settings;
}

std::vector<std::string> nginx_log_lines(const fs::path& server_dir, const std::string& text,
                                         std::size_t count) {
    std::vector<std::string> lines;
    for (int wait = 0; wait < 50; ++wait) {
        // Each try reads the whole log again, so lines found earlier are dropped first or they
        // would be counted twice. 50 tries with 100 ms between them make the five seconds.
        lines.clear();
        std::ifstream in(server_dir / "nginx-access.log");
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) lines.push_back(line);
        if (lines.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
}

std::string patterned_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        // Unsigned arithmetic wraps at 32 bits, which this generator relies on. The top byte is
        // taken because the low bits repeat soon: the lowest byte has a period of just 256.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace updater_test
