#pragma once
// PcapFileReader: the records of a classic pcap capture file (format 2.4, either byte order,
// micro- or nanosecond stamps, a link type the decoder knows), read in large blocks and handed
// out in place. It gives what libpcap's reader gives for the same file: the same headers (stamps
// in microseconds), the same bytes, a record longer than the file's snapshot length cut to it,
// and the end at the first incomplete or implausible record; without libpcap's two stdio reads
// and its copy per packet, which cost more than the rest of reading a file. Any other file
// (pcapng, older formats, other link types, standard input) is left to libpcap.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zurid::capture {

class PcapFileReader {
 public:
  // The reader for the file at `path` when it is such a file, else null. `snapshot` is the
  // snapshot length libpcap settled on for the file, `linkType` its link-layer type.
  static std::unique_ptr<PcapFileReader> Open(const std::string& path, int32_t snapshot, int linkType);
  // Whether the open file is one this reader takes (its header only).
  static bool Takes(int fd);
  ~PcapFileReader();
  PcapFileReader(const PcapFileReader&) = delete;
  PcapFileReader& operator=(const PcapFileReader&) = delete;

  // The next record; false at the end of the file or at a damaged record. The bytes stay
  // valid until the next call.
  bool Next(pcap_pkthdr& hdr, const uint8_t*& data);

 private:
  PcapFileReader(int fd, bool swapped, bool nano, uint32_t snapshot);
  // At least n unread bytes in the buffer (fewer only at the end of the file).
  bool fill(std::size_t n);

  int fd_;
  bool swapped_, nano_;
  uint32_t snapshot_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace zurid::capture
