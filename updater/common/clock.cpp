// UTC time text, steady-clock pauses and elapsed milliseconds.
#include "updater/common/clock.h"

#include <cstdio>
#include <limits>
#include <thread>

namespace updater {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date; avoids gmtime, whose
// thread-safe form differs between the C runtimes.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day zero to 0000-03-01. With years starting in March, the leap day falls at the end of
    // a year and the month lengths follow one formula. Day 0 becomes 719468: era 4, day 135080 of
    // the era, year 369 of the era, day 306 of that year, which comes out as 1970-01-01.
    days += 719468;
    // Integer division truncates toward zero, so negative days are shifted first to round down: -1
    // must give era -1, not 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // 400-year era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string utc_timestamp() {
    using namespace std::chrono;
    const std::int64_t seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // A clock before 1970 leaves a negative remainder. One second before the epoch becomes day -1
    // with 86399 seconds, 23:59:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month,
                  day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

void pause_for(std::int64_t milliseconds) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    clock::time_point deadline = now;
    if (milliseconds > 0) {
        // Adding a huge pause to `now` would overflow the clock's range, so such a pause is
        // clamped to the latest time point.
        const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
        deadline = milliseconds >= max_ms.count() ? clock::time_point::max()
                                                  : now + std::chrono::milliseconds(milliseconds);
    }
    constexpr std::int64_t kLongestSleepMs = 86400000;  // one day per sleep
    while (true) {
        const clock::time_point current = clock::now();
        if (current >= deadline) return;
        const auto remaining_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - current).count();
        // Rounded up: with 0.4 ms left, truncation would ask for a sleep of 0 ms and the loop
        // would spin until the deadline.
        std::int64_t sleep_ms = remaining_ns / 1000000 + (remaining_ns % 1000000 != 0 ? 1 : 0);
        // A longer wait is made of several sleeps, with the deadline checked again after each.
        if (sleep_ms > kLongestSleepMs) sleep_ms = kLongestSleepMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000;
}

}  // namespace updater
