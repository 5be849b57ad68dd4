#include "capture/pcap_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace zurid::capture {
namespace {

constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;
// libpcap's largest plausible record for the link types read here; a longer one ends the file.
constexpr uint32_t kMaxCaptureLength = 262144;
constexpr std::size_t kReadBlock = std::size_t{768} << 10;
// A block plus a whole record, so that a record is always contiguous in the buffer.
constexpr std::size_t kBufferSize = kReadBlock + kRecordHeader + kMaxCaptureLength;

uint32_t load32(const uint8_t* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap32(v) : v;
}

uint16_t load16(const uint8_t* p, bool swapped) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap16(v) : v;
}

// The file header of a file this reader takes: a classic pcap file of format 2.4 (older ones
// may have their lengths exchanged) and a link type the decoder knows, with no further bits in
// its field. Its byte order, stamp precision and link type; nullopt for any other file.
struct ClassicHeader {
  bool swapped = false, nano = false;
  uint32_t linkType = 0;
};
std::optional<ClassicHeader> readClassicHeader(int fd) {
  uint8_t h[kFileHeader];
  if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  ClassicHeader c;
  uint32_t magic;
  std::memcpy(&magic, h, sizeof magic);
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    c.nano = magic == 0xa1b23c4d;
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    c.swapped = true;
    c.nano = magic == 0x4d3cb2a1;
  } else {
    return std::nullopt;
  }
  c.linkType = load32(h + 20, c.swapped);
  if (load16(h + 4, c.swapped) != 2 || load16(h + 6, c.swapped) != 4 ||
      (c.linkType != 0 && c.linkType != 1 && c.linkType != 113))
    return std::nullopt;
  return c;
}

}  // namespace

bool PcapFileReader::Takes(int fd) { return readClassicHeader(fd).has_value(); }

std::unique_ptr<PcapFileReader> PcapFileReader::Open(const std::string& path, int32_t snapshot,
                                                     int linkType) {
  if (path == "-" || snapshot <= 0) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The link type libpcap reported must be the header's own.
  const auto c = readClassicHeader(fd);
  if (!c || c->linkType != static_cast<uint32_t>(linkType) ||
      ::lseek(fd, static_cast<off_t>(kFileHeader), SEEK_SET) != static_cast<off_t>(kFileHeader)) {
    ::close(fd);
    return nullptr;
  }
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<PcapFileReader>(
      new PcapFileReader(fd, c->swapped, c->nano, static_cast<uint32_t>(snapshot)));
}

PcapFileReader::PcapFileReader(int fd, bool swapped, bool nano, uint32_t snapshot)
    : fd_(fd),
      swapped_(swapped),
      nano_(nano),
      snapshot_(snapshot),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

PcapFileReader::~PcapFileReader() { ::close(fd_); }

bool PcapFileReader::fill(std::size_t n) {
  if (end_ - pos_ >= n) return true;
  std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  while (end_ < n && !eof_) {
    const ssize_t r = ::read(fd_, buf_.get() + end_, std::min(kReadBlock, kBufferSize - end_));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<std::size_t>(r);
  }
  return end_ >= n;
}

bool PcapFileReader::Next(pcap_pkthdr& hdr, const uint8_t*& data) {
  if (!fill(kRecordHeader)) return false;
  const uint8_t* r = buf_.get() + pos_;
  // The stamp as libpcap makes it: its fields signed in a file of this machine's byte order,
  // unsigned in one of the other.
  const uint32_t rawSeconds = load32(r, swapped_), rawFraction = load32(r + 4, swapped_);
  const int64_t seconds = swapped_ ? int64_t{rawSeconds} : int64_t{static_cast<int32_t>(rawSeconds)};
  const int64_t fraction = swapped_ ? int64_t{rawFraction} : int64_t{static_cast<int32_t>(rawFraction)};
  const uint32_t caplen = load32(r + 8, swapped_);
  const uint32_t len = load32(r + 12, swapped_);
  if (caplen > kMaxCaptureLength || !fill(kRecordHeader + caplen)) return false;
  r = buf_.get() + pos_;
  hdr.ts.tv_sec = seconds;
  hdr.ts.tv_usec = nano_ ? fraction / 1000 : fraction;
  hdr.caplen = std::min(caplen, snapshot_);
  hdr.len = len;
  data = r + kRecordHeader;
  pos_ += kRecordHeader + caplen;
  return true;
}

}  // namespace zurid::capture
