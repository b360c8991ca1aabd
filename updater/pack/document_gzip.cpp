// The compressed copy of a document, read in chunks and compressed as it is
// read (a 100,000-file manifest is about 9 MB).
#include "updater/pack/document_gzip.h"

#include <vector>

#include "updater/common/path_text.h"
#include "updater/index/gzip_lines.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"

namespace updater {

bool write_gzip_copy(const fs::path& document, std::string& error) {
    fs::path copy = document;
    copy += ".gz";
    GzipWriter writer;
    std::string why;
    bool ok = gzip_start(writer, why);
    if (ok) {
        TextFileInput input("cannot read " + path_text(document));
        ok = input.open(document, why);
        std::vector<char> buffer(256 * 1024);
        for (std::size_t size = 0; ok;) {
            ok = input.read(buffer.data(), buffer.size(), size, why);
            if (!ok || size == 0) break;
            ok = gzip_add(writer, std::string(buffer.data(), size), why);
        }
    }
    if (ok) ok = gzip_finish(writer, why);
    // write_text_file's own message names the copy.
    if (ok && !write_text_file(copy, writer.out, why)) ok = false;
    if (ok) return true;
    error = why;
    std::error_code ignored;
    remove_path(copy, ignored);
    return false;
}

}  // namespace updater
