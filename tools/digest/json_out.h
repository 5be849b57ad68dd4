#pragma once
// JSON string output for bytes that need not be UTF-8. Valid UTF-8 is written as it is; each
// byte that is not part of a valid UTF-8 sequence is written as the escape "\udcXX" (XX its
// value): the lone low surrogate that Python's "surrogateescape" uses, so
// json.loads(line)["digest"].encode("utf-8", "surrogateescape") gives the exact bytes back.
#include <string>
#include <string_view>

namespace zurid::tools {

void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace zurid::tools
