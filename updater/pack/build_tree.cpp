// Scanning a build directory for packing. Names are judged all at once
// before a byte is read, so that a studio learns of every unusable name in
// one run; files are then read once each for their checksum (the new build's
// are read by the compression stage instead).
#include "updater/pack/build_tree.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "updater/common/bounded_read.h"
#include "updater/common/crc32.h"
#include "updater/common/parallel_files.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/paths/name_rules.h"
#include "updater/paths/protected_paths.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"
#include "updater/platform/tree.h"

namespace updater {
namespace {

// Each measuring worker holds one buffer of this size, and a comparison of two files holds two.
constexpr std::size_t kBufferSize = 256 * 1024;

// Closes the stream on every return path. The null check matters because the scope is built
// straight from open_file, before its result is tested.
struct FileScope {
    std::FILE* file;
    ~FileScope() {
        if (file) std::fclose(file);
    }
};

// Bytes that are not UTF-8 shown as \xNN, so that the message itself is text.
std::string printable_name(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Once the name as a whole is invalid, every byte from 0x80 up is escaped, including those
        // of well-formed characters in it: "é" in UTF-8 beside a stray byte shows as \xC3\xA9.
        if (b < 0x80) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Reads the file once from start to end, folding each chunk into the running checksum, and stores
// size and checksum only after the last read is known to be good. On failure both keep their
// former values.
bool measure_one(BuildFile& file, std::vector<unsigned char>& buffer, std::string& error) {
    const fs::path path = build_file_path(file);
    FileScope in{open_file(path, "rb")};
    if (in.file == nullptr) {
        error = "cannot read build file: " + path_text(path);
        return false;
    }
    // The reads already go into a large buffer, so stdio's own would only add a copy.
    std::setvbuf(in.file, nullptr, _IONBF, 0);
    std::uint64_t size = 0;
    std::uint32_t crc = kCrc32Initial;
    for (;;) {
        // The stamp's size guides how much is asked for, but the size stored at the end is the
        // count of bytes actually read.
        const std::size_t want = next_read_size(buffer.size(), file.stamp.size, size);
        const std::size_t got = std::fread(buffer.data(), 1, want, in.file);
        crc = crc32_update(crc, buffer.data(), got);
        size += got;
        if (got < want) break;
    }
    // A short read ends the loop both at the end of the file and on an error; only ferror tells
    // them apart.
    if (std::ferror(in.file)) {
        error = "cannot read build file: " + path_text(path);
        return false;
    }
    file.size = size;
    file.crc = crc;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

fs::path build_file_path(const BuildFile& file) {
    return *file.root / path_from_utf8(std::string(file.name));
}

std::string build_file_checksum(const BuildFile& file) { return crc32_text(file.crc); }

std::string build_file_sha256_hex(const BuildFile& file) {
    return file.has_sha256 ? hex_text(file.sha256.data(), file.sha256.size()) : std::string();
}

// The flag is cleared first and set again only after the last digit pair, so text of the wrong
// length or with a bad digit leaves the file without a checksum, even though some bytes may
// already be overwritten. "a7" gives 10 << 4 | 7 = 167.
void set_build_file_sha256(BuildFile& file, const std::string& hex) {
    file.has_sha256 = false;
    if (hex.size() != 2 * file.sha256.size()) return;
    for (std::size_t i = 0; i < file.sha256.size(); ++i) {
        const int high = hex_digit(hex[2 * i]);
        const int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return;
        file.sha256[i] = static_cast<unsigned char>(high << 4 | low);
    }
    file.has_sha256 = true;
}

// Collects refusals instead of stopping at the first, and returns false if there are any. The tree
// then still holds the files and protected names gathered so far, so its contents count only when
// this returns true.
bool list_build_tree(Updater& updater, const fs::path& root, BuildTree& tree, std::string& error) {
    std::vector<TreeEntry> entries;
    if (!list_tree_entries(root, entries, error)) return false;

    // Every BuildFile points at this path. Being on the heap, it keeps its address when the tree
    // is moved; it must outlive the files.
    tree.root = std::make_unique<fs::path>(root);
    std::vector<std::string> refusals;
    for (TreeEntry& entry : entries) {
        std::string name;
        if (!native_to_utf8(entry.relative, name)) {
            // Windows: a name with an unpaired surrogate.
            refusals.push_back("name is not valid UTF-8: " + native_to_display(entry.relative));
            continue;
        }
        // The listing is the largest thing held while the names are judged:
        // each entry's text is freed as soon as its name is taken.
        fs::path::string_type().swap(entry.relative);
        // Tested before the name rules and the file type, so a protected path is left out rather
        // than refused, whatever else is wrong with it.
        if (is_protected_path(name)) {
            tree.protected_names.push_back(name);
            continue;
        }
        const std::string refusal = name_refusal(name);
        if (!refusal.empty()) {
            refusals.push_back(refusal == "name is not valid UTF-8" ? refusal + ": " + printable_name(name)
                                                                    : refusal);
            continue;
        }
        if (!entry.regular) {
            refusals.push_back("not a regular file: " + name);
            continue;
        }
        BuildFile file;
        // The text goes into the tree's own storage because the local string ends with this
        // iteration.
        file.name = store_name(tree.names, name);
        file.root = tree.root.get();
        tree.files.push_back(file);
    }
    std::vector<TreeEntry>().swap(entries);
    tree.files.shrink_to_fit();
    // From here on an index stands for a place in name order; the clash search below relies on
    // that.
    std::sort(tree.files.begin(), tree.files.end(),
              [](const BuildFile& a, const BuildFile& b) { return a.name < b.name; });
    std::sort(tree.protected_names.begin(), tree.protected_names.end());
    // Names that differ only in letter case: each is refused against the
    // first of its kind in name order, in the order of the later name.
    std::vector<std::pair<std::string, std::size_t>> folded;  // case-fold key, index in files
    folded.reserve(tree.files.size());
    for (std::size_t i = 0; i < tree.files.size(); ++i)
        folded.emplace_back(case_fold_key(std::string(tree.files[i].name)), i);
    std::sort(folded.begin(), folded.end());
    std::vector<std::pair<std::size_t, std::size_t>> clashes;  // later index, first index
    // Pairs sort by key, then by index, so each run of equal keys starts with its earliest name.
    // If files 0 and 2 share a key and file 1 does not, the one clash is (2, 0). Three names with
    // one key give two clashes, both against the first.
    for (std::size_t i = 1, first = 0; i < folded.size(); ++i) {
        if (folded[i].first != folded[first].first)
            first = i;
        else
            clashes.emplace_back(folded[i].second, folded[first].second);
    }
    std::vector<std::pair<std::string, std::size_t>>().swap(folded);
    std::sort(clashes.begin(), clashes.end());
    for (const auto& clash : clashes)
        refusals.push_back("names differ only in letter case (one file on Windows): " +
                           std::string(tree.files[clash.second].name) + " and " +
                           std::string(tree.files[clash.first].name));
    for (const std::string& name : tree.protected_names)
        updater.log("[Updater] Leaving out protected path: " + name);
    if (refusals.empty()) return true;
    for (const std::string& refusal : refusals) updater.log("[Updater] Refusing to pack: " + refusal);
    // The caller gets the first refusal and a count, while the log has them all: three refusals
    // end in "(and 2 more)".
    error = "cannot pack " + path_to_utf8(root) + ": " + refusals.front();
    if (refusals.size() > 1) error += " (and " + std::to_string(refusals.size() - 1) + " more)";
    return false;
}

bool measure_build_files(std::vector<BuildFile>& files, unsigned jobs, std::string& error) {
    if (jobs == 0) jobs = default_pack_jobs();
    // One buffer for each worker number, so workers share none and need no lock. It is allocated
    // at a worker's first file, so a worker that gets no file costs no buffer.
    std::vector<std::vector<unsigned char>> buffers(jobs);
    const auto task = [&](std::size_t index, unsigned worker, std::string& task_error) {
        std::vector<unsigned char>& buffer = buffers[worker];
        if (buffer.empty()) buffer.resize(kBufferSize);
        return measure_one(files[index], buffer, task_error);
    };
    return for_each_file_in_parallel(files.size(), jobs, task, {}, error);
}

// Records the state that check_build_stamps later compares with, so a change is noticed only if it
// comes after this call. measure_one also takes its expected size from the stamp.
bool stamp_build_files(std::vector<BuildFile>& files, unsigned jobs, std::string& error) {
    const auto task = [&](std::size_t index, unsigned, std::string& task_error) {
        std::error_code ec;
        const fs::path path = build_file_path(files[index]);
        if (file_stamp(path, files[index].stamp, ec)) return true;
        task_error = "cannot read build file: " + path_text(path) + " (" + ec.message() + ")";
        return false;
    };
    return for_each_file_in_parallel(files.size(), jobs == 0 ? default_pack_jobs() : jobs, task, {}, error);
}

// Trades the full file records for names and stamps, which is what check_build_stamps needs; sizes
// and checksums must have been used by then. Call it once: a second call would find no files and
// replace the kept stamps with an empty list.
void release_build_files(BuildTree& tree) {
    std::vector<BuildStamp> stamps;
    stamps.reserve(tree.files.size());
    for (const BuildFile& file : tree.files) stamps.push_back({file.name, file.stamp});
    std::vector<BuildFile>().swap(tree.files);
    tree.released.swap(stamps);
}

bool check_build_stamps(const BuildTree& tree, unsigned jobs, std::string& error) {
    // The whole stored time is compared: where the file system keeps times
    // in coarse steps, a rewrite within the same step goes unseen, and
    // cutting the time further would only widen that step.
    const bool released = tree.files.empty();
    const std::size_t count = released ? tree.released.size() : tree.files.size();
    const auto task = [&](std::size_t index, unsigned, std::string& task_error) {
        const std::string_view name = released ? tree.released[index].name : tree.files[index].name;
        const FileStamp& stamp = released ? tree.released[index].stamp : tree.files[index].stamp;
        std::error_code ec;
        FileStamp now;
        // A file that can no longer be stamped, for instance because it was deleted, counts as
        // changed too.
        if (file_stamp(*tree.root / path_from_utf8(std::string(name)), now, ec) && now == stamp) return true;
        task_error = "build file changed while packing: " + std::string(name);
        return false;
    };
    return for_each_file_in_parallel(count, jobs == 0 ? default_pack_jobs() : jobs, task, {}, error);
}

// The return value tells whether both files could be read, and `same` holds the answer only when
// it is true.
bool same_file_contents(const fs::path& a, const fs::path& b, bool& same, std::string& error) {
    FileScope fa{open_file(a, "rb")};
    FileScope fb{open_file(b, "rb")};
    if (fa.file == nullptr || fb.file == nullptr) {
        error = "cannot read build file: " + path_text(fa.file == nullptr ? a : b);
        return false;
    }
    std::vector<unsigned char> ba(kBufferSize);
    std::vector<unsigned char> bb(kBufferSize);
    for (;;) {
        const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa.file);
        const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb.file);
        // Comes before the comparison, so that a read cut short by an error is not taken for a
        // difference.
        if (std::ferror(fa.file) || std::ferror(fb.file)) {
            error = "cannot read build file: " + path_text(std::ferror(fa.file) ? a : b);
            return false;
        }
        // Without an error, fread falls short only at the end of a file, so unequal counts mean
        // unequal lengths. Files of 262144 and 262145 bytes with a common start pass the first
        // round and differ in the second, 0 against 1. Only the bytes just read are compared,
        // since the rest of the buffers is left from earlier rounds.
        if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) {
            same = false;
            return true;
        }
        if (na == 0) break;
    }
    same = true;
    return true;
}

}  // namespace updater
