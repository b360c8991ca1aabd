// Requests run together, so spans arrive interleaved across requests: one
// output per span being written, opened on its first bytes and closed on
// its last, never more than the requests in flight. The list keeps no
// entry's size or SHA-256: a second walk through the index gives them as
// the spans open, in nearly ascending order, so that only the spans between
// the oldest unopened one and the newest opened one are held.
#include "updater/client/entry_staging.h"

#include <array>
#include <deque>
#include <map>
#include <memory>

#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/index/entry_output.h"
#include "updater/index/install_record.h"

namespace updater {
namespace {

// What a span's output needs beyond the list's own fields.
struct Details {
    std::string path;
    std::uint32_t crc = 0;
    int method = 0;
    std::uint64_t size = 0;
    std::array<unsigned char, 32> sha256{};
};

// The list positions of the entries to fetch: in an empty installation
// every one, which then needs no vector of a hundred thousand positions.
class Wanted {
public:
    // Positions come in increasing order; a position not added is skipped.
    void add(std::uint32_t position) {
        if (position != count_ && !listed_) {
            listed_ = true;
            for (std::uint32_t i = 0; i < count_; ++i) positions_.push_back(i);
        }
        if (listed_)
            positions_.push_back(position);
        else
            ++count_;
    }
    std::size_t size() const { return listed_ ? positions_.size() : count_; }
    bool empty() const { return size() == 0; }
    std::uint32_t operator[](std::size_t span) const {
        return listed_ ? positions_[span] : static_cast<std::uint32_t>(span);
    }

private:
    bool listed_ = false;
    std::uint32_t count_ = 0;  // while !listed_: positions 0 .. count_ - 1
    std::vector<std::uint32_t> positions_;
};

// The details of wanted spans, read from the index as far as the newest
// span asked for and dropped once every span before them has been opened.
class SpanDetails {
public:
    SpanDetails(const FileIndexList& entries, const Wanted& wanted)
        : entries_(entries), wanted_(wanted), opened_(wanted.size(), false) {}

    bool open(const fs::path& index_path, std::string& error) {
        return walk_.open(index_path, entries_, error);
    }

    // The whole entry of span `span`, which is opened now.
    bool take(std::size_t span, FileIndexEntry& entry, std::string& error) {
        if (span >= wanted_.size() || span < first_ || opened_[span]) {
            error = "cannot stage span " + std::to_string(span) + ": its bytes came again";
            return false;
        }
        while (read_ < wanted_.size() && read_ <= span) {
            std::size_t at = 0;
            bool ended = false;
            FileIndexEntry next;
            do {
                if (!walk_.next(at, next, ended, error)) return false;
            } while (!ended && at < wanted_[read_]);
            if (ended) {
                error = "cannot stage span " + std::to_string(read_) + ": its entry is not in the list";
                return false;
            }
            Details details;
            details.path = std::move(next.path);
            details.crc = next.crc;
            details.method = next.method;
            details.size = next.size;
            if (!sha256_from_hex(next.sha256, details.sha256)) {
                error = "file index entry has no SHA-256: " + next.path;
                return false;
            }
            held_.push_back(details);
            ++read_;
        }
        const Details& details = held_[span - first_];
        const std::uint32_t at = wanted_[span];
        entry.path = details.path;
        entry.size = details.size;
        entry.sha256 = hex_text(details.sha256.data(), details.sha256.size());
        entry.crc = details.crc;
        entry.method = details.method;
        entry.offset = entries_.offset(at);
        entry.stored_size = entries_.stored_size(at);
        opened_[span] = true;
        while (first_ < read_ && opened_[first_]) {
            held_.pop_front();
            ++first_;
        }
        return true;
    }

private:
    const FileIndexList& entries_;
    const Wanted& wanted_;
    ListedEntries walk_;
    std::vector<bool> opened_;  // per wanted span
    std::deque<Details> held_;  // spans first_ .. read_ - 1
    std::size_t first_ = 0;
    std::size_t read_ = 0;
};

}  // namespace

bool stage_entries(const FileIndexList& entries, const fs::path& index_path,
                   const std::set<std::string>* leave_out, const fs::path& staging_dir,
                   const RangeFetch& base, const RangeFetcher& fetch, EntryStaging& staging,
                   std::string& error) {
    staging = EntryStaging();
    // Positions in `entries`: a list of a hundred thousand entries is not
    // copied.
    Wanted wanted;
    const auto sort_out = [&](std::size_t i, const FileIndexEntry& entry, std::string& sort_error) {
        if (leave_out && !leave_out->empty() && leave_out->count(entry.path)) return true;
        const fs::path target = staging_dir / path_from_utf8(entry.path);
        if (staged_entry_is_intact(target, entry)) {
            ++staging.kept;
            return true;
        }
        if (entry.stored_size == 0) {
            // Nothing to fetch: an empty stored file is written as it is.
            EntryOutput output;
            if (!entry_output_start(output, entry, target, sort_error) ||
                !entry_output_finish(output, sort_error))
                return false;
            ++staging.staged;
            return true;
        }
        wanted.add(static_cast<std::uint32_t>(i));
        return true;
    };
    if (!visit_listed_entries(index_path, entries, sort_out, error)) return false;
    if (wanted.empty()) return true;

    // The spans are the list's own, lent rather than copied.
    RangeFetch request = base;
    request.spans.clear();
    request.span_count = wanted.size();
    request.span_at = [&entries, &wanted](std::size_t span) {
        const std::uint32_t at = wanted[span];
        return ByteSpan{entries.offset(at), entries.stored_size(at)};
    };
    SpanDetails details(entries, wanted);
    if (!details.open(index_path, error)) return false;
    std::map<std::size_t, std::unique_ptr<EntryOutput>> open;
    RangeSink sink;
    sink.data = [&](std::size_t span, const char* data, std::size_t size, std::string& sink_error) {
        auto at = open.find(span);
        if (at == open.end()) {
            std::unique_ptr<EntryOutput> output(new EntryOutput());
            FileIndexEntry entry;
            if (!details.take(span, entry, sink_error) ||
                !entry_output_start(*output, entry, staging_dir / path_from_utf8(entry.path), sink_error))
                return false;
            at = open.emplace(span, std::move(output)).first;
        }
        return entry_output_add(*at->second, data, size, sink_error);
    };
    sink.done = [&](std::size_t span, std::string& sink_error) {
        const auto at = open.find(span);
        if (at == open.end()) {
            // A span is fed before it is done; one that was not is named by
            // its place, its path being in the index.
            sink_error = "cannot stage span " + std::to_string(span) + ": no bytes came";
            return false;
        }
        const bool finished = entry_output_finish(*at->second, sink_error);
        open.erase(at);
        if (finished) ++staging.staged;
        return finished;
    };
    const bool ok = fetch(request, sink, staging.fetch, error);
    for (auto& output : open) entry_output_abandon(*output.second);
    return ok;
}

}  // namespace updater
