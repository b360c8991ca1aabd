// The JSON reader as a stream of events: the grammar, leniencies, limits and
// messages of parse_json (which builds its tree from these events), for
// readers that keep only part of a document, such as a large object of
// files, without a tree of the whole.
#pragma once

#include <cstddef>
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

// The most a document read in parts asks of its input at once. Wine's
// ReadFile touches every page of the buffer it is handed, so a read into a
// larger buffer would cost memory for bytes that are not there.
constexpr std::size_t kJsonChunkSize = 64 * 1024;

// A document that is read in parts (a file in chunks) rather than held whole.
class JsonInput {
public:
    virtual ~JsonInput() = default;
    // Puts the document's next bytes at `buffer`, at most `capacity` (never
    // 0) of them, and sets `size` to their number: 0 only once the document
    // has ended. False, with `error` set, when they cannot be read.
    virtual bool read(char* buffer, std::size_t capacity, std::size_t& size, std::string& error) = 0;
};

// The same reading of the document that `input` gives, in parts of any sizes:
// the events and messages of read_json_events over the whole text, with one
// chunk of kJsonChunkSize bytes held at a time. A failed read, wherever it
// comes, fails the reading with the input's message, as it would if the
// text were read whole first: after a fault in the text, the rest of the
// input is read to find out.
bool read_json_events(JsonInput& input, JsonEvents& events, std::string& error);

}  // namespace updater
