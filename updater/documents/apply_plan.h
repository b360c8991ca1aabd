// The apply plan: the hand-off from the client to the helper, its records and
// its reader and writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "updater/documents/file_table.h"

namespace updater {

namespace fs = std::filesystem;

struct JsonValue;

struct DownloadArtifact {
    std::string file;
    std::string checksum;
    std::string hash_algorithm;
    std::uint64_t size_bytes = 0;
};

struct PlanBundle : DownloadArtifact {
    std::string mode;
    std::int32_t from_build = 0;
    std::int32_t to_build = 0;
    std::int32_t min_files_threshold = 0;
    FileTable files;  // relative path -> checksum text, byte-wise order
    std::vector<std::string> removed;
};

struct ApplyPlan {
    fs::path install_dir;
    fs::path updater_dir;
    fs::path staging_dir;
    fs::path target_exe;
    std::vector<fs::path> downloaded_bundles;
    std::vector<PlanBundle> bundles;
    std::int32_t build_number = 0;
    std::string platform;
    std::string mapcache_content_id;
    bool restart = false;
    std::string session_token;  // empty: the helper compares no token
};

// Reads the plan file into `plan` (which the caller passes empty): scalars
// are assigned, the two sequences appended to, and bundles that fail the
// keep rule dropped. The file is read in chunks, never held whole. Fails
// with "cannot read apply plan" (a file that read_text_file refuses, or a
// read that fails anywhere in it), the JSON reader's message, or "apply
// plan root is not an object".
bool read_apply_plan(const fs::path& path, ApplyPlan& plan, std::string& error);

// The document part of read_apply_plan, for text already in memory: all of
// its messages except "cannot read apply plan".
bool parse_apply_plan_text(const std::string& text, ApplyPlan& plan, std::string& error);

// One element of "bundles"; an empty bundle for anything but an object. The
// keep rule is not applied here.
PlanBundle read_plan_bundle(const JsonValue& value);

// Writes the plan as one line of compact JSON, safely as write_text_file
// does and with its messages, handing the text to the file in parts: a plan
// that names every file of a large build is megabytes.
bool write_apply_plan(const fs::path& path, const ApplyPlan& plan, std::string& error);

// Called after each file entry appended to a text; may hand the text on
// (and clear it). False stops the writing.
using TextFlush = std::function<bool(std::string& text)>;

// Appends one bundle object to `text`; with `flush`, calls it after each of
// its files and returns false once it does.
bool write_plan_bundle(std::string& text, const PlanBundle& bundle, const TextFlush& flush = nullptr);

// Appends `files` as one JSON object of strings, in path order; `flush` as
// for write_plan_bundle.
bool write_file_table(std::string& text, const FileTable& files, const TextFlush& flush = nullptr);

}  // namespace updater
