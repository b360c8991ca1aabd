// Fuzz target for the JSON reader and the readers of the apply plan and the
// update manifest. Besides crashes and sanitizer reports it checks what must
// hold for any input: the parser stops at the depth limit, and a plan that
// was read can be written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/documents/apply_plan.h"
#include "updater/documents/update_manifest.h"
#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"

namespace {

int depth_of(const updater::JsonValue& value) {
    int deepest = 0;
    for (const updater::JsonValue& element : value.array) {
        const int depth = depth_of(element);
        if (depth > deepest) deepest = depth;
    }
    for (const auto& member : value.object) {
        const int depth = depth_of(member.second);
        if (depth > deepest) deepest = depth;
    }
    const bool container = value.kind == updater::JsonKind::Array || value.kind == updater::JsonKind::Object;
    return deepest + (container ? 1 : 0);
}

void check(bool condition) {
    if (!condition) std::abort();
}

void fuzz_json(const std::string& text) {
    updater::JsonValue value;
    std::string error;
    if (updater::parse_json(text, value, error)) {
        check(error.empty());
        check(depth_of(value) <= updater::kMaxJsonDepth);
        // The accessors never fail, whatever the kind.
        (void)value.member("a").as_int(0);
        (void)value.as_uint64(0);
        (void)value.as_string("");
    } else {
        check(!error.empty());
    }
}

void fuzz_plan(const std::string& text) {
    updater::ApplyPlan plan;
    std::string error;
    if (!updater::parse_apply_plan_text(text, plan, error)) return;
    // Every kept bundle, written back, is a document the reader accepts and
    // keeps again.
    for (const updater::PlanBundle& bundle : plan.bundles) {
        std::string written = "{\"bundles\":[";
        updater::write_plan_bundle(written, bundle);
        written += "]}";
        updater::ApplyPlan again;
        std::string again_error;
        check(updater::parse_apply_plan_text(written, again, again_error));
        check(again.bundles.size() == 1);
        // Escaping maps each byte to one byte of the text read back.
        check(again.bundles[0].file.size() == bundle.file.size());
        check(again.bundles[0].removed.size() == bundle.removed.size());
    }
}

void fuzz_manifest(const std::string& text) {
    updater::UpdateManifest manifest;
    std::string error;
    if (updater::parse_update_manifest(manifest, text, error)) {
        check(manifest.has_error || (manifest.build_number > 0 && !manifest.base_url.empty()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz_json(text);
    fuzz_plan(text);
    fuzz_manifest(text);
    return 0;
}
