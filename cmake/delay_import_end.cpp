// The empty descriptor that ends a program's table of delay-import
// descriptors. dlltool (binutils 2.40) puts each DLL's descriptor into a
// section named .text$2, which ld sorts before .text$3, so this one comes
// right after the last of them, and pe_delay_import_directory.py finds it
// by its name. 4-aligned like the descriptors, so no padding comes between.
extern "C" __attribute__((used, section(".text$3"), aligned(4)))
const unsigned char kovrel_delay_import_end[32] = {};
