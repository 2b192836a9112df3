// Writes capture files in libpcap's classic format (little-endian,
// microsecond timestamps; written here so that the Windows tests need no
// libpcap), and builds the frames they hold:
// Ethernet (optionally VLAN-tagged), Linux cooked, raw IPv4 and IPv6 frames
// around UDP or TCP payloads.
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "support/wire.h"

namespace ardvale::testpcap {

using testwire::Bytes;

struct IPv4 {
  std::uint8_t b[4];
};

inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes out;
  put16(out, sport);
  put16(out, dport);
  put16(out, static_cast<std::uint16_t>(8 + payload.size()));
  put16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes tcp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  Bytes out;
  put16(out, sport);
  put16(out, dport);
  for (int i = 0; i < 8; ++i) out.push_back(0);  // sequence, acknowledgement
  out.push_back(5 << 4);                        // data offset 20
  out.push_back(0x18);                          // PSH ACK
  put16(out, 65535);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An IPv4 packet; `fragmentField` holds the flags and fragment offset.
inline Bytes ipv4(IPv4 src, IPv4 dst, std::uint8_t protocol, const Bytes& transport,
                  std::uint16_t fragmentField = 0x4000 /* don't fragment */) {
  Bytes out = {0x45, 0};
  put16(out, static_cast<std::uint16_t>(20 + transport.size()));
  put16(out, 1);
  put16(out, fragmentField);
  out.push_back(64);
  out.push_back(protocol);
  put16(out, 0);
  out.insert(out.end(), src.b, src.b + 4);
  out.insert(out.end(), dst.b, dst.b + 4);
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

inline Bytes ipv6(const Bytes& transport, std::uint8_t protocol) {
  Bytes out = {0x60, 0, 0, 0};
  put16(out, static_cast<std::uint16_t>(transport.size()));
  out.push_back(protocol);
  out.push_back(64);
  for (int i = 0; i < 32; ++i) out.push_back(i == 15 || i == 31 ? 1 : 0);
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

inline Bytes ethernet(const Bytes& network, std::uint16_t etherType = 0x0800,
                      std::vector<std::uint16_t> vlanTags = {}) {
  Bytes out = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  for (auto tag : vlanTags) {
    put16(out, tag);
    put16(out, 100);  // VLAN id
  }
  put16(out, etherType);
  out.insert(out.end(), network.begin(), network.end());
  return out;
}

inline Bytes linuxCooked(const Bytes& network) {
  Bytes out = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  put16(out, 0x0800);
  out.insert(out.end(), network.begin(), network.end());
  return out;
}

inline Bytes linuxCooked2(const Bytes& network) {
  Bytes out;
  put16(out, 0x0800);
  for (int i = 0; i < 18; ++i) out.push_back(0);
  out.insert(out.end(), network.begin(), network.end());
  return out;
}

class PcapWriter {
 public:
  PcapWriter(const std::string& path, int linkType)
      : out_(platform::pathFromUtf8(path), std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot create " + path);
    Bytes header;
    putLE(header, 0xa1b2c3d4u, 4);  // the magic number, microsecond timestamps
    putLE(header, 2, 2);            // version 2.4
    putLE(header, 4, 2);
    putLE(header, 0, 4);  // time zone offset
    putLE(header, 0, 4);  // timestamp accuracy
    putLE(header, 65'536, 4);  // snapshot length
    putLE(header, linkTypeInFiles(linkType), 4);
    append(header);
  }
  ~PcapWriter() { close(); }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // `seconds`/`micros` 0 writes a zero capture timestamp.
  void write(const Bytes& frame, long seconds = 1'797'402'000, long micros = 250'000) {
    // The frame is written as it is, never copied: a test that measures the
    // memory of a program it starts must not find this process grown.
    Bytes header;
    putLE(header, static_cast<std::uint32_t>(seconds), 4);
    putLE(header, static_cast<std::uint32_t>(micros), 4);
    putLE(header, static_cast<std::uint32_t>(frame.size()), 4);  // captured length
    putLE(header, static_cast<std::uint32_t>(frame.size()), 4);  // length on the wire
    append(header);
    append(frame);
  }
  void close() {
    if (out_.is_open()) out_.close();
  }

 private:
  // Files carry LINKTYPE_ numbers, equal to libpcap's DLT_ ones but for raw IP.
  static std::uint32_t linkTypeInFiles(int linkType) {
    constexpr std::uint32_t kLinktypeRaw = 101;
    return linkType == DLT_RAW ? kLinktypeRaw : static_cast<std::uint32_t>(linkType);
  }
  static void putLE(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void append(const Bytes& bytes) {
    out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out_) throw std::runtime_error("cannot write the capture file");
  }

  std::ofstream out_;
};

inline constexpr IPv4 kWest{{5, 188, 125, 10}};
inline constexpr IPv4 kEast{{5, 45, 187, 9}};
inline constexpr IPv4 kEurope{{193, 169, 238, 4}};
inline constexpr IPv4 kLocal{{192, 168, 1, 20}};
inline constexpr IPv4 kOther{{10, 1, 2, 3}};
inline constexpr std::uint16_t kGamePort = 5056;

// A Photon datagram carrying one market response with `orders`.
inline Bytes marketDatagram(std::initializer_list<std::string_view> orders) {
  using namespace testwire;
  return datagram({reliable(response(81, 0, table({{0, vTextArray(orders)}})))});
}

}  // namespace ardvale::testpcap
