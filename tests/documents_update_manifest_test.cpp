// The update manifest: its messages, the server-error escape hatch, and the
// readers of artifacts, bundles, sizes, maps and lists.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "updater/documents/update_manifest.h"
#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"

using updater::parse_update_manifest;
using updater::UpdateManifest;

namespace {

// Turns a fixture into the JsonValue that the member readers take. A mistake in a fixture is a
// non-fatal failure that prints the text and the parser's error, so the caller still runs on with
// the value as parse_json left it, and its own expectations may then fail as a consequence.
updater::JsonValue parse(const std::string& text) {
    updater::JsonValue value;
    std::string error;
    EXPECT_TRUE(updater::parse_json(text, value, error)) << text << ": " << error;
    return value;
}

// For texts that must be accepted. A refusal is recorded with its message but does not stop the
// test, so the expectations after it see the manifest in whatever state the failed parse left.
UpdateManifest parse_ok(const std::string& text) {
    UpdateManifest manifest;
    std::string error;
    EXPECT_TRUE(parse_update_manifest(manifest, text, error)) << text << ": " << error;
    return manifest;
}

// The two members without which a manifest with no server error is refused. The braces are left
// out so that a row can append members after a comma: "{" + kMinimal + "," + members + "}".
const char* const kMinimal = R"("build_number":5,"url":"https://cdn.invalid/b/")";

TEST(UpdateManifest, FailuresGiveTheirMessage) {
    // The rows follow the checks from the outside in: text that is not JSON, a root of another
    // kind, then the members. The "neither" row fixes the order of the last two checks, since {}
    // lacks both members and the build is the one reported. A build must be a positive number that
    // fits: 3000000000 is above 2147483647 and counts as missing instead of wrapping. An "error"
    // that is empty or not a string gives no way out, so those rows go on to the ordinary checks.
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"empty text", "", "unexpected end of json"},
        {"malformed", "{\"build_number\":", "unexpected end of json"},
        {"trailing data", std::string("{") + kMinimal + "} 1", "unexpected trailing json data"},
        {"array root", "[]", "manifest root is not an object"},
        {"string root", "\"x\"", "manifest root is not an object"},
        {"number root", "5", "manifest root is not an object"},
        {"null root", "null", "manifest root is not an object"},
        {"no url", R"({"build_number":5})", "manifest missing base url"},
        {"url not a string", R"({"build_number":5,"url":7})", "manifest missing base url"},
        {"no build", R"({"url":"u"})", "manifest missing build_number"},
        {"build zero", R"({"build_number":0,"url":"u"})", "manifest missing build_number"},
        {"build negative", R"({"build_number":-3,"url":"u"})", "manifest missing build_number"},
        {"build as string", R"({"build_number":"5","url":"u"})", "manifest missing build_number"},
        {"build out of range", R"({"build_number":3000000000,"url":"u"})", "manifest missing build_number"},
        {"neither", R"({})", "manifest missing build_number"},
        {"empty server error", R"({"error":"","build_number":5})", "manifest missing base url"},
        {"server error not a string", R"({"error":1})", "manifest missing build_number"},
    };
    for (const Case& c : cases) {
        // Both are new for each row, so a message left by an earlier row cannot satisfy this one.
        UpdateManifest manifest;
        std::string error;
        EXPECT_FALSE(parse_update_manifest(manifest, c.text, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
}

TEST(UpdateManifest, JsonFailureLeavesManifestUntouched) {
    UpdateManifest manifest;
    // Marker values that differ from a default manifest. The text "[1]" is valid JSON, so the
    // refusal comes from the root check, and the markers show that the manifest is not even
    // cleared before that point.
    manifest.build_number = 77;
    manifest.base_url = "kept";
    std::string error;
    EXPECT_FALSE(parse_update_manifest(manifest, "[1]", error));
    EXPECT_EQ(manifest.build_number, 77);
    EXPECT_EQ(manifest.base_url, "kept");
}

// The opposite of a refused root: once the root is an object the fields are filled first and
// validated afterwards. A caller that gets false here therefore holds a mix of new values and
// empty ones, and cannot count on its earlier manifest being kept.
TEST(UpdateManifest, ValidationFailureHasAssignedEveryField) {
    UpdateManifest manifest;
    manifest.base_url = "stale";
    std::string error;
    EXPECT_FALSE(parse_update_manifest(manifest, R"({"build_number":5,"patch_notes":"n"})", error));
    EXPECT_EQ(manifest.build_number, 5);
    EXPECT_EQ(manifest.patch_notes, "n");
    // An absent member overwrites too: "stale" is replaced by an empty string instead of surviving
    // from an earlier parse.
    EXPECT_TRUE(manifest.base_url.empty());
}

// A non-empty "error" string makes the parse succeed without a build or a url. Success alone
// therefore does not mean there is something to install; has_error has to be looked at before
// build_number, which is 0 here, or base_url.
TEST(UpdateManifest, ServerErrorAloneParses) {
    const UpdateManifest manifest = parse_ok(R"({"error":"maintenance until 18:00"})");
    EXPECT_TRUE(manifest.has_error);
    EXPECT_EQ(manifest.error, "maintenance until 18:00");
    EXPECT_EQ(manifest.build_number, 0);
    EXPECT_TRUE(manifest.base_url.empty());
}

TEST(UpdateManifest, FullManifestIsRead) {
    // Decoys sit among the good members: an unknown object, a number in "files", a number in
    // "deleted_files" and a second helper version. None of them may make the parse fail.
    const UpdateManifest manifest = parse_ok(R"({
        "build_number": 321, "url": "https://cdn.invalid/", "patch_notes": "notes\nmore",
        "mapcache_content_id": "mc-9", "unknown": {"x": 1},
        "files": {"b.txt": "2", "a.txt": "1", "n": 3},
        "binary": {"file": "game.exe", "checksum": "c0", "hash_algorithm": "crc32", "size": 100},
        "helper": {"file": "helper.exe", "checksum": "c1", "version": "1.1", "bytes": 50},
        "helper_version": "1.2",
        "archive_update": {"file": "p.zip", "checksum": "c2", "mode": "patch", "from_build": 320,
                           "to_build": 321, "min_files_threshold": 4, "size_bytes": 999,
                           "files": {"x": "1"}, "removed": ["a"], "deleted_files": ["b", 3]},
        "full_archive_update": {"file": "f.zip", "mode": "full"},
        "mapcache_patch": {"file": "m.zip"}
    })");
    EXPECT_EQ(manifest.build_number, 321);
    EXPECT_EQ(manifest.base_url, "https://cdn.invalid/");
    // Inside the raw string \n is two characters, a JSON escape; the expected text holds the real
    // line break it decodes to.
    EXPECT_EQ(manifest.patch_notes, "notes\nmore");
    EXPECT_EQ(manifest.mapcache_content_id, "mc-9");
    // The entry "n": 3 is dropped, not turned into "3". The map sorts by key, so "b.txt" coming
    // first in the document makes no difference.
    EXPECT_EQ(manifest.files, (std::map<std::string, std::string>{{"a.txt", "1"}, {"b.txt", "2"}}));
    EXPECT_EQ(manifest.binary.file, "game.exe");
    EXPECT_EQ(manifest.binary.checksum, "c0");
    EXPECT_EQ(manifest.binary.hash_algorithm, "crc32");
    // The three sizes of this manifest each come from a different member name: "size" here,
    // "bytes" for the helper and "size_bytes" for the archive.
    EXPECT_EQ(manifest.binary.size_bytes, 100u);
    EXPECT_EQ(manifest.helper.file, "helper.exe");
    EXPECT_EQ(manifest.helper.size_bytes, 50u);
    EXPECT_EQ(manifest.helper_version, "1.1");
    const auto& patch = manifest.archive_update;
    EXPECT_EQ(patch.file, "p.zip");
    EXPECT_EQ(patch.mode, "patch");
    EXPECT_EQ(patch.from_build, 320);
    EXPECT_EQ(patch.to_build, 321);
    EXPECT_EQ(patch.min_files_threshold, 4);
    EXPECT_EQ(patch.size_bytes, 999u);
    EXPECT_EQ(patch.files.size(), 1u);
    // "removed" and "deleted_files" end up in one list, in that order, and the number 3 is
    // skipped.
    EXPECT_EQ(patch.removed, (std::vector<std::string>{"a", "b"}));
    // No keep rule here: a bundle without checksum or entries is returned.
    EXPECT_EQ(manifest.full_archive_update.file, "f.zip");
    EXPECT_TRUE(manifest.full_archive_update.checksum.empty());
    EXPECT_FALSE(manifest.has_mapcache_full);
    EXPECT_TRUE(manifest.has_mapcache_patch);
    EXPECT_EQ(manifest.mapcache_patch.file, "m.zip");
    EXPECT_FALSE(manifest.has_error);
}

// The root member is used whenever the helper gives no non-empty string. The number 1.1 is not
// converted to text, so that row falls back to "1.2", as do an empty version and a helper that is
// a bare string. With no version in either place the result is empty and the manifest still
// parses.
TEST(UpdateManifest, HelperVersionFallsBackToRootMember) {
    struct Case {
        const char* name;
        const char* members;
        const char* expected;
    };
    const Case cases[] = {
        {"helper version wins", R"("helper":{"version":"1.1"},"helper_version":"1.2")", "1.1"},
        {"no helper version", R"("helper":{"file":"h"},"helper_version":"1.2")", "1.2"},
        {"helper version a number", R"("helper":{"version":1.1},"helper_version":"1.2")", "1.2"},
        {"helper version empty", R"("helper":{"version":""},"helper_version":"1.2")", "1.2"},
        {"helper not an object", R"("helper":"1.1","helper_version":"1.2")", "1.2"},
        {"neither", R"("helper":{})", ""},
    };
    for (const Case& c : cases) {
        const UpdateManifest manifest = parse_ok(std::string("{") + kMinimal + "," + c.members + "}");
        EXPECT_EQ(manifest.helper_version, c.expected) << c.name;
    }
}

// The flags record that an object was present, not that it holds anything usable: {} sets the flag
// while file and files stay empty. Code that acts on a flag must still check the bundle's members.
TEST(UpdateManifest, MapcacheFlagsNeedObjects) {
    struct Case {
        const char* name;
        const char* members;
        bool full;
        bool patch;
    };
    const Case cases[] = {
        {"empty objects", R"("mapcache_full":{},"mapcache_patch":{})", true, true},
        {"arrays", R"("mapcache_full":[],"mapcache_patch":[{}])", false, false},
        {"null and string", R"("mapcache_full":null,"mapcache_patch":"x")", false, false},
        {"absent", R"("other":1)", false, false},
    };
    for (const Case& c : cases) {
        const UpdateManifest manifest = parse_ok(std::string("{") + kMinimal + "," + c.members + "}");
        EXPECT_EQ(manifest.has_mapcache_full, c.full) << c.name;
        EXPECT_EQ(manifest.has_mapcache_patch, c.patch) << c.name;
        EXPECT_TRUE(manifest.mapcache_full.file.empty()) << c.name;
        EXPECT_TRUE(manifest.mapcache_full.files.empty()) << c.name;
    }
}

// A name counts when its value is a positive number that can be a size; otherwise the next name is
// tried. So 0, -1, the string "12" and 0.5 are passed over, while a good size_bytes of 12 wins
// over a size of 10. When no name gives a usable value, as with the too large 1e30, the result is
// 0, the same as for an object with no size at all.
TEST(UpdateManifest, SizeFallsThroughToTheNextName) {
    struct Case {
        const char* object;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {R"({"size_bytes":0,"size":10})", 10},
        {R"({"size_bytes":-1,"bytes":7})", 7},
        {R"({"size_bytes":12,"size":10})", 12},
        {R"({"size_bytes":"12","size":"10","bytes":3})", 3},
        {R"({"size":0.5,"bytes":2})", 2},
        {R"({"bytes":-4})", 0},
        {R"({})", 0},
        {R"({"size_bytes":1e30})", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::read_size_bytes(parse(c.object)), c.expected) << c.object;
    }
}

TEST(UpdateManifest, StringMapsAndListsSkipOtherKinds) {
    EXPECT_EQ(updater::read_string_map(parse(R"({"b":"2","a":"1","c":3,"d":null,"e":["x"]})")),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // The wrong container gives an empty result, not an error, here and for the list reader below.
    EXPECT_TRUE(updater::read_string_map(parse(R"(["a","b"])")).empty());
    // A list keeps document order and repeats: the second "a" stays, and the skipped 1 and {}
    // leave no empty entries behind.
    EXPECT_EQ(updater::read_string_list(parse(R"(["a",1,"b",{},"a"])")),
              (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(updater::read_string_list(parse(R"({"a":"b"})")).empty());
}

// The lists are joined without removing duplicates: ["a"] and ["b",3,"a"] give a, b, a. Whoever
// walks the result must cope with meeting the same name twice.
TEST(UpdateManifest, RemovedAndDeletedFilesAreConcatenated) {
    const updater::PlanBundle bundle =
        updater::read_manifest_bundle(parse(R"({"removed":["a"],"deleted_files":["b",3,"a"]})"));
    EXPECT_EQ(bundle.removed, (std::vector<std::string>{"a", "b", "a"}));
}

// The readers accept a value of another kind and return an empty result, so a caller can pass a
// member on without checking its kind first.
TEST(UpdateManifest, ArtifactsAndBundlesOfOtherKindsAreEmpty) {
    for (const char* text : {"null", "[]", "\"x\"", "1", "true"}) {
        const updater::DownloadArtifact artifact = updater::read_download_artifact(parse(text));
        EXPECT_TRUE(artifact.file.empty()) << text;
        EXPECT_EQ(artifact.size_bytes, 0u) << text;
        const updater::PlanBundle bundle = updater::read_manifest_bundle(parse(text));
        EXPECT_TRUE(bundle.file.empty()) << text;
        EXPECT_TRUE(bundle.removed.empty()) << text;
    }
}

}  // namespace
