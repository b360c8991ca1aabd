// parse_json: the events of the JSON reader assembled into a tree.
#include "updater/json/json_parser.h"

#include <utility>

#include "updater/json/json_events.h"
#include "updater/json/json_tree.h"

namespace updater {

// Turns reader events into a JsonValue: a scalar goes straight to place, while a begin event
// pushes an empty container that takes in the values that follow until its end event closes it.
// Begin and end events must balance and a name must come inside an open object, as
// read_json_events sends them, because close and member_name use the top of the stack unchecked.
void JsonTreeBuilder::place(JsonValue&& value) {
    if (open_.empty()) {
        target_ = std::move(value);
        return;
    }
    Open& parent = open_.back();
    if (parent.container.kind == JsonKind::Object)
        parent.container.object[std::move(parent.name)] = std::move(value);
    else
        parent.container.array.push_back(std::move(value));
}

void JsonTreeBuilder::close() {
    JsonValue value = std::move(open_.back().container);
    // Popped before place runs, so that place sees the enclosing container, or an empty stack for
    // the root.
    open_.pop_back();
    place(std::move(value));
}

void JsonTreeBuilder::begin_object() { open_.push_back({JsonValue(JsonObject()), {}}); }
void JsonTreeBuilder::member_name(std::string&& name) { open_.back().name = std::move(name); }
void JsonTreeBuilder::end_object() { close(); }
void JsonTreeBuilder::begin_array() { open_.push_back({JsonValue(JsonArray()), {}}); }
void JsonTreeBuilder::end_array() { close(); }
void JsonTreeBuilder::string_value(std::string&& text) { place(JsonValue(std::move(text))); }
void JsonTreeBuilder::number_value(double number) { place(JsonValue(number)); }
void JsonTreeBuilder::bool_value(bool flag) { place(JsonValue(flag)); }
void JsonTreeBuilder::null_value() { place(JsonValue()); }

bool parse_json(const std::string& text, JsonValue& value, std::string& error) {
    JsonTreeBuilder builder(value);
    return read_json_events(text, builder, error);
}

}  // namespace updater
