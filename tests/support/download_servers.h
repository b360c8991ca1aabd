// What the download tests share about their servers (tests/download/servers.py,
// started by a CTest fixture): the ports they listen on, the lines of
// nginx's access log, and file contents that show a splice or a shift.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

// The keys and values of <server_dir>/servers.txt ("fault_port", "http_port",
// "https_port", "h2_port"); empty when the servers were not started.
std::map<std::string, std::string> download_server_settings(const fs::path& server_dir);

// nginx's access-log lines that contain `text`, once at least `count` of
// them are there (nginx writes a line just after the answer's last byte),
// or after five seconds with what is there then.
std::vector<std::string> nginx_log_lines(const fs::path& server_dir, const std::string& text,
                                         std::size_t count);

// Bytes that differ at every offset, so a splice or a shift shows.
std::string patterned_bytes(std::size_t size, unsigned seed);

}  // namespace updater_test
