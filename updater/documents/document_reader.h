// Reading a document whose large objects of files are kept compactly: the
// JSON reader's events assembled into a tree as parse_json would, except that
// an object at one of the given places goes into a FileTable of its String
// members, leaving an empty object in the tree. The manifest's and the
// plan's "files" maps hold nearly all of their bytes; as a tree they would
// take about twelve times their size.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "updater/documents/file_table.h"
#include "updater/json/json_events.h"
#include "updater/json/json_value.h"

namespace updater {

// One step from the root: a member by name, or any element of an array.
struct DocumentStep {
    bool any_element = false;
    std::string name;  // when !any_element
};
using DocumentPlace = std::vector<DocumentStep>;

struct CompactDocument {
    JsonValue root;
    // Tables by location (member_location and element_location from the
    // root), for the objects of the places that the document held last: a
    // later member of the same name replaces an earlier one, tables included.
    std::map<std::string, FileTable> file_tables;
};

// Reads `text` with the JSON reader's grammar and messages; on failure
// `document` is to be ignored. A table gets what read_string_map would read
// from the object: a name's last value when it is a String, nothing when its
// last value is of any other kind.
bool read_compact_document(const std::string& text, const std::vector<DocumentPlace>& file_places,
                           CompactDocument& document, std::string& error);

// The same for a document read in parts: the messages of read_json_events
// over `input`, its own message when a read fails. The objects at
// `skipped_places` are read (and checked) like those at the file places, but
// no table is kept of them and their place in the tree stays an empty
// object: for a reader that needs only some tables, or none.
bool read_compact_document(JsonInput& input, const std::vector<DocumentPlace>& file_places,
                           CompactDocument& document, std::string& error,
                           const std::vector<DocumentPlace>& skipped_places = {});

// The parts of a location: a member's name, an element's index.
std::string member_location(std::string_view name);
std::string element_location(std::size_t index);

// Moves the table at `location` out of `document`; an empty table when none.
FileTable take_file_table(CompactDocument& document, const std::string& location);

}  // namespace updater
