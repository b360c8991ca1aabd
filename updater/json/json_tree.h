// The receiver of JSON events that assembles them into a JsonValue tree: what
// parse_json is made of, and what a document reader extends when it keeps
// part of a document in some other form.
#pragma once

#include <string>
#include <vector>

#include "updater/json/json_events.h"
#include "updater/json/json_value.h"

namespace updater {

// Containers are assembled on a stack and stored in their parent only when
// complete; the root is moved into the target as soon as it is complete, so
// after a failure the target is as it was (unless only trailing data
// failed, as parse_json has always behaved).
class JsonTreeBuilder : public JsonEvents {
public:
    explicit JsonTreeBuilder(JsonValue& target) : target_(target) {}

    void begin_object() override;
    void member_name(std::string&& name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void string_value(std::string&& text) override;
    void number_value(double number) override;
    void bool_value(bool flag) override;
    void null_value() override;

private:
    struct Open {
        JsonValue container;
        std::string name;  // the member whose value comes next (objects only)
    };
    // Stores a complete value in the open container, or as the root. In an
    // object, the last occurrence of a name wins.
    void place(JsonValue&& value);
    void close();

    JsonValue& target_;
    std::vector<Open> open_;
};

}  // namespace updater
