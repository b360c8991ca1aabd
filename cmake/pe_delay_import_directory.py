#!/usr/bin/env python3
"""Points the delay-import directory of a PE executable at its table.

    pe_delay_import_directory.py NM EXECUTABLE

GNU ld (binutils 2.40) links the delay-import descriptors that dlltool's
delay-import libraries carry (one per DLL, __DELAY_IMPORT_DESCRIPTOR_*, each
32 bytes) one after the other, followed by the empty one of
delay_import_end.cpp (kovrel_delay_import_end), but leaves entry 13 of the
optional header's data directories empty. This writes the table's address
and size there, after checking that the descriptors found by their symbols
(NM lists them) form one table that the empty descriptor ends. A program
without delay imports is left as it is. Run before the symbols are stripped.
"""

import struct
import subprocess
import sys

DESCRIPTOR_SIZE = 32
DELAY_IMPORT_ENTRY = 13


def fail(message):
    sys.exit("pe_delay_import_directory: " + message)


def symbol_addresses(nm, path):
    listing = subprocess.run([nm, "--defined-only", path], capture_output=True, text=True)
    if listing.returncode != 0:
        fail(f"{nm} failed on {path}: {listing.stderr.strip()}")
    descriptors, end = [], None
    for line in listing.stdout.splitlines():
        fields = line.split()
        if len(fields) != 3:
            continue
        # i686 symbols carry one more leading underscore than x86_64 ones.
        name = fields[2].lstrip("_")
        if name.startswith("DELAY_IMPORT_DESCRIPTOR_"):
            descriptors.append(int(fields[0], 16))
        elif name == "kovrel_delay_import_end":
            end = int(fields[0], 16)
    return sorted(descriptors), end


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    nm, path = sys.argv[1], sys.argv[2]
    descriptors, end = symbol_addresses(nm, path)
    if not descriptors:
        return
    if end is None:
        fail(f"{path} has delay imports but no kovrel_delay_import_end (delay_import_end.cpp not linked)")

    with open(path, "r+b") as file:
        image = bytearray(file.read())
        if image[:2] != b"MZ":
            fail(f"{path} is not a PE image")
        signature = struct.unpack_from("<I", image, 0x3C)[0]
        if image[signature : signature + 4] != b"PE\0\0":
            fail(f"{path} is not a PE image")
        coff = signature + 4
        section_count = struct.unpack_from("<H", image, coff + 2)[0]
        optional = coff + 20
        sections = optional + struct.unpack_from("<H", image, coff + 16)[0]
        if struct.unpack_from("<H", image, optional)[0] == 0x20B:  # PE32+
            image_base = struct.unpack_from("<Q", image, optional + 24)[0]
            directory_count = struct.unpack_from("<I", image, optional + 108)[0]
            directories = optional + 112
        else:
            image_base = struct.unpack_from("<I", image, optional + 28)[0]
            directory_count = struct.unpack_from("<I", image, optional + 92)[0]
            directories = optional + 96
        if directory_count <= DELAY_IMPORT_ENTRY:
            fail(f"{path} has no room for a delay-import directory")

        def file_offset(address):
            rva = address - image_base
            for i in range(section_count):
                size, start, raw_size, raw_offset = struct.unpack_from("<IIII", image, sections + 40 * i + 8)
                if start <= rva < start + size and rva - start < raw_size:
                    return rva - start + raw_offset
            fail(f"no section of {path} holds address {address:#x}")

        first = descriptors[0]
        expected = [first + DESCRIPTOR_SIZE * i for i in range(len(descriptors))]
        if descriptors != expected or end != first + DESCRIPTOR_SIZE * len(descriptors):
            fail(f"the delay-import descriptors of {path} are not one table ended by kovrel_delay_import_end")
        for address in descriptors:
            attributes, name = struct.unpack_from("<II", image, file_offset(address))
            if attributes != 1 or name == 0:  # dlattrRva: the descriptor holds RVAs
                fail(f"{path}: the delay-import descriptor at {address:#x} is not one of addresses relative to the image")
        at = file_offset(end)
        if any(image[at : at + DESCRIPTOR_SIZE]):
            fail(f"{path}: kovrel_delay_import_end is not empty")

        struct.pack_into(
            "<II", image, directories + 8 * DELAY_IMPORT_ENTRY,
            first - image_base, DESCRIPTOR_SIZE * (len(descriptors) + 1))
        file.seek(0)
        file.write(image)


if __name__ == "__main__":
    main()
