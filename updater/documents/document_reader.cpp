// The receiver of JSON events that forwards everything to a tree builder
// except the inside of the objects at the file places, which it turns into
// FileTables. It tracks where the next value goes as an encoded location, so
// that a member that comes again drops the tables under its earlier value.
#include "updater/documents/document_reader.h"

#include <utility>

#include "updater/json/json_events.h"
#include "updater/json/json_tree.h"

namespace updater {

namespace {

class CompactReader : public JsonEvents {
public:
    CompactReader(const std::vector<DocumentPlace>& places, CompactDocument& document,
                  const std::vector<DocumentPlace>& skipped = {})
        : places_(places), skipped_(skipped), document_(document), tree_(document.root) {}

    void begin_object() override {
        if (diverted_) {
            begin_nested();
            return;
        }
        next_value();
        const bool kept = at_place(places_);
        if (kept || at_place(skipped_)) {
            diverted_ = true;
            keep_tables_ = kept;
            nested_ = 0;
            divert_location_ = location_;
            // Documents repeat their largest table (the manifest's files and
            // its full bundle's): the one read last is the likely one.
            const auto last = document_.file_tables.find(last_table_);
            if (keep_tables_ && last != document_.file_tables.end()) files_.expect(last->second);
        } else {
            levels_.push_back({false, 0, location_.size(), {}});
        }
        tree_.begin_object();
    }
    void member_name(std::string&& name) override {
        if (diverted_) {
            if (nested_ == 0) name_ = std::move(name);
            return;
        }
        Level& level = levels_.back();
        location_.resize(level.start);
        location_ += member_location(name);
        drop_tables_under(location_);
        level.name = name;
        tree_.member_name(std::move(name));
    }
    void end_object() override {
        if (diverted_) {
            if (nested_ > 0) {
                --nested_;
                return;
            }
            diverted_ = false;
            if (keep_tables_) {
                document_.file_tables[divert_location_] = files_.finish();
                last_table_ = divert_location_;
            }
            tree_.end_object();
            return;
        }
        end_container();
        tree_.end_object();
    }
    void begin_array() override {
        if (diverted_) {
            begin_nested();
            return;
        }
        next_value();
        levels_.push_back({true, 0, location_.size(), {}});
        tree_.begin_array();
    }
    void end_array() override {
        if (diverted_) {
            --nested_;
            return;
        }
        end_container();
        tree_.end_array();
    }
    void string_value(std::string&& text) override {
        if (diverted_) {
            if (nested_ == 0 && keep_tables_) files_.add(name_, text);
            return;
        }
        next_value();
        tree_.string_value(std::move(text));
    }
    void number_value(double number) override {
        if (!other_scalar()) tree_.number_value(number);
    }
    void bool_value(bool flag) override {
        if (!other_scalar()) tree_.bool_value(flag);
    }
    void null_value() override {
        if (!other_scalar()) tree_.null_value();
    }

private:
    struct Level {
        bool array = false;
        std::size_t elements = 0;  // arrays: values begun so far
        std::size_t start = 0;     // location_'s size at this container
        std::string name;          // objects: the member whose value comes next
    };

    // A value begins: in an array its location is the next element's.
    void next_value() {
        if (levels_.empty() || !levels_.back().array) return;
        Level& level = levels_.back();
        location_.resize(level.start);
        location_ += element_location(level.elements++);
    }
    void end_container() {
        location_.resize(levels_.back().start);
        levels_.pop_back();
    }
    // Inside a diverted object, a member whose value is a container.
    void begin_nested() {
        if (nested_ == 0 && keep_tables_) files_.hide(name_);
        ++nested_;
    }
    // A number, true, false or null; true when the diverted object took it.
    bool other_scalar() {
        if (diverted_) {
            if (nested_ == 0 && keep_tables_) files_.hide(name_);
            return true;
        }
        next_value();
        return false;
    }
    bool at_place(const std::vector<DocumentPlace>& places) const {
        for (const DocumentPlace& place : places) {
            if (place.size() != levels_.size()) continue;
            bool match = true;
            for (std::size_t i = 0; i < place.size() && match; ++i) {
                const Level& level = levels_[i];
                match = place[i].any_element ? level.array : !level.array && level.name == place[i].name;
            }
            if (match) return true;
        }
        return false;
    }
    void drop_tables_under(const std::string& location) {
        std::map<std::string, FileTable>& tables = document_.file_tables;
        auto it = tables.lower_bound(location);
        while (it != tables.end() && it->first.compare(0, location.size(), location) == 0)
            it = tables.erase(it);
    }

    const std::vector<DocumentPlace>& places_;
    const std::vector<DocumentPlace>
        skipped_;  // copied: a default argument would not outlive the constructor
    CompactDocument& document_;
    JsonTreeBuilder tree_;
    std::vector<Level> levels_;
    std::string location_;  // of the value most recently begun
    bool diverted_ = false;
    int nested_ = 0;  // containers open inside the diverted object
    std::string divert_location_;
    std::string name_;  // the diverted object's member whose value comes next
    FileTableBuilder files_;
    std::string last_table_;   // location of the table finished last
    bool keep_tables_ = true;  // false: the diverted object is at a skipped place
};

}  // namespace

std::string member_location(std::string_view name) {
    // Length-prefixed, so that no name can pass for a longer location.
    return "m" + std::to_string(name.size()) + ":" + std::string(name);
}

std::string element_location(std::size_t index) { return "e" + std::to_string(index) + ";"; }

bool read_compact_document(const std::string& text, const std::vector<DocumentPlace>& file_places,
                           CompactDocument& document, std::string& error) {
    CompactReader reader(file_places, document);
    return read_json_events(text, reader, error);
}

bool read_compact_document(JsonInput& input, const std::vector<DocumentPlace>& file_places,
                           CompactDocument& document, std::string& error,
                           const std::vector<DocumentPlace>& skipped_places) {
    CompactReader reader(file_places, document, skipped_places);
    return read_json_events(input, reader, error);
}

FileTable take_file_table(CompactDocument& document, const std::string& location) {
    const auto it = document.file_tables.find(location);
    if (it == document.file_tables.end()) return {};
    FileTable table = std::move(it->second);
    document.file_tables.erase(it);
    return table;
}

}  // namespace updater
