// Peels a captured link-layer frame down to its IPv4 addresses and UDP or TCP
// payload. Supported link types: Ethernet (with 802.1Q/802.1ad tags), Linux
// cooked v1 and v2, raw IP, and BSD null/loopback. IPv6 frames and IPv4
// fragments offer nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ardvale::capture {

enum class Transport { None, UDP, TCP };

struct Frame {
  bool hasIPv4 = false;
  std::uint8_t source[4] = {};
  std::uint8_t destination[4] = {};
  Transport transport = Transport::None;
  std::span<const std::uint8_t> payload;  // points into the captured bytes
  // The ports of a UDP or TCP header, each when its bytes were captured, and
  // the VLAN tags in front of the IPv4 header.
  bool hasSourcePort = false;
  bool hasDestinationPort = false;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  int vlanTags = 0;
};

// `linkType` is libpcap's DLT_ value of the handle.
Frame decodeFrame(int linkType, std::span<const std::uint8_t> data);

// Whether the capture's game-port filter keeps a frame that decodeFrame read
// as IPv4: a UDP or TCP port is `port`, behind at most one VLAN tag.
bool onGamePort(const Frame& frame, int port);

// Dotted text of an IPv4 address.
std::string ipv4Text(const std::uint8_t (&address)[4]);

// Whether decodeFrame understands this link type.
bool supportedLinkType(int linkType);

}  // namespace ardvale::capture
