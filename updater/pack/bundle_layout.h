// Where each entry's data lies in a bundle pack has written: read back from
// the zip's central directory and local headers, for the file index that
// lets a client fetch single entries by range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

struct BundleEntryPlace {
    std::string name;
    int method = 0;  // 0 stored, 8 deflate
    std::uint32_t crc = 0;
    std::uint64_t size = 0;         // uncompressed
    std::uint64_t stored_size = 0;  // compressed
    std::uint64_t data_offset = 0;  // the first byte of the entry's data
};

// Called with each entry in turn; returning false stops the reading with the
// error the visitor set.
using BundleEntryVisitor = std::function<bool(const BundleEntryPlace& place, std::string& error)>;

// Calls `visit` with the entries of `zip_path` in central directory order,
// with zip64 records where the sizes need them, one at a time, so that a
// bundle of any number of entries is read in the memory of its central
// directory. Fails with "cannot read bundle layout: <path> (<what>)" for a
// file that is not a zip of one disk whose records agree.
bool visit_bundle_layout(const fs::path& zip_path, const BundleEntryVisitor& visit, std::uint64_t& zip_size,
                         std::string& error);

// The same entries collected; `entries` is left as it was on failure.
bool read_bundle_layout(const fs::path& zip_path, std::vector<BundleEntryPlace>& entries,
                        std::uint64_t& zip_size, std::string& error);

}  // namespace updater
