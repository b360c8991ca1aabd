/*
 * Gives tests their own directories, plain file access, and ways to provoke failures on demand. A
 * fixture creates a directory before each test and deletes it afterwards, and the file helpers
 * work on paths below it or anywhere else. Failures come from three sides: a file kept open,
 * errors armed for chosen calls of a file operation, and a JSON input that breaks at a chosen
 * read. The remaining helpers turn results into text or lists that a test can compare directly.
 */
#include "tests/support/test_support.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "updater/platform/fs.h"
#include "updater/platform/rename_blocked.h"

namespace updater_test {

void TempDirTest::SetUp() {
    // Shared by all tests of the process, so two directories differ even when suite and clock
    // reading are the same; the clock keeps separate runs apart.
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ostringstream name;
    name << "kovrel-test-" << info->test_suite_name() << "-" << counter++ << "-"
         << std::chrono::steady_clock::now().time_since_epoch().count();
    std::string clean = name.str();
    // Parameterized suites have a slash in their names, which would otherwise turn the one
    // directory into nested ones.
    for (char& c : clean)
        if (c == '/') c = '_';
    dir = fs::temp_directory_path() / clean;
    fs::remove_all(dir);
    fs::create_directories(dir);
}

void TempDirTest::TearDown() {
    std::error_code ec;
    // With an error code the removal does not throw for a file system error, such as a file still
    // held open.
    fs::remove_all(dir, ec);
}

void write_file(const fs::path& path, const std::string& contents) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TextInParts::TextInParts(std::string text, std::size_t part, int failing_read, std::string failure)
    : text_(std::move(text)), part_(part), failing_read_(failing_read), failure_(std::move(failure)) {}

bool TextInParts::read(char* buffer, std::size_t capacity, std::size_t& size, std::string& error) {
    // Counted before the comparison, so the first read is number 1 and a `failing_read_` of 0
    // never matches.
    ++reads_;
    largest_capacity_ = std::max(largest_capacity_, capacity);
    if (reads_ == failing_read_) {
        error = failure_;
        return false;
    }
    // The smallest of the part, the buffer and what is left. Ten bytes in parts of 4, with a large
    // buffer, come as 4, 4 and 2; after that each read succeeds with size 0, which marks the end.
    size = std::min({part_, capacity, text_.size() - given_});
    std::memcpy(buffer, text_.data() + given_, size);
    given_ += size;
    return true;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::vector<std::string> list_files(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // Errors end the walk instead of throwing, so a missing root gives an empty list.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string crc_of(const std::string& bytes) {
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                            static_cast<uInt>(bytes.size()));
    // Eight digits and the terminating NUL; the format pads with zeros, so a small checksum keeps
    // its full width.
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
    return text;
}

HeldFile::HeldFile(const fs::path& path) : file(updater::open_file(path, "rb")) {}

HeldFile::~HeldFile() {
    if (file) std::fclose(file);
}

int held_error_code() {
    // Both candidates exist on both systems; only one is "held" on each.
    return updater::is_rename_blocked_code(32) ? 32 : EBUSY;
}

void inject_fs_failures(updater::FsOp op, int first, int count, int code) {
    for (int nth = first; nth < first + count; ++nth) updater::inject_fs_failure(op, nth, code);
}

std::vector<std::string> split_lines(const std::string& text, const std::string& line_break) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(line_break, start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Continues behind the break. "a\n\nb\n" gives "a", "" and "b": the last break moves
        // `start` to the end of the text and the loop stops. `line_break` must not be empty, or
        // `start` would never advance.
        start = end + line_break.size();
    }
    return lines;
}

}  // namespace updater_test
