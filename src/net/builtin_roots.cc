// The built-in root certificates: the build machine's CA bundle, embedded as it is by the
// assembler so that no tool has to turn 200 kB of PEM into a C++ literal.
#include <cstddef>
#include <string_view>

#ifndef ZURID_CA_BUNDLE
#error "ZURID_CA_BUNDLE must name the PEM bundle to embed"
#endif

#define ZURID_STR2(x) #x
#define ZURID_STR(x) ZURID_STR2(x)

__asm__(".section .rodata\n"
        ".global zurid_builtin_roots_begin\n"
        ".global zurid_builtin_roots_end\n"
        ".balign 16\n"
        "zurid_builtin_roots_begin:\n"
        ".incbin \"" ZURID_STR(ZURID_CA_BUNDLE) "\"\n"
        "zurid_builtin_roots_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char zurid_builtin_roots_begin[];
extern "C" const char zurid_builtin_roots_end[];

namespace zurid::net {

std::string_view BuiltinRootsPEM() {
  return std::string_view(zurid_builtin_roots_begin,
                          static_cast<size_t>(zurid_builtin_roots_end - zurid_builtin_roots_begin));
}

}  // namespace zurid::net
