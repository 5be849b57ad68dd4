// The capture-file reader against libpcap's reader of the same file: every record (stamp,
// lengths, bytes) and the place where reading stops, over files of either byte order and stamp
// precision, with records cut to the snapshot length, damaged and incomplete ones; and the files
// it leaves to libpcap.
#include "capture/pcap_file.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zurid::capture {
namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
  uint32_t seconds, fraction;
  uint32_t caplen, len;  // caplen bytes follow (fewer when `cut` of the file removes some)
};

struct File {
  const char* name;
  bool swapped = false, nano = false;
  uint16_t major = 2, minor = 4;
  uint32_t snaplen = 262144, linkType = 1;
  std::vector<Record> records;
  std::size_t cut = 0;  // bytes removed from the end
  bool ours = true;     // read by PcapFileReader (else left to libpcap)
};

// A 32-bit field in this machine's byte order (little-endian), or the other.
void put32(Bytes& b, uint32_t v, bool swapped) {
  static_assert(std::endian::native == std::endian::little);
  if (swapped) v = __builtin_bswap32(v);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes bytesOf(const File& f) {
  Bytes b;
  put32(b, f.nano ? 0xa1b23c4d : 0xa1b2c3d4, f.swapped);
  // The two 16-bit version fields, each in the file's byte order.
  put32(b, f.swapped ? (uint32_t{f.major} << 16 | f.minor) : (uint32_t{f.minor} << 16 | f.major), f.swapped);
  put32(b, 0, f.swapped);
  put32(b, 0, f.swapped);
  put32(b, f.snaplen, f.swapped);
  put32(b, f.linkType, f.swapped);
  uint8_t fill = 1;
  for (const Record& r : f.records) {
    put32(b, r.seconds, f.swapped);
    put32(b, r.fraction, f.swapped);
    put32(b, r.caplen, f.swapped);
    put32(b, r.len, f.swapped);
    b.resize(b.size() + std::min<uint32_t>(r.caplen, 70000), fill++);
  }
  b.resize(b.size() - f.cut);
  return b;
}

const File kFiles[] = {
    {"native_micro", false, false, 2, 4, 262144, 1, {{1700000000, 123456, 60, 60}, {1700000001, 7, 74, 74}}},
    {"swapped_micro", true, false, 2, 4, 262144, 1, {{1700000000, 123456, 60, 60}, {1700000001, 7, 74, 74}}},
    {"native_nano", false, true, 2, 4, 262144, 113, {{1700000000, 123456789, 60, 60}}},
    {"swapped_nano", true, true, 2, 4, 262144, 0, {{1700000000, 999999999, 60, 60}}},
    // Fields with their high bit set: libpcap reads them signed or unsigned by byte order.
    {"native_high_bits", false, true, 2, 4, 262144, 1, {{0xF0000000, 0xF0000000, 20, 20}}},
    {"swapped_high_bits", true, false, 2, 4, 262144, 1, {{0xF0000000, 0xF0000000, 20, 20}}},
    // Records longer than the snapshot length are cut to it; the wire length stays.
    {"cut_to_snapshot", false, false, 2, 4, 40, 1, {{1, 2, 46, 1500}, {3, 4, 40, 40}, {5, 6, 20, 20}}},
    // An implausible length, an incomplete header or body: the end, after the records before.
    {"oversized_record",
     false,
     false,
     2,
     4,
     262144,
     1,
     {{1, 2, 60, 60}, {3, 4, 300000, 300000}, {5, 6, 9, 9}}},
    {"incomplete_body", false, false, 2, 4, 262144, 1, {{1, 2, 60, 60}, {3, 4, 60, 60}}, 7},
    {"incomplete_header", false, false, 2, 4, 262144, 1, {{1, 2, 60, 60}, {3, 4, 0, 0}}, 9},
    {"no_records", false, false, 2, 4, 262144, 1, {}},
    {"empty_records", false, false, 2, 4, 262144, 1, {{1, 2, 0, 0}, {3, 4, 0, 60}}},
    // Left to libpcap: another format version, a link type the decoder does not know.
    {"version_2_3", false, false, 2, 3, 262144, 1, {{1, 2, 60, 60}}, 0, false},
    {"link_type_raw", false, false, 2, 4, 262144, 101, {{1, 2, 60, 60}}, 0, false},
};

// Writes the file, reads it with libpcap and with the reader side by side and holds every
// record and the end against each other; the records read.
std::size_t expectWhatLibpcapGives(const File& f) {
  const std::string path = testing::TempDir() + "zurid-pcap-file-" + f.name + ".pcap";
  const Bytes b = bytesOf(f);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* lib = pcap_open_offline(path.c_str(), err);
  EXPECT_NE(lib, nullptr) << err;
  if (lib == nullptr) return 0;
  auto own = PcapFileReader::Open(path, pcap_snapshot(lib), pcap_datalink(lib));
  EXPECT_EQ(own != nullptr, f.ours);
  std::size_t records = 0;
  while (own) {
    pcap_pkthdr* lh = nullptr;
    const u_char* ld = nullptr;
    const bool libHas = pcap_next_ex(lib, &lh, &ld) == 1;
    pcap_pkthdr oh{};
    const uint8_t* od = nullptr;
    const bool ownHas = own->Next(oh, od);
    EXPECT_EQ(ownHas, libHas) << "record " << records;
    if (!libHas || !ownHas) break;
    EXPECT_EQ(oh.ts.tv_sec, lh->ts.tv_sec) << "record " << records;
    EXPECT_EQ(oh.ts.tv_usec, lh->ts.tv_usec) << "record " << records;
    EXPECT_EQ(oh.caplen, lh->caplen) << "record " << records;
    EXPECT_EQ(oh.len, lh->len) << "record " << records;
    EXPECT_EQ(std::memcmp(od, ld, std::min(oh.caplen, lh->caplen)), 0) << "record " << records;
    ++records;
  }
  pcap_close(lib);
  ::unlink(path.c_str());
  return records;
}

class PcapFileTest : public testing::TestWithParam<File> {};

TEST_P(PcapFileTest, GivesWhatLibpcapGives) { expectWhatLibpcapGives(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Files, PcapFileTest, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<File>& i) { return std::string(i.param.name); });

// Records larger than one read of the file, and many of them: none is torn where a read ends.
TEST(PcapFileTest, RecordsAcrossReadBoundaries) {
  File f{};
  f.name = "many";
  for (uint32_t i = 0; i < 200; ++i) f.records.push_back({i, i, 1000 + (i * 7919) % 64000, 70000});
  EXPECT_EQ(expectWhatLibpcapGives(f), f.records.size());
}

}  // namespace
}  // namespace zurid::capture
