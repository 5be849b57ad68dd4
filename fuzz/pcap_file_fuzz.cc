// The capture-file reader over arbitrary files, against libpcap's own reader of the same bytes:
// every record it gives (stamp, lengths, bytes) and where it stops must be libpcap's.
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/pcap_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("capture", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* lib = pcap_open_offline(path.c_str(), err);
  if (lib != nullptr) {
    auto own = zurid::capture::PcapFileReader::Open(path, pcap_snapshot(lib), pcap_datalink(lib));
    while (own != nullptr) {
      pcap_pkthdr* lh = nullptr;
      const u_char* ld = nullptr;
      const bool libHas = pcap_next_ex(lib, &lh, &ld) == 1;
      pcap_pkthdr oh{};
      const uint8_t* od = nullptr;
      const bool ownHas = own->Next(oh, od);
      if (libHas != ownHas) __builtin_trap();
      if (!libHas) break;
      if (lh->ts.tv_sec != oh.ts.tv_sec || lh->ts.tv_usec != oh.ts.tv_usec || lh->caplen != oh.caplen ||
          lh->len != oh.len || std::memcmp(ld, od, oh.caplen) != 0)
        __builtin_trap();
    }
    pcap_close(lib);
  }
  close(fd);
  return 0;
}
