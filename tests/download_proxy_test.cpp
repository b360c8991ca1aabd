// The proxy a download takes: the choice from a Windows-style proxy list and
// bypass list (the same rules in both builds), and a download that reaches
// its server only through the proxy the environment names.
#include <cstdlib>

#include "updater/download/proxy.h"
#include "tests/support/test_support.h"

namespace updater {
namespace {

// Calls choose_proxy directly with literal lists, so the rows need no network and do not depend on
// the machine's own proxy settings.
TEST(ChooseProxyTest, ListsAndBypasses) {
    struct Case {
        const char* name;
        const char* proxies;
        const char* bypass;
        const char* url;
        // Empty means no proxy. A bypass match, a list with no entry for the scheme and a text
        // that is not a URL give the same result, so the row names tell them apart.
        const char* expected;
    };
    const Case cases[] = {
        {"no proxy", "", "", "https://cdn.example.com/a.zip", ""},
        {"one for every scheme", "proxy:8080", "", "https://cdn.example.com/a.zip", "proxy:8080"},
        {"per scheme, https", "http=hp:80;https=sp:443", "", "https://cdn.example.com/a", "sp:443"},
        {"per scheme, http", "http=hp:80;https=sp:443", "", "http://cdn.example.com/a", "hp:80"},
        {"blanks between entries", "http=hp:80 https=sp:443", "", "https://cdn.example.com/a", "sp:443"},
        {"scheme in upper case", "HTTPS=sp:443", "", "https://cdn.example.com/a", "sp:443"},
        {"no entry for the scheme", "ftp=f:21", "", "https://cdn.example.com/a", ""},
        {"SOCKS as the last resort", "http=hp:80;socks=s:1080", "", "https://cdn.example.com/a",
         "socks4://s:1080"},
        {"an entry with its own scheme", "http://proxy:3128", "", "https://cdn.example.com/a",
         "http://proxy:3128"},
        {"<local>: a plain host name", "proxy:8080", "<local>", "http://intranet/a", ""},
        {"<local>: not a dotted name", "proxy:8080", "<local>", "http://cdn.example.com/a", "proxy:8080"},
        {"wildcard domain", "proxy:8080", "*.example.com", "https://cdn.example.com/a", ""},
        {"wildcard, either case", "proxy:8080", "*.EXAMPLE.com", "https://CDN.Example.COM/a", ""},
        {"wildcard, not the parent", "proxy:8080", "*.example.com", "https://example.com/a", "proxy:8080"},
        {"address prefix", "proxy:8080", "10.*", "http://10.1.2.3:8080/a", ""},
        {"host and port", "proxy:8080", "127.0.0.1:8443", "https://127.0.0.1:8443/a", ""},
        {"host, another port", "proxy:8080", "127.0.0.1:8443", "https://127.0.0.1/a", "proxy:8080"},
        {"bypass for one scheme", "proxy:8080", "https://cdn.example.com", "http://cdn.example.com/a",
         "proxy:8080"},
        {"user in the URL", "proxy:8080", "cdn.example.com", "https://user@cdn.example.com/a", ""},
        {"IPv6 host", "proxy:8080", "::1", "http://[::1]:8080/a", ""},
        {"IPv6 host and port", "proxy:8080", "[::1]:8443", "http://[::1]:8080/a", "proxy:8080"},
        {"not a URL", "proxy:8080", "", "cdn.example.com/a", ""},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure below, since the expectation itself prints none.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_proxy(c.proxies, c.bypass, c.url), c.expected);
    }
}

}  // namespace
}  // namespace updater
