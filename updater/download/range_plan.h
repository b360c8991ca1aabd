// How the byte spans a caller needs from one file (the zip entries that
// differ, say) become HTTP range requests: spans close together share one
// request, so that small entries do not each cost a round trip, and no
// request is so long that a cut near its end costs much or that one slow
// request holds the others up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace updater {

// Spans whose gap is at most this many bytes always share a request: the
// gap costs no more than another request's headers.
constexpr std::uint64_t kRangeFreeGap = 1024;
// Larger gaps up to this many bytes are fetched, smallest first, while all
// the gap bytes fetched stay within an eighth of the spans' own bytes: a gap
// saves a round trip, but a player who needs a few small files out of many
// should not pay for their neighbours.
constexpr std::uint64_t kRangeMergeGap = 64 * 1024;
constexpr std::uint64_t kRangeGapShare = 8;
// No request is longer; a longer span is split into requests of this size.
constexpr std::uint64_t kMaxRangeRequest = 8 * 1024 * 1024;

struct ByteSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // > 0
};

// Spans as a vector, or lent through an accessor by a caller that holds
// them in a list of its own (a scan's list of the files that differ:
// 1.6 MB as a copy for 100,000 files).
class SpanSource {
public:
    SpanSource(const std::vector<ByteSpan>& spans) : spans_(&spans) {}  // NOLINT: reads as the vector
    SpanSource(std::size_t count, std::function<ByteSpan(std::size_t)> at)
        : count_(count), at_(std::move(at)) {}
    std::size_t size() const { return spans_ ? spans_->size() : count_; }
    bool empty() const { return size() == 0; }
    ByteSpan operator[](std::size_t index) const { return spans_ ? (*spans_)[index] : at_(index); }

private:
    const std::vector<ByteSpan>* spans_ = nullptr;
    std::size_t count_ = 0;
    std::function<ByteSpan(std::size_t)> at_;
};

struct RangeRequest {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;    // 1 to kMaxRangeRequest
    std::size_t first_span = 0;  // the spans it carries bytes of, first_span..last_span
    std::size_t last_span = 0;
};

// The requests for `spans` (sorted by offset, none empty, none overlapping
// another), in file order: each span's bytes are in the requests that name
// it, and a request holds nothing but those spans and the gaps between
// them. A span joins the request before it when its gap is chosen (at most
// kRangeFreeGap, or among the smallest gaps up to kRangeMergeGap whose sum
// stays within the spans' bytes / kRangeGapShare) and the request then stays
// within kMaxRangeRequest; else it begins a new one, and one longer than
// kMaxRangeRequest is split into requests of that size, the last of which
// later spans may join. Fails with "byte span <i> is empty", "byte span <i>
// begins before the end of the span before it" or "byte span <i> runs past
// the largest offset".
bool plan_range_requests(const SpanSource& spans, std::vector<RangeRequest>& requests, std::string& error);

}  // namespace updater
