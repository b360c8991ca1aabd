// Making and rebuilding deltas: round trips over the shapes of change a game
// build has, and the damaged, truncated, foreign and oversized deltas a
// server could send, each refused with its message and no file left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <zstd.h>

#include "support/test_support.h"
#include "updater/delta/delta_make.h"
#include "updater/delta/delta_rebuild.h"
#include "updater/hash/sha256.h"

namespace updater_test {
namespace {

using namespace updater;

// The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on every
// run. Random bytes hardly compress, so the size of a delta shows how many new bytes it has to
// carry.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
}

// The lambda keeps references to both arguments, so the string and the offset must outlive the
// reader. Each call hands out as much as the buffer takes, and a call made at the end returns 0.
DeltaReader memory_reader(const std::string& bytes, std::size_t& offset) {
    return [&bytes, &offset](void* buffer, std::size_t capacity) -> std::int64_t {
        const std::size_t n = std::min(capacity, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        offset += n;
        return static_cast<std::int64_t>(n);
    };
}

class DeltaTest : public TempDirTest {
protected:
    // Makes the delta of `next` against `base` and returns its bytes.
    std::string make(const std::string& base, const std::string& next, MadeDelta& made) {
        // old.pak stays on disk after the call, and target_for names it as the base. A rebuild
        // therefore reads the base of the latest make unless the test writes the file again.
        write_file(dir / "old.pak", base);
        write_file(dir / "new.pak", next);
        std::string error;
        EXPECT_OK(make_file_delta(dir / "old.pak", dir / "new.pak", dir / "pak.delta", made, nullptr, error), error);
        return read_file(dir / "pak.delta");
    }

    // Sizes and hashes come from the maker's own report, so the target is one the delta fits. A
    // test that wants a mismatch changes a single field afterwards.
    DeltaTarget target_for(const MadeDelta& made) {
        DeltaTarget target;
        target.name = "data/pak.pak";
        target.base = dir / "old.pak";
        target.base_size = made.base_size;
        target.base_sha256 = made.base_sha256;
        target.output = dir / "rebuilt.pak";
        target.size = made.target_size;
        target.sha256 = made.sha256;
        return target;
    }

    bool rebuild(const DeltaTarget& target, const std::string& delta, std::string& error) {
        // A fresh offset for each call means every rebuild reads its delta from the first byte.
        std::size_t offset = 0;
        DeltaProgress progress;
        return rebuild_from_delta(target, memory_reader(delta, offset), progress, error);
    }
};

TEST_F(DeltaTest, RoundTripsTheShapesOfChange) {
    const std::string base = random_bytes(3 << 20, 1);
    struct Case {
        const char* name;
        std::string next;
    };
    std::string overwritten = base;
    // The position doubles as the seed, so the three patches hold different bytes. The last one
    // ends at 2920000, inside the base's 3145728 bytes.
    for (std::size_t at : {100000u, 1500000u, 2900000u})
        std::memcpy(&overwritten[at], random_bytes(20000, static_cast<unsigned>(at)).data(), 20000);
    // The insertion moves the rest of the base by 300000 bytes, which is not a multiple of 1024,
    // so unchanged data has to be found at offsets off the block grid. The empty result covers a
    // target size of 0.
    const Case cases[] = {
        {"identical", base},
        {"overwrites", overwritten},
        {"insertion", base.substr(0, 1000000) + random_bytes(300000, 7) + base.substr(1000000)},
        {"deletion", base.substr(0, 2000000) + base.substr(2200000)},
        {"appended", base + random_bytes(5000, 8)},
        {"truncated to nothing", std::string()},
        {"wholly new", random_bytes(1 << 20, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MadeDelta made;
        const std::string delta = make(base, c.next, made);
        EXPECT_EQ(made.sha256, sha256_hex(c.next.data(), c.next.size()));
        EXPECT_EQ(made.base_sha256, sha256_hex(base.data(), base.size()));
        EXPECT_EQ(made.size, delta.size());
        std::string error;
        // From the second case on, rebuilt.pak already exists, so a rebuild also has to replace an
        // older output. Stopping at a failure keeps the next line from comparing a stale file.
        ASSERT_OK(rebuild(target_for(made), delta, error), error);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
        EXPECT_TRUE(read_file(dir / "rebuilt.pak") == c.next);
    }
}

// The reader may end a read anywhere: in particular between the frame's
// last block and its checksum, where every command is already out and
// librsync has finished before zstd has seen the frame end.
TEST_F(DeltaTest, RebuildsWhereverAReadEnds) {
    const std::string base = random_bytes(1 << 20, 11);
    // The shared 1000 bytes are shorter than 1024, the smallest block length
    // BlockLengthGrowsWithTheBase expects, so they are too few to match a whole block and the
    // delta is nearly all new data.
    const std::string next = base.substr(0, 1000) + random_bytes(130000, 12);
    MadeDelta made;
    const std::string delta = make(base, next, made);
    // Keeps delta.size() - tail from wrapping below zero for tails up to 16.
    ASSERT_GT(delta.size(), 16u);
    // A tail of 0 never shortens a read. A tail of 4 stops right before the checksum, which takes
    // the last four bytes of a zstd frame.
    for (std::size_t tail = 0; tail <= 16; ++tail) {
        SCOPED_TRACE("read ends " + std::to_string(tail) + " bytes before the end");
        const std::size_t cut = delta.size() - tail;
        std::size_t offset = 0;
        const DeltaReader read = [&](void* buffer, std::size_t capacity) -> std::int64_t {
            std::size_t n = std::min(capacity, delta.size() - offset);
            // Only the read that would cross the cut is shortened. With 100 bytes, a cut at 96 and
            // a capacity of 64, the reads give 64, 32 and 4. Without the offset < cut test, the
            // read starting at the cut would return 0 and look like the end of the data.
            if (offset < cut && offset + n > cut) n = cut - offset;
            std::memcpy(buffer, delta.data() + offset, n);
            offset += n;
            return static_cast<std::int64_t>(n);
        };
        DeltaProgress progress;
        std::string error;
        ASSERT_OK(rebuild_from_delta(target_for(made), read, progress, error), error);
        EXPECT_TRUE(read_file(dir / "rebuilt.pak") == next);
    }
}

TEST_F(DeltaTest, DeltaOfASmallChangeIsSmall) {
    const std::string base = random_bytes(4 << 20, 2);
    std::string next = base;
    std::memcpy(&next[1234567], random_bytes(65536, 3).data(), 65536);
    MadeDelta made;
    make(base, next, made);
    // The change spans bytes 1234567 to 1300102, which touch 65 blocks of 1024 bytes, or 66560
    // bytes. That is 1024 more than the change itself, and the 4096 allowed also has to cover the
    // copy commands and the frame.
    EXPECT_LT(made.size, 65536u + 4096u);
    // Deterministic: the same files give the same bytes.
    const std::string first = read_file(dir / "pak.delta");
    // This overwrites pak.delta, which is why the first bytes were read out beforehand.
    make(base, next, made);
    EXPECT_TRUE(read_file(dir / "pak.delta") == first);
}

// From 1 GiB to 1 TiB the base grows 1024 times and the block 32 times, so the length follows the
// square root. Below that it stays at 1024, even for an empty base.
TEST_F(DeltaTest, BlockLengthGrowsWithTheBase) {
    EXPECT_EQ(delta_block_length(0), 1024u);
    EXPECT_EQ(delta_block_length(512ull << 20), 1024u);
    EXPECT_EQ(delta_block_length(1ull << 30), 2048u);
    EXPECT_EQ(delta_block_length(1ull << 40), 65536u);
}

// Bad deltas: each refused with its message, no output file left.
TEST_F(DeltaTest, RefusesBadDeltas) {
    const std::string base = random_bytes(1 << 20, 4);
    std::string next = base.substr(0, 500000) + random_bytes(40000, 5) + base.substr(500000);
    MadeDelta made;
    const std::string delta = make(base, next, made);
    ASSERT_GT(delta.size(), 1000u);
    MadeDelta other;
    // Another base holding the same blocks elsewhere: the delta copies from
    // places that hold other bytes in this base.
    const std::string foreign = make(base.substr(300000) + base.substr(0, 300000), next, other);
    // make left the rearranged base in old.pak. Without restoring this one, the foreign delta
    // would find the base it was made for and rebuild correctly.
    write_file(dir / "old.pak", base);

    std::string flipped = delta;
    flipped[delta.size() / 2] ^= 0x40;
    std::string bad_checksum = delta;
    // The last byte belongs to the frame's checksum, so the content itself is intact and the
    // refusal has to come after all of it was decoded.
    bad_checksum.back() ^= 0x01;
    struct Case {
        const char* name;
        std::string delta;
        std::uint64_t size;  // declared
        const char* expected;
    };
    // A declared size one byte off in either direction must be refused, so the size is an exact
    // requirement. Two joined frames are a valid zstd stream, yet the second counts as data after
    // the end. The foreign delta is caught by the hash of the output, not by a check of the base.
    const Case cases[] = {
        {"damaged", flipped, made.target_size, "delta for data/pak.pak is damaged (zstd: "},
        {"truncated", delta.substr(0, delta.size() / 2), made.target_size,
         "delta for data/pak.pak is truncated"},
        {"empty", std::string(), made.target_size, "delta for data/pak.pak is truncated"},
        {"frame checksum damaged", bad_checksum, made.target_size, "delta for data/pak.pak is damaged (zstd: "},
        {"frame checksum cut off", delta.substr(0, delta.size() - 2), made.target_size,
         "delta for data/pak.pak is truncated"},
        {"not zstd", std::string(4096, 'x'), made.target_size, "delta for data/pak.pak is damaged (zstd: "},
        {"made against another base", foreign, made.target_size,
         "rebuilt data/pak.pak does not match its sha256"},
        {"writes more than declared", delta, made.target_size - 1,
         "delta for data/pak.pak writes more than its declared "},
        {"writes less than declared", delta, made.target_size + 1, "delta for data/pak.pak writes "},
        {"trailing data", delta + delta, made.target_size,
         "delta for data/pak.pak is damaged (data after its end)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaTarget target = target_for(made);
        target.size = c.size;
        std::string error;
        EXPECT_FALSE(rebuild(target, c.delta, error));
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // zstd's own wording and the byte counts open.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        EXPECT_FALSE(file_exists(dir / "rebuilt.pak"));
    }
}

TEST_F(DeltaTest, RefusesAWindowBeyondTheBound) {
    // A frame that needs a 64 MiB window: its decoder would allocate that.
    const std::string data = random_bytes(1 << 20, 10);
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 26);
    // Streamed in two calls, so that zstd cannot shrink the window to the
    // size it would otherwise know.
    std::string frame(ZSTD_compressBound(data.size()) + 1024, '\0');
    // out.pos carries over between the two calls, so the second one writes after the first one's
    // output.
    ZSTD_outBuffer out{&frame[0], frame.size(), 0};
    ZSTD_inBuffer in{data.data(), data.size() / 2, 0};
    ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    // in.pos stays where the first call stopped. Raising the size alone offers the second half.
    in.size = data.size();
    const std::size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    // Freed before the assertion, because a failing ASSERT returns from the test at once. A left
    // of 0 means the frame was completely flushed.
    ZSTD_freeCCtx(context);
    ASSERT_EQ(left, 0u);
    frame.resize(out.pos);
    write_file(dir / "old.pak", data);
    DeltaTarget target;
    target.name = "big";
    target.base = dir / "old.pak";
    target.base_size = data.size();
    target.output = dir / "rebuilt.pak";
    target.size = data.size();
    std::string error;
    EXPECT_FALSE(rebuild(target, frame, error));
    EXPECT_EQ(error.rfind("delta for big is damaged (zstd: ", 0), 0u) << error;
    EXPECT_FALSE(file_exists(dir / "rebuilt.pak"));
}

TEST_F(DeltaTest, ChecksTheBase) {
    write_file(dir / "old.pak", "0123456789");
    DeltaTarget target;
    target.base = dir / "old.pak";
    target.base_size = 10;
    target.base_sha256 = sha256_hex("0123456789", 10);
    struct Case {
        const char* name;
        std::function<void()> change;
        bool matches;
        const char* why;
    };
    // The cases run in order on one file, and each starts from what the last one left: the
    // directory can be created only because "missing" removed the file. "modded" keeps the size at
    // 10, so only the hash tells it apart, while "other size" differs in both and is reported by
    // size.
    const Case cases[] = {
        {"same", [] {}, true, ""},
        {"modded", [&] { write_file(dir / "old.pak", "0123456780"); }, false, "sha256 differs"},
        {"other size", [&] { write_file(dir / "old.pak", "01234"); }, false, "size 5, expected 10"},
        {"missing", [&] { fs::remove(dir / "old.pak"); }, false, "missing"},
        {"directory", [&] { fs::create_directories(dir / "old.pak"); }, false, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        bool matches = false;
        std::string why;
        std::string error;
        // A base that does not match is an answer, not an error: the call still succeeds and
        // reports through matches and why.
        ASSERT_OK(check_delta_base(target, matches, why, error), error);
        EXPECT_EQ(matches, c.matches);
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
}  // namespace updater_test
