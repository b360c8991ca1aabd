// Comparing the new build's index with what earlier builds held. Earlier
// builds are read from the studio's own output folders, as the delta
// history reads them; an index that is not the one its manifest names is
// refused rather than turned into a list every player of that build trusts.
#include "updater/pack/pack_changes.h"

#include <algorithm>
#include <map>

#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"
#include "updater/json/text_file.h"
#include "updater/pack/pack_document.h"
#include "updater/paths/name_rules.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Turns the new build's index into lists of changes against earlier builds, each written as a
// document and recorded for the manifest. write_pack_change_lists loads the new index once and
// takes the first list from the patch bundle's own records. For the others, list_earlier_indexes
// finds and checks the old indexes on disk, and compare_with walks one at a time beside the new
// index. Both routes end in write_list, which appends to `changes` and `written`. The new index's
// entries stay in path order throughout, because the comparison is a merge that relies on it.
struct EarlierIndex {
    std::int32_t build = 0;
    fs::path index_path;
};

// The file's name comes from the header's `build` and `since`, so the caller must set `since`
// first. `changes` and `written` grow only after the file is written; when a later list fails,
// `written` still names the earlier ones.
bool write_list(const ChangesInput& input, const FileIndexHeader& header,
                const std::vector<FileIndexEntry>& entries, std::vector<ChangeListRef>& changes,
                std::vector<fs::path>& written, std::string& error) {
    std::string bytes;
    if (!compose_file_changes(header, entries, bytes, error)) return false;
    const std::string name = file_changes_name(header.build, header.since);
    ChangeListRef change;
    change.since = header.since;
    if (!write_pack_document(input.out_dir, name, bytes, change.artifact, error)) return false;
    written.push_back(input.out_dir / name);
    changes.push_back(change);
    return true;
}

// The earlier builds of `history_dir` whose folder holds the index its
// manifest names, newest first.
bool list_earlier_indexes(Updater& updater, const ChangesInput& input, std::vector<EarlierIndex>& found,
                          std::string& error) {
    std::error_code ec;
    std::vector<fs::path> names;
    if (file_kind(input.history_dir, ec) != FileKind::directory ||
        !list_directory(input.history_dir, names, ec)) {
        error = "changes: cannot read folder: " + path_text(input.history_dir);
        return false;
    }
    for (const fs::path& name : names) {
        const fs::path folder = input.history_dir / name;
        std::string text, why;
        UpdateManifest manifest;
        if (file_kind(folder, ec) != FileKind::directory || !read_text_file(folder / "manifest.json", text))
            continue;  // the delta history has said so already
        if (!parse_update_manifest(manifest, text, why)) {
            error = "changes: unreadable manifest: " + path_text(folder / "manifest.json") + " (" + why + ")";
            return false;
        }
        // An equal build number is passed over too, so the new build is not compared with itself
        // when its output folder lies in the history.
        if (manifest.build_number >= input.build || manifest.file_index.file.empty()) continue;
        fs::path index_name;
        // Only a plain file name passes: "sub/files.idx" differs from its own filename() and is
        // refused even though it is a relative path.
        if (!to_safe_relative_path(manifest.file_index.file, index_name, why) ||
            index_name != index_name.filename()) {
            error =
                "changes: manifest names an index outside its folder: " + path_text(folder / "manifest.json");
            return false;
        }
        const fs::path index_path = folder / index_name;
        std::uint64_t size = 0;
        std::string sha256;
        // A missing index costs that build its list and nothing more, whereas one that is present
        // but differs in size or hash stops the run below.
        if (!file_size(index_path, size, ec)) {
            updater.log("[Pack] Changes: " + path_text(index_path) + " is missing; build " +
                        std::to_string(manifest.build_number) + " gets no change list");
            continue;
        }
        if (!file_sha256_hex(index_path, sha256, error)) return false;
        if (size != manifest.file_index.size_bytes || sha256 != ascii_lower(manifest.file_index.checksum)) {
            error = "changes: file index is not the one its manifest names: " + path_text(index_path);
            return false;
        }
        found.push_back({manifest.build_number, index_path});
    }
    // Newest first lets the caller stop at its limit, and it puts equal build numbers side by
    // side, so comparing neighbours is enough to find duplicates.
    std::sort(found.begin(), found.end(),
              [](const EarlierIndex& a, const EarlierIndex& b) { return a.build > b.build; });
    for (std::size_t i = 1; i < found.size(); ++i)
        if (found[i].build == found[i - 1].build) {
            error = "changes: build " + std::to_string(found[i].build) + " is in two folders";
            return false;
        }
    return true;
}

// What differs between the earlier index at `earlier_path` and the new
// build's `entries` (both in byte-wise path order).
bool compare_with(const fs::path& earlier_path, const std::vector<FileIndexEntry>& entries,
                  std::vector<FileIndexEntry>& changed, std::vector<std::string>& removed,
                  std::string& error) {
    std::size_t at = 0;
    std::vector<std::string> gone;
    FileIndexHeader header;
    // One step of a merge: `at` moves through the new entries as the old ones arrive. With new a,
    // b, d and old b, c: at old b, a is added as new and b is compared by size and hash; at old c,
    // d is neither smaller nor equal, so c is gone. The d left over is added after the reader
    // finishes. Either side out of path order would make a kept file look both new and gone.
    const auto visit = [&](const FileIndexEntry& old, std::string&) {
        while (at < entries.size() && entries[at].path < old.path) changed.push_back(entries[at++]);
        if (at < entries.size() && entries[at].path == old.path) {
            const FileIndexEntry& now = entries[at++];
            if (now.size != old.size || now.sha256 != old.sha256) changed.push_back(now);
        } else {
            gone.push_back(old.path);
        }
        return true;
    };
    if (!read_file_index_file(earlier_path, header, visit, error)) return false;
    while (at < entries.size()) changed.push_back(entries[at++]);
    // A path whose new spelling differs only in letter case is the same
    // file on Windows: the install writes the new bytes to it.
    std::vector<std::string> folds;
    // If "Data/A.txt" became "data/a.txt", the merge saw one path go and another appear. Both fold
    // to the same key, so the old spelling is kept out of `removed`, while the new one stays in
    // `changed`.
    for (const std::string& path : gone) folds.push_back(case_fold_key(path));
    std::sort(folds.begin(), folds.end());
    std::vector<std::string> renamed;
    if (!folds.empty())
        for (const FileIndexEntry& entry : entries) {
            std::string fold = case_fold_key(entry.path);
            if (std::binary_search(folds.begin(), folds.end(), fold)) renamed.push_back(std::move(fold));
        }
    // The keys were gathered in the order of the unfolded paths, which can differ from the order
    // of the keys, and binary_search needs them sorted.
    std::sort(renamed.begin(), renamed.end());
    for (std::string& path : gone)
        if (!std::binary_search(renamed.begin(), renamed.end(), case_fold_key(path)))
            removed.push_back(std::move(path));
    return true;
}

}  // namespace

bool write_pack_change_lists(Updater& updater, const ChangesInput& input, std::vector<ChangeListRef>& changes,
                             std::vector<fs::path>& written, std::string& error) {
    changes.clear();
    FileIndexHeader header;
    std::vector<FileIndexEntry> entries;
    if (!read_file_index_file(
            input.index_path, header,
            [&entries](const FileIndexEntry& entry, std::string&) {
                entries.push_back(entry);
                return true;
            },
            error))
        return false;
    // This header is copied as the start of each list, so the whole index's file count must not
    // carry over.
    header.file_count = 0;
    if (!input.patch.file.empty()) {
        // Exactly the files pack found different by their bytes.
        FileIndexHeader list = header;
        list.since = input.patch.from_build;
        list.removed = input.patch.removed;
        std::sort(list.removed.begin(), list.removed.end());
        std::vector<FileIndexEntry> changed;
        // Walking the entries, not the patch's file set, gives the list the index's order along
        // with the size and hash of the new files.
        for (const FileIndexEntry& entry : entries)
            if (input.patch.files.count(entry.path)) changed.push_back(entry);
        if (!write_list(input, list, changed, changes, written, error)) return false;
    }
    if (input.history_dir.empty() || input.history_builds == 0) return true;
    std::vector<EarlierIndex> earlier;
    if (!list_earlier_indexes(updater, input, earlier, error)) return false;
    unsigned listed = 0;
    for (const EarlierIndex& build : earlier) {
        if (listed == input.history_builds) break;
        // The previous build already has its list from the patch. Skipping it before the count
        // means it takes no place: with a limit of 2, a patch from 9 and earlier builds 9, 8, 7,
        // lists are written for all three.
        if (!input.patch.file.empty() && build.build == input.patch.from_build) continue;
        ++listed;
        FileIndexHeader list = header;
        list.since = build.build;
        std::vector<FileIndexEntry> changed;
        if (!compare_with(build.index_path, entries, changed, list.removed, error)) return false;
        if (!write_list(input, list, changed, changes, written, error)) return false;
    }
    // The patch's list was added first, but its build need not be the newest: a patch from 7 with
    // history builds 9 and 8 gives 7, 9, 8 until this sort.
    std::sort(changes.begin(), changes.end(),
              [](const ChangeListRef& a, const ChangeListRef& b) { return a.since > b.since; });
    return true;
}

}  // namespace updater
