// A minimal game client's update step, on the module alone: read the
// server's manifest, prepare the update from the downloaded bundles, start
// the helper and exit so that it can apply.
//
//   minimal_client <manifest.json> <downloads_dir> <install_dir> <game_exe>
//
// A real client fetches the manifest and the bundles itself and calls the
// same operations; this one takes them from disk.
#include <iostream>
#include <string>

#include "updater/apply/updater.h"
#include "updater/client/client_update.h"
#include "updater/common/path_text.h"
#include "updater/documents/update_manifest.h"
#include "updater/json/text_file.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: minimal_client <manifest.json> <downloads_dir> <install_dir> <game_exe>\n";
        return 2;
    }
    // Arguments in the active code page are taken too: path_from_utf8 falls
    // back to it when the text is not UTF-8.
    std::string text;
    if (!updater::read_text_file(updater::path_from_utf8(argv[1]), text)) {
        std::cerr << "cannot read the manifest\n";
        return 1;
    }
    updater::UpdateManifest manifest;
    std::string error;
    if (!updater::parse_update_manifest(manifest, text, error)) {
        std::cerr << "manifest: " << error << "\n";
        return 1;
    }

    updater::Updater updater;
    updater.log = [](const std::string& line) { std::cerr << line << "\n"; };
    updater.progress = [](const updater::ProgressRecord& record) {
        std::cout << "verified " << record.done << " of " << record.total << "\n";
    };

    updater::ClientUpdateRequest request;
    request.downloads_dir = updater::path_from_utf8(argv[2]);
    request.install_dir = updater::path_from_utf8(argv[3]);
    request.target_exe = updater::path_from_utf8(argv[4]);
    request.restart = true;
    updater::ClientUpdate update;
    if (!updater::prepare_client_update(updater, manifest, request, update, error)) {
        std::cerr << "update: " << error << "\n";
        return 1;
    }
    if (update.up_to_date) {
        std::cout << "build " << update.installed_build << " is current\n";
        return 0;
    }
    if (!updater.launch_helper(update.plan, error)) {
        std::cerr << "launch: " << error << "\n";
        return 1;
    }
    // The helper waits for this process to end before it applies.
    return 0;
}
