// One file of a build written from its entry's stored bytes, as they come
// from the full bundle (a local file or ranged requests): inflated as a
// stream, bounded by the sizes the file index gives, and kept only when its
// SHA-256 is the index's. A server that serves other bytes than the signed
// index says is an attack or a broken upload: the file is refused by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"

namespace updater {

namespace fs = std::filesystem;

struct EntryInflater;
struct EntryInflaterDelete {
    void operator()(EntryInflater* inflater) const;
};

struct EntryOutput {
    FileIndexEntry entry;
    fs::path target;  // where the file goes once checked
    fs::path part;    // target + ".part" while it is written
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
    std::unique_ptr<EntryInflater, EntryInflaterDelete> inflater;
    Sha256Stream sha256;
    std::uint64_t stored_in = 0;  // stored bytes taken so far
    std::uint64_t written = 0;    // file bytes written so far
    bool ended = false;           // the deflate stream has ended
};

// Starts writing `entry`'s file at `target` (parents created). Fails with
// "cannot stage <path>: <reason>".
bool entry_output_start(EntryOutput& output, const FileIndexEntry& entry, const fs::path& target,
                        std::string& error);

// Takes the next stored bytes. Fails, with the file's name, when they hold
// more than the entry's stored size, inflate past its size or are not a
// deflate stream: "entry of <path> does not match the file index (<why>)".
bool entry_output_add(EntryOutput& output, const void* data, std::size_t size, std::string& error);

// Checks that every stored byte came, the file has its size and its SHA-256,
// flushes it and renames it to the target. Same message on a mismatch, or
// "cannot stage <path>: <reason>". The part file is removed on failure.
bool entry_output_finish(EntryOutput& output, std::string& error);

// Drops a file begun but not finished (its part file removed).
void entry_output_abandon(EntryOutput& output);

// True when `target` already holds `entry`'s file (size and SHA-256): what an
// earlier, cut run verified is not fetched again.
bool staged_entry_is_intact(const fs::path& target, const FileIndexEntry& entry);

}  // namespace updater
