// Layers read here:
//
//   Ethernet : dst:6 src:6 type:2, then 4-byte VLAN tags (0x8100, 0x88a8, 0x9100)
//   SLL (v1) : packetType:2 arphrd:2 addrLen:2 addr:8 protocol:2
//   SLL2     : protocol:2 reserved:2 ifindex:4 arphrd:2 packetType:1 addrLen:1 addr:8
//   NULL/LOOP: address family:4 (host order / network order), 2 = IPv4
//   IPv4     : ver/ihl:1 tos:1 totalLength:2 id:2 flags/fragOffset:2 ttl:1 proto:1 sum:2
//              src:4 dst:4 [options]
//   UDP      : srcPort:2 dstPort:2 length:2 sum:2 payload
//   TCP      : srcPort:2 dstPort:2 seq:4 ack:4 dataOffset:4bits ... payload
#include "capture/frame.h"

#include <pcap/dlt.h>

#include <cstring>

#include <fmt/format.h>

namespace ardvale::capture {
namespace {

constexpr std::uint16_t kEtherIPv4 = 0x0800;
constexpr std::uint16_t kEtherVLAN = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88a8;
constexpr std::uint16_t kEtherQinQOld = 0x9100;
constexpr int kMaxVlanTags = 4;
constexpr int kLinktypeIPv4 = 228;  // DLT_IPV4 where the headers lack it

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// The IPv4 packet inside the frame, or empty; `vlanTags` counts the tags
// peeled on the way.
std::span<const std::uint8_t> networkLayer(int linkType, std::span<const std::uint8_t> d,
                                           int& vlanTags) {
  switch (linkType) {
    case DLT_EN10MB: {
      if (d.size() < 14) return {};
      std::size_t at = 12;
      std::uint16_t type = be16(d, at);
      for (; (type == kEtherVLAN || type == kEtherQinQ || type == kEtherQinQOld) &&
             vlanTags < kMaxVlanTags;
           ++vlanTags) {
        at += 4;
        if (d.size() < at + 2) return {};
        type = be16(d, at);
      }
      return type == kEtherIPv4 ? d.subspan(at + 2) : std::span<const std::uint8_t>{};
    }
    case DLT_LINUX_SLL:
      if (d.size() < 16 || be16(d, 14) != kEtherIPv4) return {};
      return d.subspan(16);
    case DLT_LINUX_SLL2:
      if (d.size() < 20 || be16(d, 0) != kEtherIPv4) return {};
      return d.subspan(20);
    case DLT_RAW:
    case DLT_IPV4: return d;
    case DLT_NULL:
    case DLT_LOOP: {
      if (d.size() < 4) return {};
      bool ipv4 = (d[0] == 2 && d[1] == 0 && d[2] == 0 && d[3] == 0) ||
                  (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 2);
      return ipv4 ? d.subspan(4) : std::span<const std::uint8_t>{};
    }
    default: return {};
  }
}

}  // namespace

bool supportedLinkType(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP: return true;
    default: return false;
  }
}

Frame decodeFrame(int linkType, std::span<const std::uint8_t> data) {
  static_assert(DLT_IPV4 == kLinktypeIPv4);
  Frame frame;
  auto ip = networkLayer(linkType, data, frame.vlanTags);
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return frame;
  std::size_t headerLength = (ip[0] & 0x0F) * 4u;
  std::size_t totalLength = be16(ip, 2);
  if (headerLength < 20 || totalLength < headerLength || ip.size() < headerLength) return frame;
  // Ports are read where a packet filter reads them: in the captured bytes,
  // even beyond the length the IPv4 header gives.
  if (ip[9] == 6 || ip[9] == 17) {
    frame.hasSourcePort = ip.size() >= headerLength + 2;
    frame.hasDestinationPort = ip.size() >= headerLength + 4;
    if (frame.hasSourcePort) frame.sourcePort = be16(ip, headerLength);
    if (frame.hasDestinationPort) frame.destinationPort = be16(ip, headerLength + 2);
  }
  if (totalLength < ip.size()) ip = ip.first(totalLength);  // drop link-layer padding
  std::uint16_t fragment = be16(ip, 6);
  bool moreFragments = fragment & 0x2000;
  bool offset = fragment & 0x1FFF;
  if (moreFragments || offset) return frame;  // not reassembled: skipped

  frame.hasIPv4 = true;
  std::memcpy(frame.source, ip.data() + 12, 4);
  std::memcpy(frame.destination, ip.data() + 16, 4);
  auto transport = ip.subspan(headerLength);
  switch (ip[9]) {
    case 17: {
      if (transport.size() < 8) break;
      std::size_t udpLength = be16(transport, 4);
      std::size_t end = transport.size();
      if (udpLength >= 8 && udpLength < end) end = udpLength;
      frame.transport = Transport::UDP;
      frame.payload = transport.subspan(8, end - 8);
      break;
    }
    case 6: {
      if (transport.size() < 20) break;
      std::size_t dataOffset = (transport[12] >> 4) * 4u;
      if (dataOffset < 20 || dataOffset > transport.size()) break;
      frame.transport = Transport::TCP;
      frame.payload = transport.subspan(dataOffset);
      break;
    }
    default: break;
  }
  return frame;
}

bool onGamePort(const Frame& frame, int port) {
  return frame.vlanTags <= 1 && ((frame.hasSourcePort && frame.sourcePort == port) ||
                                 (frame.hasDestinationPort && frame.destinationPort == port));
}

std::string ipv4Text(const std::uint8_t (&a)[4]) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace ardvale::capture
