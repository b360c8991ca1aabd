// The helper and the tool as shipped: no debug information in the
// executable, and its debug file beside it, named by the executable's .gnu_debuglink with the
// CRC-32 of its bytes, so that a crash address of the shipped file can be
// resolved with the kept one. Read as files (PE or ELF section tables), not
// run: the end-to-end tests run the same file. The 32-bit product is checked
// too when the build names it (UPDATER_WINDOWS_HELPER_EXE).

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/common/crc32.h"

#ifndef KOVREL_WINDOWS_HELPER_EXE
#define KOVREL_WINDOWS_HELPER_EXE ""
#endif

namespace updater_test {
namespace {

struct Section {
    std::string name;
    std::uint64_t offset = 0;  // in the file
    std::uint64_t size = 0;    // bytes present in the file (0 for uninitialised data)
};

// Little-endian reads (both helpers' targets are) that stay inside the
// bytes: out of range reads 0, so a damaged file fails the assertions.
struct Bytes {
    const std::string& data;
    std::uint64_t get(std::uint64_t at, int width) const {
        std::uint64_t value = 0;
        if (at > data.size() || static_cast<std::uint64_t>(width) > data.size() - at) return 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
        return value;
    }
    std::string c_string(std::uint64_t at, std::size_t max) const {
        if (at >= data.size()) return std::string();
        const std::string rest = data.substr(static_cast<std::size_t>(at), max);
        return rest.substr(0, rest.find('\0'));
    }
};

// A PE image's sections; a name longer than 8 bytes is "/<offset>" into the
// COFF string table, which follows the symbol table.
bool pe_sections(const Bytes& file, std::vector<Section>& sections) {
    if (file.get(0, 2) != 0x5a4d) return false;  // "MZ"
    const std::uint64_t signature = file.get(0x3c, 4);
    if (file.get(signature, 4) != 0x00004550) return false;  // "PE\0\0"
    const std::uint64_t coff = signature + 4;
    const std::uint64_t count = file.get(coff + 2, 2);
    const std::uint64_t strings = file.get(coff + 8, 4) + 18 * file.get(coff + 12, 4);
    const std::uint64_t table = coff + 20 + file.get(coff + 16, 2);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = table + 40 * i;
        Section section;
        section.name = file.c_string(entry, 8);
        if (!section.name.empty() && section.name[0] == '/')
            section.name = file.c_string(strings + std::stoull(section.name.substr(1)), 256);
        const std::uint64_t virtual_size = file.get(entry + 8, 4), raw_size = file.get(entry + 16, 4);
        section.size = virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
        section.offset = file.get(entry + 20, 4);
        sections.push_back(section);
    }
    return true;
}

// An ELF file's sections, 32- or 64-bit, named through the section header
// string table.
bool elf_sections(const Bytes& file, std::vector<Section>& sections) {
    if (file.data.compare(0, 4,
                          "\x7f"
                          "ELF") != 0 ||
        file.get(5, 1) != 1)
        return false;
    const bool wide = file.get(4, 1) == 2;
    const int word = wide ? 8 : 4;
    const std::uint64_t table = file.get(wide ? 0x28 : 0x20, word);
    const std::uint64_t entry_size = file.get(wide ? 0x3a : 0x2e, 2);
    const std::uint64_t count = file.get(wide ? 0x3c : 0x30, 2);
    const std::uint64_t names_index = file.get(wide ? 0x3e : 0x32, 2);
    const auto field = [&](std::uint64_t index, int narrow_at, int wide_at) {
        return file.get(table + entry_size * index + (wide ? wide_at : narrow_at), word);
    };
    const std::uint64_t names = field(names_index, 0x10, 0x18);
    for (std::uint64_t i = 0; i < count; ++i) {
        Section section;
        section.name = file.c_string(names + file.get(table + entry_size * i, 4), 256);
        const bool nobits = file.get(table + entry_size * i + 4, 4) == 8;  // SHT_NOBITS
        section.offset = field(i, 0x10, 0x18);
        section.size = nobits ? 0 : field(i, 0x14, 0x20);
        sections.push_back(section);
    }
    return true;
}

bool read_sections(const std::string& data, std::vector<Section>& sections) {
    const Bytes file{data};
    return pe_sections(file, sections) || elf_sections(file, sections);
}

const Section* find_section(const std::vector<Section>& sections, const std::string& name) {
    for (const Section& section : sections)
        if (section.name == name) return &section;
    return nullptr;
}

// Debug information, or the symbol table that only a debugger reads.
bool is_debug_section(const std::string& name) {
    return name.rfind(".debug", 0) == 0 || name.rfind(".zdebug", 0) == 0 || name == ".symtab";
}

struct Case {
    const char* name;
    std::string executable;
};

void check_split_executable(const Case& test) {
    SCOPED_TRACE(test.name);
    const fs::path executable = test.executable;
    const std::string shipped = read_file(executable);
    ASSERT_FALSE(shipped.empty()) << "cannot read " << executable;
    std::vector<Section> sections;
    ASSERT_TRUE(read_sections(shipped, sections)) << executable << " is neither a PE nor an ELF file";
    for (const Section& section : sections) EXPECT_FALSE(is_debug_section(section.name)) << section.name;

    // .gnu_debuglink: the debug file's name, NUL-padded to 4 bytes, then its CRC-32.
    const Section* link = find_section(sections, ".gnu_debuglink");
    ASSERT_NE(link, nullptr) << executable << " has no .gnu_debuglink";
    const Bytes bytes{shipped};
    const std::string linked = bytes.c_string(link->offset, static_cast<std::size_t>(link->size));
    EXPECT_EQ(linked, executable.filename().string() + ".debug");
    const std::uint64_t crc_at = link->offset + ((linked.size() + 1 + 3) / 4) * 4;
    ASSERT_LE(crc_at + 4, link->offset + link->size);

    const fs::path debug_path = executable.parent_path() / linked;
    const std::string debug = read_file(debug_path);
    ASSERT_FALSE(debug.empty()) << "no debug file " << debug_path;
    EXPECT_EQ(bytes.get(crc_at, 4), updater::crc32_update(updater::kCrc32Initial, debug.data(), debug.size()))
        << "the debug link's CRC-32 does not match " << debug_path;
    std::vector<Section> debug_sections;
    ASSERT_TRUE(read_sections(debug, debug_sections)) << debug_path;
    const Section* info = find_section(debug_sections, ".debug_info");
    ASSERT_NE(info, nullptr) << debug_path << " holds no .debug_info";
    EXPECT_GT(info->size, 0u);
}

TEST(HelperDebugFile, ShippedWithoutDebugInformationWhichIsKeptBeside) {
    const Case cases[] = {
        {"this build's helper", KOVREL_HELPER_EXE},
        {"this build's tool", KOVREL_UPDATE_TOOL_EXE},
        {"the 32-bit product", KOVREL_WINDOWS_HELPER_EXE},
    };
    for (const Case& test : cases) {
        if (test.executable.empty()) continue;  // the build names no 32-bit product
        check_split_executable(test);
    }
}

}  // namespace
}  // namespace updater_test
