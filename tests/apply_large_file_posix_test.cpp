// A staged file larger than 4 GiB, made sparse so that it costs no disk: its
// checksum text must cover every byte, with no 32-bit length or count
// wrapping anywhere between the reads and the CRC.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"

namespace updater {
namespace {

using updater_test::TempDirTest;

class LargeFileTest : public TempDirTest {};

TEST_F(LargeFileTest, ChecksumOfASparseFileAbove4GiB) {
    // Bytes at the start, just below and above 4 GiB and at the end; holes
    // (zeros) between them.
    struct Piece {
        std::uint64_t offset;
        std::string bytes;
    };
    const std::uint64_t size = (std::uint64_t{1} << 32) + 65536 + 5;
    const std::vector<Piece> pieces = {
        {0, "head"},
        {(std::uint64_t{1} << 32) - 2, "wrap"},
        {size - 3, "end"},
    };
    const fs::path file = dir / "big.bin";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (const Piece& p : pieces) {
        ASSERT_EQ(fseeko(out, static_cast<off_t>(p.offset), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(p.bytes.data(), 1, p.bytes.size(), out), p.bytes.size());
    }
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_EQ(fs::file_size(file), size);

    // zlib over the same content, 1 MiB at a time: a zero chunk with the
    // pieces that fall into it patched in and taken out again.
    std::vector<unsigned char> chunk(1 << 20, 0);
    uLong expected = crc32(0L, Z_NULL, 0);
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        auto patch = [&](bool in) {
            for (const Piece& p : pieces)
                for (std::size_t i = 0; i < p.bytes.size(); ++i)
                    if (p.offset + i >= at && p.offset + i < at + length)
                        chunk[p.offset + i - at] = in ? static_cast<unsigned char>(p.bytes[i]) : 0;
        };
        patch(true);
        expected = crc32(expected, chunk.data(), static_cast<uInt>(length));
        patch(false);
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(expected));

    EXPECT_EQ(file_crc32_text(file), text);
}

}  // namespace
}  // namespace updater
