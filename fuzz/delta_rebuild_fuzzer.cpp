// Fuzz target for the client's rebuild of a file from a delta it fetched:
// a hostile or damaged delta against a small base must end in an error,
// never in a crash, a hang, a read outside the base or a file longer than
// declared. The input's first two bytes declare the output's size; the rest
// is the delta, read twice: as it is (what the zstd reader sees) and
// compressed here with zstd, so that librsync's command reader is reached
// by inputs that are not valid zstd. The expected SHA-256 is the base's own,
// so a delta that copies the base whole may succeed, and then the output
// must be exactly the base.
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "updater/delta/delta_rebuild.h"
#include "updater/hash/sha256.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    fs::path base;
    fs::path output;
    std::string base_bytes;
    std::string base_sha256;
};

void remove_fixture();

const Fixture& fixture() {
    static Fixture made = []() {
        Fixture f;
        std::error_code ec;
        f.dir = fs::temp_directory_path(ec) / ("kovrel-delta-fuzz-" + std::to_string(std::random_device()()));
        fs::create_directories(f.dir, ec);
        f.base = f.dir / "base";
        f.output = f.dir / "output";
        // A base with structure, so that copies from it are worth finding.
        for (int i = 0; i < 4096; ++i) f.base_bytes.push_back(static_cast<char>((i * 7) ^ (i >> 5)));
        std::ofstream(f.base, std::ios::binary) << f.base_bytes;
        f.base_sha256 = updater::sha256_hex(f.base_bytes.data(), f.base_bytes.size());
        return f;
    }();
    static bool registered = (std::atexit(remove_fixture), true);
    (void)registered;
    return made;
}

void remove_fixture() {
    std::error_code ec;
    fs::remove_all(fixture().dir, ec);
}

void rebuild(const std::string& delta, std::uint64_t size) {
    const Fixture& f = fixture();
    updater::DeltaTarget target;
    target.name = "fuzz";
    target.base = f.base;
    target.base_size = f.base_bytes.size();
    target.base_sha256 = f.base_sha256;
    target.output = f.output;
    target.size = size;
    target.sha256 = f.base_sha256;
    std::size_t at = 0;
    const updater::DeltaReader read = [&](void* buffer, std::size_t capacity) -> std::int64_t {
        const std::size_t count = std::min(capacity, delta.size() - at);
        std::memcpy(buffer, delta.data() + at, count);
        at += count;
        return static_cast<std::int64_t>(count);
    };
    updater::DeltaProgress progress;
    std::string error;
    const bool ok = updater::rebuild_from_delta(target, read, progress, error);
    std::error_code ec;
    if (!ok) {
        // A failed rebuild leaves no output and says why.
        if (error.empty() || fs::exists(f.output, ec)) std::abort();
        return;
    }
    std::ifstream in(f.output, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (written != f.base_bytes || size != f.base_bytes.size()) std::abort();
    fs::remove(f.output, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t declared = static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1])
                                                                             << 8;
    const std::string delta(reinterpret_cast<const char*>(data) + 2, size - 2);
    rebuild(delta, declared);
    std::string packed(ZSTD_compressBound(delta.size()), '\0');
    const std::size_t length = ZSTD_compress(&packed[0], packed.size(), delta.data(), delta.size(), 1);
    if (ZSTD_isError(length)) std::abort();
    packed.resize(length);
    rebuild(packed, declared);
    return 0;
}
