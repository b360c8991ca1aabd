// The planner of range requests: one pass over the sorted spans.
#include "updater/download/range_plan.h"

#include <algorithm>
#include <limits>

namespace updater {

bool plan_range_requests(const std::vector<ByteSpan>& spans, std::vector<RangeRequest>& requests,
                         std::string& error) {
    requests.clear();
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const ByteSpan& span = spans[i];
        if (span.length == 0) {
            error = "byte span " + std::to_string(i) + " is empty";
            return false;
        }
        if (span.offset > largest - span.length) {
            error = "byte span " + std::to_string(i) + " runs past the largest offset";
            return false;
        }
        if (i > 0 && span.offset < spans[i - 1].offset + spans[i - 1].length) {
            error = "byte span " + std::to_string(i) + " begins before the end of the span before it";
            return false;
        }
    }
    requests.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::uint64_t end = spans[i].offset + spans[i].length;
        if (!requests.empty()) {
            RangeRequest& last = requests.back();
            const std::uint64_t last_end = last.offset + last.length;
            if (spans[i].offset - last_end <= kRangeMergeGap && end - last.offset <= kMaxRangeRequest) {
                last.length = end - last.offset;
                last.last_span = i;
                continue;
            }
        }
        for (std::uint64_t at = spans[i].offset; at < end;) {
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
