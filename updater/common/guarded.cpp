// The texts of an operation ended by an exception.
#include "updater/common/guarded.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace updater {

std::string current_exception_text(const char* what) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return std::string(what) + " aborted: out of memory";
        } catch (const std::length_error&) {
            return std::string(what) + " aborted: out of memory";
        } catch (const std::exception& e) {
            return std::string(what) + " aborted by an unexpected error: " + e.what();
        } catch (...) {
            return std::string(what) + " aborted by an unexpected error of unknown type";
        }
    } catch (...) {
        // Short enough to live inside the string object itself: no
        // allocation is left to fail.
        return std::string("out of memory");
    }
}

}  // namespace updater
