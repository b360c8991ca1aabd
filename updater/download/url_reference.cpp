// Reference resolution for the simple cases a manifest's "url" takes: a
// relative path, an absolute path or a scheme-relative URL, each meaning a
// directory. Queries and fragments in a relative base are refused rather
// than resolved: a base names a folder, and a token there would land inside
// every file's URL.
#include "updater/download/url_reference.h"

#include <cstddef>

#include "updater/download/download.h"
#include "updater/paths/relative_path.h"

namespace updater {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// A path segment's characters, "%" escapes aside.
bool is_segment_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

// Every byte of `text` is allowed (`extra` adds to a segment's characters)
// and every "%" starts an escape of two hexadecimal digits.
bool well_formed(const std::string& text, const char* extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (is_segment_char(c)) continue;
        bool found = false;
        for (const char* e = extra; *e; ++e) found = found || *e == c;
        if (!found) return false;
    }
    return true;
}

// "scheme:" at the start, as a URL (not a relative path) begins.
bool has_scheme(const std::string& text) {
    if (text.empty() || !is_alpha(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// The dot segments of `path` applied, as a reference's path is.
std::string remove_dot_segments(std::string input) {
    std::string output;
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) {
            input.erase(0, 3);
        } else if (input.compare(0, 2, "./") == 0) {
            input.erase(0, 2);
        } else if (input.compare(0, 3, "/./") == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            input = "/" + input.substr(input.size() == 3 ? 3 : 4);
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            const std::size_t end = input.find('/', 1);
            output += input.substr(0, end);
            input.erase(0, end == std::string::npos ? input.size() : end);
        }
    }
    return output;
}

}  // namespace

bool resolve_base_url(const std::string& manifest_url, const std::string& base_url, std::string& resolved,
                      std::string& error) {
    if (has_scheme(base_url)) {
        resolved = base_url;
        return true;
    }
    // A base names a directory, whether or not it ends in "/", as an
    // absolute one always has.
    const std::string reference = base_url.empty() || base_url.back() != '/' ? base_url + "/" : base_url;
    const bool scheme_relative = reference.compare(0, 2, "//") == 0;
    std::string authority, path = reference;
    if (scheme_relative) {
        const std::size_t slash = reference.find('/', 2);  // none only in "//" itself
        authority = reference.substr(2, slash == std::string::npos ? 0 : slash - 2);
        path = slash == std::string::npos ? "/" : reference.substr(slash);
    }
    if ((scheme_relative && (authority.empty() || !well_formed(authority, "[]"))) ||
        !well_formed(path, "/")) {
        error = "unsupported base URL: " + url_for_messages(base_url);
        return false;
    }

    // The manifest's URL: "<scheme>://<authority><path>[?query][#fragment]".
    const std::string head = ascii_lower(manifest_url.substr(0, 8));
    const std::size_t scheme_end = head == "https://"                   ? 5
                                   : head.compare(0, 7, "http://") == 0 ? 4
                                                                        : std::string::npos;
    if (scheme_end == std::string::npos || manifest_url.size() <= scheme_end + 3) {
        error = "relative base URL needs the manifest's URL: " + url_for_messages(base_url);
        return false;
    }
    const std::string scheme = manifest_url.substr(0, scheme_end);
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t authority_end = manifest_url.find_first_of("/?#", authority_start);
    if (scheme_relative) {
        resolved = scheme + "://" + authority + remove_dot_segments(path);
        return true;
    }
    const std::string manifest_authority =
        manifest_url.substr(authority_start, authority_end - authority_start);
    if (path[0] == '/') {
        resolved = scheme + "://" + manifest_authority + remove_dot_segments(path);
        return true;
    }
    std::string directory = "/";
    if (authority_end != std::string::npos && manifest_url[authority_end] == '/') {
        const std::size_t path_end = manifest_url.find_first_of("?#", authority_end);
        const std::string manifest_path = manifest_url.substr(authority_end, path_end - authority_end);
        directory = manifest_path.substr(0, manifest_path.rfind('/') + 1);
    }
    resolved = scheme + "://" + manifest_authority + remove_dot_segments(directory + path);
    return true;
}

std::string artifact_url(const std::string& base_url, const std::string& file) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += '/';
    std::size_t start = 0;
    while (start < file.size() && file[start] == '/') ++start;
    for (std::size_t i = start; i < file.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(file[i]);
        if (is_segment_char(static_cast<char>(c))) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

}  // namespace updater
