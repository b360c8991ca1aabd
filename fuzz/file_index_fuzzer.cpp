// Fuzz target for the readers of the index files: the file index (what a
// broken pack or a hostile signer could hand a client) and the record of an
// installation (what a crash or a copied folder could leave). The input is read twice: as the gzip file
// itself, and as the index's text gzipped here, so that the line checks are
// reached by inputs that are not valid gzip. Besides crashes and sanitizer
// reports it checks that every entry the reader lets through keeps the
// promises its callers build on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/gzip_input.h"
#include "updater/index/file_index.h"
#include "updater/index/install_record.h"
#include "updater/paths/protected_paths.h"

namespace {

void read(const std::string& bytes) {
    updater::FileIndexHeader header;
    std::string previous;
    std::uint64_t data_end = 0;
    std::uint64_t count = 0;
    std::string error;
    updater::read_file_index_bytes(
        bytes.data(), bytes.size(), header,
        [&](const updater::FileIndexEntry& entry, std::string&) {
            if (count > 0 && !(previous < entry.path)) std::abort();
            if (entry.offset < data_end || entry.offset + entry.stored_size > header.bundle_size)
                std::abort();
            if (updater::is_protected_path(entry.path) || entry.path.empty()) std::abort();
            if (entry.method == updater::kIndexMethodStored && entry.stored_size != entry.size) std::abort();
            previous = entry.path;
            data_end = entry.offset + entry.stored_size;
            ++count;
            return true;
        },
        error);

    updater::InstallRecord record;
    if (updater::read_install_record_bytes(bytes.data(), bytes.size(), record, error)) {
        if (record.build <= 0) std::abort();
        for (std::size_t i = 0; i < record.files.size(); ++i) {
            if (i > 0 && !(record.files[i - 1].path < record.files[i].path)) std::abort();
            if (updater::is_protected_path(record.files[i].path)) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read(std::string(reinterpret_cast<const char*>(data), size));
    read(gzip_input(data, size));
    return 0;
}
