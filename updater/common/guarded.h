// The boundary of an operation that must end with an error, never the
// process: an exception raised below it becomes the operation's failure. In
// the 32-bit process that is mostly a failed allocation while a large
// build's tables are held, which would otherwise end the client, the tool or
// the helper without a word. Placed where an operation starts: the tool's
// command dispatch, the helper's session, the apply run, and the module's
// operations that read or hold tables a build's size.
#pragma once

#include <string>

namespace updater {

// The error text for the exception being handled (call it only inside a
// catch block): "<what> aborted: out of memory" for std::bad_alloc and
// std::length_error (a size beyond anything the process can hold), "<what>
// aborted by an unexpected error: <its what()>" for another std::exception,
// "<what> aborted by an unexpected error of unknown type" for anything else.
// Should the text itself not fit in memory, "out of memory".
std::string current_exception_text(const char* what) noexcept;

// Runs `operation(error)`; an exception it raises makes it fail with
// current_exception_text(what). A template, not a std::function, so that
// nothing is allocated before the guard is in place.
template <typename Operation>
bool run_guarded(const char* what, std::string& error, Operation&& operation) noexcept {
    try {
        return operation(error);
    } catch (...) {
        std::string text = current_exception_text(what);
        error.swap(text);
        return false;
    }
}

}  // namespace updater
