// Password-protected secret key files for the tests, made the way the
// minisign command makes them but with small scrypt limits, so that a test
// does not spend a second and a gigabyte on each.
#pragma once

#include <string>

#include "updater/signing/minisign.h"

namespace updater_test {

std::string protected_secret_key_text(const updater::SecretKey& key, const std::string& password);

}  // namespace updater_test
