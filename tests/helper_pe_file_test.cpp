// The 32-bit helper executable as a loader sees it, read from the file
// without running it, so these checks hold on any machine, also where the
// kernel runs no 32-bit programs: an i386 GUI program, importing only DLLs
// that every Windows has, large-address-aware, carrying its manifest and
// version record. And the same build's tool, large-address-aware too: the
// system DLLs that only some of its runs need are in its delay-import table,
// loaded on first call, not in its import table.
// The build names the files (UPDATER_WINDOWS_HELPER_EXE, and the tool beside
// it); a build without them reports the tests as skipped.

#include <cstdint>
#include <set>
#include <string>

#include "tests/support/helper_resources.h"
#include "tests/support/test_support.h"

#ifndef KOVREL_WINDOWS_HELPER_EXE
#define KOVREL_WINDOWS_HELPER_EXE ""
#endif
#ifndef KOVREL_WINDOWS_TOOL_EXE
#define KOVREL_WINDOWS_TOOL_EXE ""
#endif

namespace updater_test {
namespace {

// Little-endian reads that stay inside the image; out of range reads 0, so a
// damaged file fails the assertions instead of the process.
struct Image {
    std::string bytes;

    std::uint32_t u16(std::size_t at) const { return at + 2 <= bytes.size() ? byte(at) | byte(at + 1) << 8 : 0; }
    std::uint32_t u32(std::size_t at) const {
        return at + 4 <= bytes.size() ? u16(at) | u16(at + 2) << 16 : 0;
    }
    std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(bytes[at]); }
    std::string c_string(std::size_t at) const {
        if (at >= bytes.size()) return std::string();
        return std::string(bytes.c_str() + at);
    }
};

struct PeHeaders {
    std::size_t coff = 0;      // offset of the COFF file header
    std::size_t optional = 0;  // offset of the optional header
    std::size_t sections = 0;  // offset of the section table
    std::size_t directories = 0;
    std::uint32_t section_count = 0;
};

bool read_headers(const Image& image, PeHeaders& pe) {
    if (image.u16(0) != 0x5a4d) return false;  // "MZ"
    const std::size_t signature = image.u32(0x3c);
    if (image.u32(signature) != 0x00004550) return false;  // "PE\0\0"
    pe.coff = signature + 4;
    pe.section_count = image.u16(pe.coff + 2);
    pe.optional = pe.coff + 20;
    pe.sections = pe.optional + image.u16(pe.coff + 16);
    pe.directories = pe.optional + (image.u16(pe.optional) == 0x20b ? 112 : 96);
    return true;
}

// File offset of a relative virtual address, through the section table; 0
// when no section holds it.
std::size_t file_offset(const Image& image, const PeHeaders& pe, std::uint32_t rva) {
    for (std::uint32_t i = 0; i < pe.section_count; ++i) {
        const std::size_t section = pe.sections + i * 40;
        const std::uint32_t size = image.u32(section + 8), address = image.u32(section + 12);
        if (rva >= address && rva < address + size) return rva - address + image.u32(section + 20);
    }
    return 0;
}

std::uint32_t directory_rva(const Image& image, const PeHeaders& pe, int index) {
    return image.u32(pe.directories + 8 * index);
}

// The lower-case DLL names of a table of descriptors (`entry_size` bytes
// each, the name's address at `name_at` in each) that an empty name ends.
std::set<std::string> dll_names(const Image& image, const PeHeaders& pe, int directory,
                                std::size_t entry_size, std::size_t name_at) {
    std::set<std::string> names;
    std::size_t at = file_offset(image, pe, directory_rva(image, pe, directory));
    for (; at != 0 && at + entry_size <= image.bytes.size(); at += entry_size) {
        const std::uint32_t name_rva = image.u32(at + name_at);
        if (name_rva == 0) break;
        std::string name = image.c_string(file_offset(image, pe, name_rva));
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        names.insert(name);
    }
    return names;
}

// The import table: 20-byte descriptors, the name at 12.
std::set<std::string> imported_dlls(const Image& image, const PeHeaders& pe) {
    return dll_names(image, pe, 1, 20, 12);
}

// The delay-import table: 32-byte descriptors, the name at 4.
std::set<std::string> delay_imported_dlls(const Image& image, const PeHeaders& pe) {
    return dll_names(image, pe, 13, 32, 4);
}

// The bytes of the first resource of a numeric type (any name, any language).
std::string resource(const Image& image, const PeHeaders& pe, std::uint32_t type) {
    const std::size_t root = file_offset(image, pe, directory_rva(image, pe, 2));
    if (root == 0) return std::string();
    // Each level: a directory, then named entries, then id entries; an entry
    // whose offset has the high bit set points at the next level's directory.
    auto first_child = [&](std::size_t directory, bool match, std::uint32_t id) -> std::uint32_t {
        const std::uint32_t count = image.u16(directory + 12) + image.u16(directory + 14);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t entry = directory + 16 + 8 * i;
            if (!match || image.u32(entry) == id) return image.u32(entry + 4);
        }
        return 0;
    };
    std::uint32_t next = first_child(root, true, type);
    for (int level = 0; level < 2 && (next & 0x80000000u); ++level)
        next = first_child(root + (next & 0x7fffffffu), false, 0);
    if (next == 0 || (next & 0x80000000u)) return std::string();
    const std::size_t data_entry = root + next;
    const std::size_t data = file_offset(image, pe, image.u32(data_entry));
    const std::uint32_t size = image.u32(data_entry + 4);
    if (data == 0 || data + size > image.bytes.size()) return std::string();
    return image.bytes.substr(data, size);
}

class PeFile : public ::testing::Test {
protected:
    void read_image(const std::string& path, const char* option, const char* file) {
        if (path.empty())
            GTEST_SKIP() << "no 32-bit " << file << " named: configure with -D" << option
                         << "=<the i686 build's " << file << ">";
        image.bytes = read_file(path);
        ASSERT_FALSE(image.bytes.empty()) << "cannot read " << path;
        ASSERT_TRUE(read_headers(image, pe)) << path << " is not a PE image";
    }
    Image image;
    PeHeaders pe;
};

class HelperPeFile : public PeFile {
protected:
    void SetUp() override {
        read_image(KOVREL_WINDOWS_HELPER_EXE, "UPDATER_WINDOWS_HELPER_EXE", "KOVRELUpdateApply.exe");
    }
};

class ToolPeFile : public PeFile {
protected:
    void SetUp() override {
        read_image(KOVREL_WINDOWS_TOOL_EXE, "UPDATER_WINDOWS_TOOL_EXE", "kovrel-update-tool.exe");
    }
};

// IMAGE_FILE_LARGE_ADDRESS_AWARE in the COFF header's characteristics:
// without it a 32-bit program has 2 GiB of address space, and a
// password-protected key's 1 GiB derivation fails beside the program.
constexpr std::uint32_t kLargeAddressAware = 0x20;

TEST_F(HelperPeFile, IsA32BitGuiProgramNeedingOnlySystemDlls) {
    EXPECT_EQ(image.u16(pe.coff), 0x14cu);  // IMAGE_FILE_MACHINE_I386
    EXPECT_NE(image.u16(pe.coff + 18) & kLargeAddressAware, 0u) << std::hex << image.u16(pe.coff + 18);
    EXPECT_EQ(image.u16(pe.optional), 0x10bu);   // PE32, not PE32+
    EXPECT_EQ(image.u16(pe.optional + 68), 2u);  // IMAGE_SUBSYSTEM_WINDOWS_GUI

    // No shell32: the helper reads its command line itself.
    const std::set<std::string> system_dlls = {"kernel32.dll", "user32.dll",   "gdi32.dll",
                                               "msvcrt.dll",   "advapi32.dll", "bcrypt.dll"};
    const std::set<std::string> imported = imported_dlls(image, pe);
    EXPECT_FALSE(imported.empty());
    for (const std::string& name : imported) EXPECT_EQ(system_dlls.count(name), 1u) << name;
    EXPECT_EQ(imported.count("user32.dll"), 1u);
}

TEST_F(ToolPeFile, LoadsAtStartOnlyWhatEveryRunNeeds) {
    EXPECT_EQ(image.u16(pe.coff), 0x14cu);  // IMAGE_FILE_MACHINE_I386
    EXPECT_NE(image.u16(pe.coff + 18) & kLargeAddressAware, 0u) << std::hex << image.u16(pe.coff + 18);

    const std::set<std::string> at_start = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "bcrypt.dll",
                                            "ws2_32.dll"};
    const std::set<std::string> imported = imported_dlls(image, pe);
    EXPECT_FALSE(imported.empty());
    for (const std::string& name : imported) EXPECT_EQ(at_start.count(name), 1u) << name;
    // https, the proxy lookup, windows and message boxes: on first call.
    EXPECT_EQ(delay_imported_dlls(image, pe),
              (std::set<std::string>{"crypt32.dll", "winhttp.dll", "user32.dll", "gdi32.dll"}));
}

TEST_F(HelperPeFile, CarriesManifestAndVersion) {
    const std::string manifest = resource(image, pe, 24);  // RT_MANIFEST
    const std::string version = resource(image, pe, 16);   // RT_VERSION
    expect_helper_resources(manifest, version);
}

}  // namespace
}  // namespace updater_test
