// Password-protected secret key files for the tests, made the way the
// minisign command makes them, by default with small scrypt limits, so that a
// test does not spend a second and a gigabyte on each.
#pragma once

#include <string>

#include "updater/signing/minisign.h"

namespace updater_test {

#include <cstdint>

// minisign's own limits, as its command writes every protected key: 1 GiB
// of memory for the derivation.
constexpr std::uint64_t kMinisignOpsLimit = 33554432;
constexpr std::uint64_t kMinisignMemLimit = 1073741824;

// The key protected by `password` with the given scrypt limits (small ones
// unless a test needs the real ones).
std::string protected_secret_key_text(const updater::SecretKey& key, const std::string& password,
                                      std::uint64_t ops = 524288, std::uint64_t mem = 1 << 20);

// A protected key's text with other limits written in, without deriving
// anything: for limits no process can meet.
std::string with_derivation_limits(const std::string& protected_text, std::uint64_t ops, std::uint64_t mem);

}  // namespace updater_test
