// A compressed copy beside a document that pack writes, for static servers
// that hand it to a client asking for gzip (nginx's gzip_static) and for
// object stores uploaded with its content coding.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// Writes "<document>.gz": the document's bytes as one gzip member (no time
// or name in its header, so the same document gives the same bytes),
// through a temporary file renamed over any earlier copy. Fails with
// "cannot read <path>", "cannot write <path>.gz: <why>" or the gzip
// writer's message; a failure removes what an earlier run left under that
// name, so that no server can serve a copy of another document.
bool write_gzip_copy(const fs::path& document, std::string& error);

}  // namespace updater
