// The client's delta rebuild alone, in a process of its own, for its time
// and peak memory in either build (the Windows one under Wine): reads
// DIR/out/manifest.json as delta_bench --keep leaves it, rebuilds the patch
// bundle's deltas from DIR/old into DIR/probe-staging and prints the figures.
//
//   delta_rebuild_probe DIR
#include <chrono>
#include <cstdio>
#include <string>

#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/delta/bundle_deltas.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: delta_rebuild_probe DIR\n");
        return 2;
    }
    const updater::fs::path dir = updater::path_from_utf8(argv[1]);
    std::string text;
    updater::UpdateManifest manifest;
    std::string error;
    if (!updater::read_text_file(dir / "out" / "manifest.json", text) ||
        !updater::parse_update_manifest(manifest, text, error)) {
        std::fprintf(stderr, "delta_rebuild_probe: no manifest in %s/out %s\n", argv[1], error.c_str());
        return 1;
    }
    const updater::fs::path staging = dir / "probe-staging";
    std::error_code ec;
    updater::remove_tree(staging, ec);
    updater::make_directories(staging, ec);
    updater::Updater updater;
    updater.log = [](const std::string&) {};
    updater::DeltaFallback fallback;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = updater::rebuild_bundle_deltas(updater, dir / "out" / manifest.archive_update.file,
                                                   dir / "old", staging, manifest.archive_update,
                                                   manifest.archive_update_deltas, fallback, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    updater::remove_tree(staging, ec);
    if (!ok || !fallback.path.empty()) {
        std::fprintf(stderr, "delta_rebuild_probe: %s%s\n", error.c_str(), fallback.why.c_str());
        return 1;
    }
    std::printf("rebuild %.2f s, peak memory %.1f MiB (%zu-bit build)\n", seconds,
                static_cast<double>(updater::own_peak_memory_bytes()) / (1 << 20), sizeof(void*) * 8);
    return 0;
}
