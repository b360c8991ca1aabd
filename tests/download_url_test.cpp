// Where a manifest's files are fetched from: its "url" resolved against the
// manifest's own URL, the file name joined to it, and the scheme check the
// download then makes, as one table.
#include <string>

#include "tests/support/test_support.h"
#include "updater/download/download.h"
#include "updater/download/url_reference.h"

namespace updater {
namespace {

// (manifest URL, base, file) -> the file's URL, or the start of the refusal.
struct Case {
    // Goes into SCOPED_TRACE, so a failure inside check() says which row it came from; the
    // assertion's own line is the same for every row.
    const char* name;
    const char* manifest_url;
    // The manifest's "url" as written there, either relative or absolute. The table writes pack's
    // default as "./", not as an empty string.
    const char* base;
    const char* file;
    // Also the switch between the two kinds of row: check() compares the whole URL when it is set
    // and looks at the refusal otherwise.
    const char* expected_url;    // nullptr: refused
    // Must be set whenever expected_url is nullptr, because check() hands it to
    // std::string::rfind, which cannot take a null pointer. Rows that expect a URL leave it
    // nullptr, and it is then not read.
    const char* expected_error;  // the start of the refusal
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::string base, error;
    bool ok = resolve_base_url(c.manifest_url, c.base, base, error);
    // Stays empty when the base is refused, so the message of a failed refusal check shows a URL
    // only if one was built.
    std::string url;
    if (ok) {
        url = artifact_url(base, c.file);
        // The download's own rule, with plain http allowed: the resolution
        // never decides that.
        ok = check_url_scheme(url, true, error);
    }
    // The expectations are the non-fatal kind, so a row that goes wrong reports both the flag and
    // the text, and the rows after it still run.
    if (c.expected_url) {
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(url, c.expected_url);
    } else {
        EXPECT_FALSE(ok) << url;
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // for a message with this prefix and npos for any other. What follows the prefix, such as
        // the base itself, is left open.
        EXPECT_EQ(error.rfind(c.expected_error, 0), 0u) << error;
    }
}

// Relative bases replace what follows the last slash of the manifest's path. With m, "../1042/"
// starts from /kovrel/1043/, drops 1043 and gives /kovrel/1042/. "../../../../x/" has four steps
// up but only two folders to leave, so it stops at the root and gives /x/.
TEST(ResolveBaseUrlTest, RelativeBasesFollowTheManifest) {
    // Two folders deep on purpose: one ".." still leaves /kovrel/, while four run past the root.
    // Rows about the manifest URL itself spell out their own instead.
    const char* m = "https://cdn.example/kovrel/1043/manifest.json";
    // Holds only characters that a URL segment takes unescaped, so rows using it depend on the
    // base alone. The rows on escaping bring their own names.
    const char* f = "build-1043-full.zip";
    // Escaping differs between the two inputs. The base is already URL text, so "a%20b/" passes
    // unchanged and a broken escape such as "a%2/" is refused. The file name is plain text, so
    // each byte outside the segment's characters is encoded: "build 8#1%?.zip" becomes
    // build%208%231%25%3F.zip, its own percent sign turning into %25.
    const Case cases[] = {
        {"pack's default", m, "./", f, "https://cdn.example/kovrel/1043/build-1043-full.zip", nullptr},
        {"the manifest URL's query and fragment stay behind",
         "https://cdn.example/kovrel/1043/manifest.json?v=8#top", "./", f,
         "https://cdn.example/kovrel/1043/build-1043-full.zip", nullptr},
        {"a sibling folder", m, "../1042/", f, "https://cdn.example/kovrel/1042/build-1043-full.zip",
         nullptr},
        {"a sub-folder", m, "bundles/", f, "https://cdn.example/kovrel/1043/bundles/build-1043-full.zip",
         nullptr},
        {"a sub-folder without its slash", m, "bundles", f,
         "https://cdn.example/kovrel/1043/bundles/build-1043-full.zip", nullptr},
        {"dot", m, ".", f, "https://cdn.example/kovrel/1043/build-1043-full.zip", nullptr},
        {"dot dot", m, "..", f, "https://cdn.example/kovrel/build-1043-full.zip", nullptr},
        {"dot segments inside", m, "a/./b/../c/", f,
         "https://cdn.example/kovrel/1043/a/c/build-1043-full.zip", nullptr},
        {"no climbing above the root", m, "../../../../x/", f, "https://cdn.example/x/build-1043-full.zip",
         nullptr},
        {"an absolute path", m, "/mirror/1043/", f, "https://cdn.example/mirror/1043/build-1043-full.zip",
         nullptr},
        {"the root", m, "/", f, "https://cdn.example/build-1043-full.zip", nullptr},
        {"another host, the manifest's scheme", m, "//mirror.example/k/1043/", f,
         "https://mirror.example/k/1043/build-1043-full.zip", nullptr},
        {"another host with a port", m, "//mirror.example:8443/", f,
         "https://mirror.example:8443/build-1043-full.zip", nullptr},
        {"another host from a plain http manifest stays plain http", "http://cdn.example/m.json",
         "//mirror.example/", f, "http://mirror.example/build-1043-full.zip", nullptr},
        {"port and user kept", "https://u@cdn.example:8443/1043/m.json", "./", f,
         "https://u@cdn.example:8443/1043/build-1043-full.zip", nullptr},
        {"a manifest URL without a path", "https://cdn.example", "./", f,
         "https://cdn.example/build-1043-full.zip", nullptr},
        {"a manifest URL with a query and no path", "https://cdn.example?v=8", "./", f,
         "https://cdn.example/build-1043-full.zip", nullptr},
        {"a scheme in capitals", "HTTPS://cdn.example/1043/m.json", "./", f,
         "HTTPS://cdn.example/1043/build-1043-full.zip", nullptr},
        {"escapes kept as written", m, "a%20b/", f,
         "https://cdn.example/kovrel/1043/a%20b/build-1043-full.zip", nullptr},
        {"a file name outside a segment's characters", m, "./", "build 8#1%?.zip",
         "https://cdn.example/kovrel/1043/build%208%231%25%3F.zip", nullptr},
        {"a non-ASCII file name", m, "./", "\xC3\xA9t\xC3\xA9.zip",
         "https://cdn.example/kovrel/1043/%C3%A9t%C3%A9.zip", nullptr},
        {"a file name's leading slash", m, "./", "/x.zip", "https://cdn.example/kovrel/1043/x.zip", nullptr},

        // Absolute bases, as before: taken as they are, judged by the download.
        {"absolute", m, "https://other.example/x", f, "https://other.example/x/build-1043-full.zip", nullptr},
        {"absolute plain http", m, "http://other.example/x/", f, "http://other.example/x/build-1043-full.zip",
         nullptr},
        {"absolute with an unsupported scheme", m, "ftp://other.example/x/", f, nullptr, "unsupported URL: "},
        {"a drive letter reads as a scheme", m, "C:/builds/", f, nullptr, "unsupported URL: "},

        // Refused relative bases.
        {"a query in the base", m, "./?token=abc", f, nullptr, "unsupported base URL: "},
        {"a fragment in the base", m, "./#x", f, nullptr, "unsupported base URL: "},
        {"a blank", m, "my builds/", f, nullptr, "unsupported base URL: "},
        {"a backslash", m, "..\\1042\\", f, nullptr, "unsupported base URL: "},
        {"a backslash host", m, "/\\evil.example/", f, nullptr, "unsupported base URL: "},
        {"a control byte", m, "a\x01/", f, nullptr, "unsupported base URL: "},
        {"a non-ASCII byte", m, "\xC3\xA9/", f, nullptr, "unsupported base URL: "},
        {"a broken escape", m, "a%2/", f, nullptr, "unsupported base URL: "},
        {"an escape cut at the end", m, "a%", f, nullptr, "unsupported base URL: "},
        {"no host after //", m, "//", f, nullptr, "unsupported base URL: "},
        {"an empty host after //", m, "///x/", f, nullptr, "unsupported base URL: "},
        {"a blank in the host", m, "//evil example/", f, nullptr, "unsupported base URL: "},
        {"no manifest URL", "", "./", f, nullptr, "relative base URL needs the manifest's URL: ./"},
        {"a manifest URL that is not http", "file:///srv/1043/manifest.json", "./", f, nullptr,
         "relative base URL needs the manifest's URL: "},
        {"a manifest URL with no host part", "https://", "./", f, nullptr,
         "relative base URL needs the manifest's URL: "},
    };
    for (const Case& c : cases) check(c);
}

// A refusal names the base as messages show URLs: no token.
TEST(ResolveBaseUrlTest, RefusalsHideTokens) {
    std::string base, error;
    // Refused for the query in the base, like the table's "./?token=abc" row. That row fixes how
    // the message starts, this test what it must leave out.
    EXPECT_FALSE(resolve_base_url("https://cdn.example/m.json", "./?token=s3cret", base, error));
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

}  // namespace
}  // namespace updater
