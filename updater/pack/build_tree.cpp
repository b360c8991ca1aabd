// Scanning a build directory for packing. Names are judged all at once
// before a byte is read, so that a studio learns of every unusable name in
// one run; files are then read once each for their checksum (the new build's
// are read by the compression stage instead).
#include "updater/pack/build_tree.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/paths/name_rules.h"
#include "updater/common/parallel_files.h"
#include "updater/paths/protected_paths.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"
#include "updater/platform/tree.h"

namespace updater {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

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

bool measure_one(BuildFile& file, std::vector<unsigned char>& buffer, std::string& error) {
    FileScope in{open_file(file.path, "rb")};
    if (in.file == nullptr) {
        error = "cannot read build file: " + path_text(file.path);
        return false;
    }
    std::setvbuf(in.file, nullptr, _IONBF, 0);
    std::uint64_t size = 0;
    std::uint32_t crc = kCrc32Initial;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.file);
        if (got == 0) break;
        crc = crc32_update(crc, buffer.data(), got);
        size += got;
    }
    if (std::ferror(in.file)) {
        error = "cannot read build file: " + path_text(file.path);
        return false;
    }
    file.size = size;
    file.crc = crc;
    file.checksum = crc32_text(file.crc);
    return true;
}

}  // namespace

bool list_build_tree(Updater& updater, const fs::path& root, BuildTree& tree, std::string& error) {
    std::vector<TreeEntry> entries;
    if (!list_tree_entries(root, entries, error)) return false;

    std::vector<std::string> refusals;
    std::map<std::string, std::string> by_fold;  // case-fold key -> first name
    for (const TreeEntry& entry : entries) {
        std::string name;
        if (!native_to_utf8(entry.relative, name)) {
            // Windows: a name with an unpaired surrogate.
            refusals.push_back("name is not valid UTF-8: " + native_to_display(entry.relative));
            continue;
        }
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
        file.name = name;
        file.path = root / fs::path(entry.relative);
        tree.files.push_back(std::move(file));
    }
    std::sort(tree.files.begin(), tree.files.end(),
              [](const BuildFile& a, const BuildFile& b) { return a.name < b.name; });
    std::sort(tree.protected_names.begin(), tree.protected_names.end());
    for (const BuildFile& file : tree.files) {
        const auto inserted = by_fold.emplace(case_fold_key(file.name), file.name);
        if (!inserted.second)
            refusals.push_back("names differ only in letter case (one file on Windows): " +
                               inserted.first->second + " and " + file.name);
    }
    for (const std::string& name : tree.protected_names)
        updater.log("[Updater] Leaving out protected path: " + name);
    if (refusals.empty()) return true;
    for (const std::string& refusal : refusals) updater.log("[Updater] Refusing to pack: " + refusal);
    error = "cannot pack " + path_to_utf8(root) + ": " + refusals.front();
    if (refusals.size() > 1) error += " (and " + std::to_string(refusals.size() - 1) + " more)";
    return false;
}

bool measure_build_files(std::vector<BuildFile>& files, unsigned jobs, std::string& error) {
    if (jobs == 0) jobs = default_pack_jobs();
    std::vector<std::vector<unsigned char>> buffers(jobs);
    const auto task = [&](std::size_t index, unsigned worker, std::string& task_error) {
        std::vector<unsigned char>& buffer = buffers[worker];
        if (buffer.empty()) buffer.resize(kBufferSize);
        return measure_one(files[index], buffer, task_error);
    };
    return for_each_file_in_parallel(files.size(), jobs, task, {}, error);
}

bool stamp_build_files(std::vector<BuildFile>& files, unsigned jobs, std::string& error) {
    const auto task = [&](std::size_t index, unsigned, std::string& task_error) {
        std::error_code ec;
        if (file_stamp(files[index].path, files[index].stamp, ec)) return true;
        task_error = "cannot read build file: " + path_text(files[index].path) + " (" + ec.message() + ")";
        return false;
    };
    return for_each_file_in_parallel(files.size(), jobs == 0 ? default_pack_jobs() : jobs, task, {}, error);
}

bool check_build_stamps(const std::vector<BuildFile>& files, unsigned jobs, std::string& error) {
    // The whole stored time is compared: where the file system keeps times
    // in coarse steps, a rewrite within the same step goes unseen, and
    // cutting the time further would only widen that step.
    const auto task = [&](std::size_t index, unsigned, std::string& task_error) {
        std::error_code ec;
        FileStamp now;
        if (file_stamp(files[index].path, now, ec) && now == files[index].stamp) return true;
        task_error = "build file changed while packing: " + files[index].name;
        return false;
    };
    return for_each_file_in_parallel(files.size(), jobs == 0 ? default_pack_jobs() : jobs, task, {}, error);
}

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
        if (std::ferror(fa.file) || std::ferror(fb.file)) {
            error = "cannot read build file: " + path_text(std::ferror(fa.file) ? a : b);
            return false;
        }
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
