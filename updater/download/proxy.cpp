// Choosing from a Windows-style proxy list: portable, so that both builds
// test the same rules.
#include "updater/download/proxy.h"

#include <vector>

#include "updater/paths/relative_path.h"

namespace updater {
namespace {

// Any run of separators counts as one, so "a; b" gives "a" and "b", and an empty or all-separator
// text gives an empty list. Callers can therefore rely on each item having at least one character.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text) {
        if (c == ';' || c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            if (!item.empty()) items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

// '*' stands for any run of characters; letters match in either case (both
// sides are lower case here).
bool wildcard_match(const std::string& pattern, const std::string& text) {
    // `star` is the last '*' passed and `resume` the text position where its run ends for now. On
    // a mismatch the run grows by one character and matching restarts after the star: "*ab"
    // against "aab" first fails at the second 'a', then retries from there and matches. Going back
    // to the latest star is enough, so no recursion is needed.
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The whole pattern must be used up: "*.example.com" does not match "example.com", and an
    // empty pattern matches only an empty text.
    return p == pattern.size();
}

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets
    std::string port;    // as written, or the scheme's default
};

// A URL without "://" leaves all fields empty, which choose_proxy takes as a direct connection.
UrlParts parse_url(const std::string& url) {
    UrlParts parts;
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos) return parts;
    parts.scheme = ascii_lower(url.substr(0, colon));
    std::string authority = url.substr(colon + 3);
    // The path goes first, so that an '@' or ':' in it is not taken for user information or a
    // port.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        // For "[::1]:8080" the bracket closes at index 4, giving host "::1" and port "8080".
        parts.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            parts.port = authority.substr(close + 2);
    } else {
        const std::size_t port = authority.rfind(':');
        parts.host = authority.substr(0, port);
        if (port != std::string::npos) parts.port = authority.substr(port + 1);
    }
    parts.host = ascii_lower(parts.host);
    if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "80";
    return parts;
}

bool bypassed(const std::string& bypass, const UrlParts& url) {
    // Lowered once here because wildcard_match compares exactly and the URL's parts are already
    // lower case.
    for (std::string entry : split_list(ascii_lower(bypass))) {
        if (entry == "<local>") {
            // Windows' meaning: a plain host name, no dots.
            if (url.host.find('.') == std::string::npos && url.host.find(':') == std::string::npos)
                return true;
            continue;
        }
        const std::size_t scheme = entry.find("://");
        if (scheme != std::string::npos) {
            // An entry with a scheme counts for that scheme alone; one without counts for every
            // scheme.
            if (entry.substr(0, scheme) != url.scheme) continue;
            entry = entry.substr(scheme + 3);
        }
        // A port after the host: "host:port" or "[v6]:port"; a bare IPv6
        // address has several colons and no port.
        std::string port;
        if (!entry.empty() && entry[0] == '[') {
            const std::size_t close = entry.find(']');
            if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':')
                port = entry.substr(close + 2);
            entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if (entry.find(':') != std::string::npos && entry.find(':') == entry.rfind(':')) {
            port = entry.substr(entry.find(':') + 1);
            entry = entry.substr(0, entry.find(':'));
        }
        // An entry without a port covers every port of the host, and a port may itself be a
        // pattern.
        if (!port.empty() && !wildcard_match(port, url.port)) continue;
        if (wildcard_match(entry, url.host)) return true;
    }
    return false;
}

}  // namespace

// The bypass list is consulted before any proxy entry. Among entries of the same kind the first
// one wins.
std::string choose_proxy(const std::string& proxies, const std::string& bypass, const std::string& url) {
    const UrlParts parts = parse_url(url);
    if (parts.scheme.empty() || bypassed(bypass, parts)) return std::string();
    std::string for_scheme, for_all, socks;
    for (const std::string& entry : split_list(proxies)) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            if (for_all.empty()) for_all = entry;
            continue;
        }
        const std::string scheme = ascii_lower(entry.substr(0, equals));
        const std::string address = entry.substr(equals + 1);
        // An entry like "http=" names no proxy, so the choice falls through to the general or
        // SOCKS one.
        if (address.empty()) continue;
        if (scheme == parts.scheme && for_scheme.empty()) for_scheme = address;
        if (scheme == "socks" && socks.empty())
            socks = address.find("://") == std::string::npos ? "socks4://" + address : address;
    }
    // With "http=a:80;b:8080" an http URL gets "a:80" and an https URL "b:8080".
    if (!for_scheme.empty()) return for_scheme;
    if (!for_all.empty()) return for_all;
    return socks;
}

}  // namespace updater
