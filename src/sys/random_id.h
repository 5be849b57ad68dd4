#pragma once
// Identifiers for events sent to the API, from the operating system's cryptographic random
// source.
#include <cstddef>
#include <string>

namespace zurid::sys {

// `size` random bytes as lower-case hexadecimal (32 characters for the default size).
std::string Rand(size_t size = 16);

// A random (version 4) UUID in its text form, e.g. "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
std::string NewUUID();

}  // namespace zurid::sys
