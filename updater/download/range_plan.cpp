// The planner of range requests: the gaps worth fetching, then one pass
// over the sorted spans.
#include "updater/download/range_plan.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "updater/common/saturating.h"

namespace updater {
namespace {

// Whether the gap before each span is fetched: every gap up to
// kRangeFreeGap, then the smallest gaps up to kRangeMergeGap while their sum
// stays within the budget. A gap the request length rule later declines
// leaves its share of the budget unused, which errs on fewer bytes.
std::vector<bool> chosen_gaps(const SpanSource& spans) {
    std::vector<bool> fetch(spans.size(), false);
    std::uint64_t span_bytes = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) span_bytes = saturating_add(span_bytes, spans[i].length);
    std::vector<std::pair<std::uint64_t, std::size_t>> candidates;
    ByteSpan before = spans.empty() ? ByteSpan() : spans[0];
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const ByteSpan span = spans[i];
        const std::uint64_t gap = span.offset - (before.offset + before.length);
        before = span;
        if (gap <= kRangeFreeGap)
            fetch[i] = true;
        else if (gap <= kRangeMergeGap)
            candidates.emplace_back(gap, i);
    }
    std::sort(candidates.begin(), candidates.end());
    std::uint64_t budget = span_bytes / kRangeGapShare;
    for (const auto& candidate : candidates) {
        if (candidate.first > budget) break;
        budget -= candidate.first;
        fetch[candidate.second] = true;
    }
    return fetch;
}

}  // namespace

bool plan_range_requests(const SpanSource& spans, std::vector<RangeRequest>& requests, std::string& error) {
    requests.clear();
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    ByteSpan before;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const ByteSpan span = spans[i];
        if (span.length == 0) {
            error = "byte span " + std::to_string(i) + " is empty";
            return false;
        }
        if (span.offset > largest - span.length) {
            error = "byte span " + std::to_string(i) + " runs past the largest offset";
            return false;
        }
        if (i > 0 && span.offset < before.offset + before.length) {
            error = "byte span " + std::to_string(i) + " begins before the end of the span before it";
            return false;
        }
        before = span;
    }
    const std::vector<bool> fetch_gap = chosen_gaps(spans);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const ByteSpan span = spans[i];
        const std::uint64_t end = span.offset + span.length;
        if (!requests.empty()) {
            RangeRequest& last = requests.back();
            const std::uint64_t last_end = last.offset + last.length;
            if (fetch_gap[i] && span.offset - last_end <= kRangeMergeGap &&
                end - last.offset <= kMaxRangeRequest) {
                last.length = end - last.offset;
                last.last_span = i;
                continue;
            }
        }
        for (std::uint64_t at = span.offset; at < end;) {
            RangeRequest request;
            request.offset = at;
            request.length = std::min(end - at, kMaxRangeRequest);
            request.first_span = request.last_span = i;
            requests.push_back(request);
            at += request.length;
        }
    }
    return true;
}

}  // namespace updater
