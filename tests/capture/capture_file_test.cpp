/*
 * Checks CaptureFileReader against libpcap and against hand-built files. Inputs are made in
 * memory, by libpcap's own dumper or the Pcapng builder, and some are then altered byte by byte.
 * Both readers' results are brought into one Reading, a list of packets and an error text, so they
 * can be compared whole. Where libpcap cannot serve as the measure, the expected packets or
 * messages are written out. Many inputs are also read in tiny chunks, since results must not
 * depend on where the buffer is refilled.
 */
#include "capture/capture_file.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "platform/path_text.h"
#include "support/pcapng_builder.h"
#include "support/temp_dir.h"
#include "support/wire.h"

namespace ardvale::capture {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::TempDir;
using testpcap::Pcapng;
using testwire::Bytes;
using testwire::cat;

constexpr std::int64_t kSecond = 1'000'000'000;

// Owns a copy of its bytes: libpcap's data pointer is good only until the next read, while packets
// are compared after the whole file has been read.
struct Packet {
  int linkType;
  SysTime timestamp;
  Bytes bytes;
  bool operator==(const Packet&) const = default;
};

// Found by GoogleTest through the namespace. It prints the size in place of the bytes, as one
// packet here has 262144 of them.
void PrintTo(const Packet& p, std::ostream* os) {
  *os << "{link type " << p.linkType << ", " << p.timestamp.time_since_epoch().count() << " ns, "
      << p.bytes.size() << " bytes}";
}

// Keeps the packets read before a failure beside the error, so a test can check how far the reader
// got.
struct Reading {
  std::vector<Packet> packets;
  std::string error;  // empty when the file ended well
};

// Takes the result of opening as it is, so a failed open and a failed read end up in the same
// error field.
Reading readAll(Result<CaptureFileReader> reader) {
  Reading r;
  if (!reader) {
    r.error = reader.error().message();
    return r;
  }
  for (;;) {
    auto packet = reader->next();
    if (!packet) {
      r.error = packet.error().message();
      return r;
    }
    // An empty optional is the regular end of the file; a failure was handled above.
    if (!*packet) return r;
    const auto& p = **packet;
    r.packets.push_back({p.linkType, p.timestamp, Bytes(p.bytes.begin(), p.bytes.end())});
  }
}

// What libpcap's own reading gives, at nanosecond precision.
Reading readWithLibpcap(const std::string& path) {
  Reading r;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (!p) {
    r.error = errbuf;
    return r;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  // pcap_next_ex gives 1 for a packet and different negative values for the end of the file and
  // for an error, so the loop ends on both and the check below tells them apart.
  while ((rc = pcap_next_ex(p, &header, &data)) == 1) {
    // At nanosecond precision libpcap stores nanoseconds in tv_usec, despite the field's name, and
    // scales up the times of microsecond files.
    const SysTime when{seconds{header->ts.tv_sec} + nanoseconds{header->ts.tv_usec}};
    r.packets.push_back({pcap_datalink(p), when, Bytes(data, data + header->caplen)});
  }
  // Must come before pcap_close, because the error text belongs to the handle.
  if (rc == PCAP_ERROR) r.error = pcap_geterr(p);
  pcap_close(p);
  return r;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be opened by path right after.
  std::ofstream(platform::pathFromUtf8(path), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// `size` bytes that differ from packet to packet.
Bytes frame(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  // Wraps at 256. The step of 7 makes neighbouring bytes differ, so data read from a wrong offset
  // shows: seed 2 gives 2, 9, 16.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

struct Record {
  Bytes bytes;
  std::int64_t seconds;
  std::int64_t fraction;             // microseconds, or nanoseconds in a nanosecond file
  std::uint32_t originalLength = 0;  // 0: the captured length
};

// A pcap file as libpcap writes it.
Bytes libpcapFile(int linkType, int snapLength, bool nanosecondFile,
                  const std::vector<Record>& records) {
  TempDir dir;
  // A handle without a device: it just supplies the link type, snapshot length and precision for
  // the file header.
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(
      linkType, snapLength,
      nanosecondFile ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
  pcap_dumper_t* dumper = pcap_dump_open(dead, dir.file("f.pcap").c_str());
  for (const Record& r : records) {
    pcap_pkthdr header{};
    header.ts.tv_sec = r.seconds;
    // Written as it stands, so the caller's fraction must be in the unit that nanosecondFile
    // selects.
    header.ts.tv_usec = r.fraction;
    header.caplen = static_cast<bpf_u_int32>(r.bytes.size());
    header.len = r.originalLength ? r.originalLength : header.caplen;
    // The dumper is passed as u_char* because pcap_dump has the signature of a pcap_loop callback.
    // It does not cut data to the snapshot length, which the case with over-long records relies
    // on.
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, r.bytes.data());
  }
  // Flushes the file, so it has to precede reading it back.
  pcap_dump_close(dumper);
  pcap_close(dead);
  const std::string text = testing::readFile(dir.file("f.pcap"));
  return Bytes(text.begin(), text.end());
}

void reverse(Bytes& file, std::size_t at, std::size_t width) {
  std::reverse(file.begin() + at, file.begin() + at + width);
}

// The same pcap file written by a host of the other byte order.
Bytes otherByteOrder(Bytes file) {
  // Offset and width of the fields in the 24-byte file header. The two version numbers are two
  // bytes wide and must be turned separately.
  for (auto [at, width] : {std::pair{0, 4}, {4, 2}, {6, 2}, {8, 4}, {12, 4}, {16, 4}, {20, 4}}) {
    reverse(file, at, width);
  }
  // Each record has a header of four 4-byte fields, then its data, which has no byte order and
  // stays. The captured length at offset 8 is read after the turn, hence high byte first. A first
  // record of 60 bytes moves the position from 24 to 100.
  for (std::size_t at = 24; at + 16 <= file.size();) {
    for (std::size_t field = 0; field < 16; field += 4) reverse(file, at + field, 4);
    std::uint32_t captured = 0;
    for (int i = 0; i < 4; ++i) captured = (captured << 8) | file[at + 8 + i];
    at += 16 + captured;
  }
  return file;
}

SysTime at(std::int64_t nanos) {
  return SysTime{nanoseconds{nanos}};
}

// A section with every kind of block libpcap also reads: interfaces of one
// link type with their own timestamp units, packets of all three kinds, and
// blocks skipped by their length.
Bytes pcapngSection(Pcapng& ng, bool bigEndian) {
  // Interface 0 counts in microseconds by default, interface 1 in nanoseconds with 100 seconds
  // added. Interface 2 has the top bit of its resolution set, which means a power of two: (5 <<
  // 10) + 512 ticks of 2^-10 s are 5.5 s. The simple packet was 70 bytes long, of which the
  // snapshot length leaves 64.
  ng.section(bigEndian)
      .interface(DLT_EN10MB, 64, ng.option(2, testwire::text("eth0")))
      .block(0x40000bad, frame(9, 1))  // a custom block
      .enhanced(0, 1'797'402'000'250'000, frame(60, 2))
      .interface(DLT_EN10MB, 64, cat({ng.resolution(9), ng.offset(100), ng.option(0, {})}))
      .enhanced(1, 1'797'402'000'123'456'789, frame(33, 3))
      .block(4, Bytes(8))        // name resolution
      .simple(70, frame(64, 4))  // cut to interface 0's snapshot
      .obsolete(0, 0, frame(5, 5))
      .interface(DLT_EN10MB, 64, ng.resolution(0x80 | 10))
      .enhanced(2, (5ull << 10) + 512, frame(12, 6));
  return ng.bytes();
}

TEST(CaptureFile, ReadsWhatLibpcapReads) {
  const std::vector<Record> micro = {
      {frame(60, 1), 1'797'402'000, 250'000},
      {frame(1514, 2), 1'797'402'001, 999'999},
      {frame(0, 3), 1'797'402'002, 0},
      {frame(42, 4), 0, 0},  // no timestamp
  };
  const std::vector<Record> nano = {{frame(60, 1), 1'797'402'000, 123'456'789},
                                    {frame(61, 2), 1'797'402'001, 999'999'999}};
  Bytes oldLengths =
      libpcapFile(DLT_EN10MB, 65'536, false, {{frame(20, 7), 1, 2, 60}, {frame(8, 8), 3, 4}});
  oldLengths[6] = 2;  // version 2.2, which wrote the original length first
  // The first record's header starts at byte 24, so its captured length is at 32 and its original
  // length at 36. The second record needs no swap, as both its lengths are 8.
  std::swap_ranges(oldLengths.begin() + 32, oldLengths.begin() + 36, oldLengths.begin() + 36);

  Pcapng little, big, two;
  // The builder keeps adding to its bytes, so the call in the table below returns this section
  // followed by a second one.
  pcapngSection(two, false);
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"pcap, microseconds", libpcapFile(DLT_EN10MB, 65'536, false, micro)},
      {"pcap, nanoseconds", libpcapFile(DLT_EN10MB, 65'536, true, nano)},
      {"pcap, big-endian", otherByteOrder(libpcapFile(DLT_EN10MB, 65'536, false, micro))},
      {"pcap, big-endian nanoseconds", otherByteOrder(libpcapFile(DLT_EN10MB, 65'536, true, nano))},
      {"pcap, raw IP", libpcapFile(DLT_RAW, 65'536, false, micro)},
      {"pcap, Linux cooked v2", libpcapFile(DLT_LINUX_SLL2, 65'536, false, micro)},
      {"pcap, records longer than the snapshot", libpcapFile(DLT_EN10MB, 64, false, micro)},
      {"pcap, the largest record",
       libpcapFile(DLT_EN10MB, 262'144, false, {{frame(262'144, 8), 1, 2}, {frame(9, 9), 3, 4}})},
      {"pcap 2.2, lengths in the old order", oldLengths},
      {"pcapng, little-endian", pcapngSection(little, false)},
      {"pcapng, big-endian", pcapngSection(big, true)},
      {"pcapng, two sections", pcapngSection(two, false)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("c"), c.file);
    const Reading want = readWithLibpcap(dir.file("c"));
    ASSERT_EQ(want.error, "");
    // With the check for an empty error above, this keeps a case from passing because both readers
    // failed or found nothing.
    ASSERT_GE(want.packets.size(), 2u);
    const Reading got = readAll(CaptureFileReader::open(dir.file("c")));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.packets, want.packets);
    // Read a few bytes at a time, the buffer is refilled and grown in every
    // possible place.
    const Reading small = readAll(CaptureFileReader::fromBytes(c.file, 7));
    EXPECT_EQ(small.error, "");
    EXPECT_EQ(small.packets, want.packets);
  }
}

// What libpcap does not read: interfaces of different link types, sections
// of different byte orders, and timestamps past what its arithmetic holds.
TEST(CaptureFile, PcapngInterfacesEachWithTheirOwnLinkTypeAndClock) {
  Pcapng ng;
  ng.section()
      .interface(DLT_EN10MB)
      .interface(DLT_LINUX_SLL, 0, ng.resolution(0x80 | 40))
      .interface(101 /* raw IP */, 0, cat({ng.resolution(0), ng.offset(-10)}))
      .enhanced(1, (5ull << 40) + (1ull << 39), frame(20, 1))
      .enhanced(2, 15, frame(21, 2))
      .enhanced(2, ~0ull, frame(22, 3))  // past the clock: no time
      .enhanced(0, 2'000'000, frame(23, 4))
      .section(true)
      .interface(DLT_LINUX_SLL2, 0, ng.resolution(19))
      .enhanced(0, 10'000'000'000'000'000'001ull, frame(24, 5));
  const Reading got = readAll(CaptureFileReader::fromBytes(ng.bytes()));
  EXPECT_EQ(got.error, "");
  // Interface 1 ticks in 2^-40 s, so 5 << 40 plus 1 << 39 is 5.5 s. Interface 2 ticks in whole
  // seconds with an offset of -10, so 15 becomes 5. The last packet has 10^19 + 1 ticks of 10^-19
  // s: the count fits only an unsigned 64-bit integer, and the odd tick is far below a nanosecond,
  // leaving 1 s.
  const std::vector<Packet> want = {
      {DLT_LINUX_SLL, at(5 * kSecond + kSecond / 2), frame(20, 1)},
      {DLT_RAW, at(5 * kSecond), frame(21, 2)},
      {DLT_RAW, SysTime{}, frame(22, 3)},
      {DLT_EN10MB, at(2 * kSecond), frame(23, 4)},
      {DLT_LINUX_SLL2, at(kSecond), frame(24, 5)},
  };
  EXPECT_EQ(got.packets, want);
}

TEST(CaptureFile, BrokenFilesSayWhatIsWrong) {
  // 60 bytes: the file header of 24, a record header of 16 and 20 bytes of data.
  const Bytes pcap = libpcapFile(DLT_EN10MB, 65'536, false, {{frame(20, 1), 1, 2}});
  Bytes newVersion = pcap;
  newVersion[4] = 3;
  // Two copies joined, with the second one's 24-byte file header removed, make a file of two
  // records. The second starts at byte 60, the position its error names, and the first still has
  // to be read.
  Bytes oversized = cat({pcap, pcap});
  oversized.erase(oversized.begin() + pcap.size(), oversized.begin() + pcap.size() + 24);
  oversized[pcap.size() + 9] = 0x01;  // captured length 0x00050114
  oversized[pcap.size() + 10] = 0x05;

  auto ng = [] { return Pcapng().section(); };
  // Overwrites four bytes, low byte first, in a finished file. The builder fills in correct
  // lengths itself, so a wrong one has to be patched in afterwards.
  auto withLength = [](Pcapng p, std::size_t at, std::uint32_t length) {
    Bytes b = p.bytes();
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return b;
  };
  const Bytes section = ng().bytes();
  Bytes badMagic = section;
  // The byte-order magic follows the block's type and length, four bytes each.
  badMagic[8] = 0x4e;
  // 28 bytes, as the section has no options. The positions in the messages below add up from here:
  // an interface block without options takes 20, so the next starts at 48, and an enhanced packet
  // with 4 bytes of data takes 36, so the one after that starts at 84.
  const std::size_t shb = section.size();  // where the second block starts

  const struct {
    const char* name;
    Bytes file;
    std::size_t packets;  // read before the error
    std::string error;
  } cases[] = {
      {"empty", {}, 0, "not a pcap or pcapng file"},
      {"text", testwire::text("capture of the market"), 0, "not a pcap or pcapng file"},
      {"pcap header cut short", Bytes(pcap.begin(), pcap.begin() + 20), 0,
       "pcap file header cut short"},
      {"pcap version 3", newVersion, 0, "unsupported pcap version 3.4"},
      {"pcap record over the limit", oversized, 1,
       "pcap record at byte 60: captured length 327956 is over the limit of 262144 bytes"},
      {"pcapng section header cut short", Bytes(section.begin(), section.end() - 1), 0,
       "pcapng section header block cut short"},
      {"pcapng byte-order magic", badMagic, 0,
       "pcapng section header block at byte 0: unknown byte-order magic"},
      {"pcapng version 2", Pcapng().section(false, 2).bytes(), 0,
       "pcapng section header block at byte 0: unsupported pcapng version 2.0"},
      {"pcapng section header too short",
       Pcapng().block(0x0a0d0d0a, testwire::bytes({0x4d, 0x3c, 0x2b, 0x1a})).bytes(), 0,
       "pcapng section header block at byte 0: too short for its fields"},
      {"pcapng block length below 12", withLength(ng().block(1, {}), shb + 4, 8), 0,
       "pcapng interface description block at byte 28: length 8 is below 12"},
      {"pcapng block length not a multiple of 4", withLength(ng().block(5, Bytes(8)), shb + 4, 18),
       0, "pcapng block of type 0x5 at byte 28: length 18 is not a multiple of 4"},
      {"pcapng block over the limit", withLength(ng().block(5, Bytes(8)), shb + 4, 16u << 20 | 4),
       0,
       "pcapng block of type 0x5 at byte 28: length 16777220 is over the limit of 16777216 bytes"},
      {"pcapng trailing length",
       withLength(ng().interface(1).enhanced(0, 1, frame(4, 1)).interface(1), shb + 20 + 36 + 16,
                  16),
       1,
       "pcapng interface description block at byte 84: trailing length 16 differs from the leading "
       "20"},
      {"pcapng packet of an undescribed interface",
       ng().interface(1).enhanced(0, 1, frame(4, 1)).enhanced(1, 1, frame(4, 1)).bytes(), 1,
       "pcapng enhanced packet block at byte 84: packet of interface 1, but the section describes "
       "1"},
      {"pcapng interfaces of an earlier section",
       ng().interface(1).section().enhanced(0, 1, frame(4, 1)).bytes(), 0,
       "pcapng enhanced packet block at byte 76: packet of interface 0, but the section describes "
       "0"},
      {"pcapng simple packet before any interface", ng().simple(4, frame(4, 1)).bytes(), 0,
       "pcapng simple packet block at byte 28: packet of interface 0, but the section describes 0"},
      {"pcapng captured length past the block", ng().interface(1).simple(12, frame(8, 1)).bytes(),
       0,
       "pcapng simple packet block at byte 48: captured length 12 runs past the end of the block"},
      {"pcapng packet block too short", ng().interface(1).block(6, Bytes(16)).bytes(), 0,
       "pcapng enhanced packet block at byte 48: too short for its fields"},
      {"pcapng option past the block",
       ng().interface(1, 0, cat({Pcapng().num(9, 2), Pcapng().num(8, 2)})).bytes(), 0,
       "pcapng interface description block at byte 28: an option runs past the end of the block"},
      {"pcapng decimal resolution", ng().interface(1, 0, Pcapng().resolution(20)).bytes(), 0,
       "pcapng interface description block at byte 28: unsupported timestamp resolution 10^-20"},
      {"pcapng binary resolution", ng().interface(1, 0, Pcapng().resolution(0x80 | 64)).bytes(), 0,
       "pcapng interface description block at byte 28: unsupported timestamp resolution 2^-64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five bytes are fewer than any header here, so fields arrive in pieces; the messages and byte
    // positions must come out the same as with the normal chunk.
    for (std::size_t chunk : {kCaptureFileChunkBytes, std::size_t{5}}) {
      const Reading got = readAll(CaptureFileReader::fromBytes(c.file, chunk));
      EXPECT_EQ(got.packets.size(), c.packets);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

// A file whose writer was stopped mid-record ends at the last whole packet,
// without error: libpcap's packets up to the cut, wherever the cut is.
TEST(CaptureFile, ALastRecordCutShortEndsTheFile) {
  Pcapng ng;
  ng.section().interface(DLT_EN10MB).enhanced(0, 5, frame(20, 1)).enhanced(0, 6, frame(33, 2));
  // For pcap, 24 + 16 + 20 gives a first packet ending at 60. For pcapng the section header of 28
  // is enough to open the file, and the interface block of 20 and the packet block of 52 bring the
  // end to 100.
  const struct {
    Bytes file;
    std::size_t header;    // the bytes needed to open it
    std::size_t firstEnd;  // where its first packet ends
  } files[] = {
      {libpcapFile(DLT_EN10MB, 65'536, false, {{frame(20, 1), 1, 2}, {frame(33, 2), 3, 4}}), 24,
       60},
      {ng.bytes(), 28, 100},
  };
  TempDir dir;
  for (const auto& [file, header, firstEnd] : files) {
    ASSERT_EQ(readAll(CaptureFileReader::fromBytes(file)).packets.size(), 2u);
    // Starts at the shortest length that opens, since a shorter file is an error, and stops one
    // byte before the whole file.
    for (std::size_t size = header; size < file.size(); ++size) {
      SCOPED_TRACE(size);
      const Bytes cut(file.begin(), file.begin() + size);
      writeFile(dir.file("c"), cut);
      const Reading got = readAll(CaptureFileReader::fromBytes(cut, 16));
      EXPECT_EQ(got.error, "");
      // Only the packets are compared: libpcap reports a record cut short as an error, while this
      // reader treats it as the end.
      EXPECT_EQ(got.packets, readWithLibpcap(dir.file("c")).packets);
      EXPECT_EQ(got.packets.size(), size < firstEnd ? 0u : 1u);
    }
  }
}

TEST(CaptureFile, OpensAFileByItsUtf8NameAndSaysWhyItCannot) {
  TempDir dir;
  // The name holds an accented letter and a check mark, so it fails to open if its bytes are not
  // taken as UTF-8.
  const std::string named = dir.file("march\xC3\xA9 \xE2\x9C\x93.pcap");
  writeFile(named, libpcapFile(DLT_EN10MB, 65'536, false, {{frame(20, 1), 1, 2}}));
  writeFile(dir.file("empty.pcap"), {});
  EXPECT_EQ(readAll(CaptureFileReader::open(named)).packets.size(), 1u);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing.pcap"), dir.file("missing.pcap") + ": No such file or directory"},
      {platform::utf8FromPath(dir.path()), platform::utf8FromPath(dir.path()) + ": Is a directory"},
      {dir.file("empty.pcap"), dir.file("empty.pcap") + ": not a pcap or pcapng file"},
  };
  // The message starts with the path as the caller gave it, then the system's reason or, for the
  // empty file, which does open, the reader's own.
  for (const auto& c : cases) EXPECT_EQ(readAll(CaptureFileReader::open(c.path)).error, c.error);
}

}  // namespace
}  // namespace ardvale::capture
