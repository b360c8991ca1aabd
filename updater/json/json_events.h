// The JSON reader as a stream of events: the grammar, leniencies, limits and
// messages of parse_json (which builds its tree from these events), for
// readers that keep only part of a document, such as a large object of
// files, without a tree of the whole.
#pragma once

#include <string>

namespace updater {

// Receives a document's values in text order. A member's name comes just
// before its value; a container's values come between its begin and end.
// Events stop at the first fault: a receiver keeps nothing it has been given
// when read_json_events fails.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual void begin_object() = 0;
    virtual void member_name(std::string&& name) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void string_value(std::string&& text) = 0;
    virtual void number_value(double number) = 0;
    virtual void bool_value(bool flag) = 0;
    virtual void null_value() = 0;
};

// Reads the whole of `text`, any kind of root, into events. Fails with
// parse_json's messages, after the events of everything before the fault
// (the whole root value when the fault is trailing data).
bool read_json_events(const std::string& text, JsonEvents& events, std::string& error);

}  // namespace updater
