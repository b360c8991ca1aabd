// Shared test helpers: a fixture with its own temporary directory, file
// helpers and ASSERT_OK, which prints the operation's error text on failure.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/json/json_events.h"
#include "updater/platform/fault_injection.h"

#define ASSERT_OK(ok, error) ASSERT_TRUE(ok) << "error: " << (error)
#define EXPECT_OK(ok, error) EXPECT_TRUE(ok) << "error: " << (error)

namespace updater_test {

namespace fs = std::filesystem;

// A fresh, unique directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir;
};

void write_file(const fs::path& path, const std::string& contents);  // creates parents
std::string read_file(const fs::path& path);                         // "" when missing
bool file_exists(const fs::path& path);

// The files below `root` as sorted generic relative paths ("a/b.txt"),
// directories excluded.
std::vector<std::string> list_files(const fs::path& root);

// `text` cut at every `line_break`; a final line break ends the last line
// without adding an empty one.
std::vector<std::string> split_lines(const std::string& text, const std::string& line_break);

// The checksum text an apply plan carries for `bytes`: CRC-32, 8 lower-case
// hexadecimal digits.
std::string crc_of(const std::string& bytes);

// Holds a file open the way the C runtime opens it: on Windows without delete
// sharing, so while held the file can be neither renamed (error 32) nor
// replaced by a rename (error 5).
struct HeldFile {
    explicit HeldFile(const fs::path& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    std::FILE* file;
};

// An os_category() code that means "another process holds the file" here, for
// injected failures that the retrying operations wait out: the sharing
// violation on Windows, EBUSY on POSIX.
int held_error_code();

// An os_category() code that no retrying operation waits out, on either
// system: 2, "file not found".
constexpr int kUnretriedErrorCode = 2;

// Arms failures with `code` for the calls `first` to `first + count - 1` of
// `op`.
void inject_fs_failures(updater::FsOp op, int first, int count, int code);

// A document handed to the JSON reader in parts of at most `part` bytes, so
// that a reading of it meets a part's end wherever a short part puts one.
// With `failing_read` (1-based) above 0, that read fails with `failure`.
class TextInParts : public updater::JsonInput {
public:
    TextInParts(std::string text, std::size_t part, int failing_read = 0,
                std::string failure = "cannot read the parts");
    bool read(char* buffer, std::size_t capacity, std::size_t& size, std::string& error) override;
    int reads() const { return reads_; }                                // so far, the failing one included
    std::size_t largest_capacity() const { return largest_capacity_; }  // that a read was offered

private:
    std::string text_;
    std::size_t part_;
    int failing_read_;
    std::string failure_;
    std::size_t given_ = 0;  // bytes of text_ handed out
    int reads_ = 0;
    std::size_t largest_capacity_ = 0;
};

// Collects log lines for assertions.
struct LogRecorder {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

}  // namespace updater_test
