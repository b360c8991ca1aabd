// Where a manifest's files are fetched from: its "url" (the base) resolved
// against the URL the manifest itself came from, and a file name joined to
// that base. A relative base ("./", which pack writes by default, "../1043/",
// "sub/", "/kovrel/1043/", "//mirror.example/kovrel/1043/") lets one signed
// folder be served unchanged from any server or mirror.
#pragma once

#include <string>

namespace updater {

// The manifest's "url" as the directory its files are in. An absolute URL
// (one with a scheme) is taken as it is, as it always was; whether its scheme
// is allowed is decided by the download (check_url_scheme). A relative one is
// first read as a directory ("." as "./", "sub" as "sub/", as artifact_url
// reads an absolute base) and then resolved as a reference against
// `manifest_url` (the manifest's URL after redirects, an http or https URL):
// "./", "../x/", "sub/" and "/x/" stay on the manifest's host; "//host/x/"
// keeps the manifest's scheme, so it can never move a download from https to
// plain http, and names nothing an absolute URL could not. The manifest
// URL's query and fragment are not carried over. A relative base with a
// query, a fragment, a malformed "%" escape or a character outside a URL's
// path and host (a blank, a backslash, a control or non-ASCII byte) is
// refused with "unsupported base URL: <base>", and one with no http or https
// manifest URL to resolve it against with "relative base URL needs the
// manifest's URL: <base>".
bool resolve_base_url(const std::string& manifest_url, const std::string& base_url, std::string& resolved,
                      std::string& error);

// The artifact's URL: `base_url` and `file` joined by exactly one "/", the
// file (a plain file name, as download_artifact requires) written as one
// path segment: bytes outside a segment's characters ("%", "?", "#", a
// blank, non-ASCII) are percent-encoded, so the name reaches the server as
// the file's name on its disk.
std::string artifact_url(const std::string& base_url, const std::string& file);

}  // namespace updater
