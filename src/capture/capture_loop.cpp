#include "capture/capture_loop.h"

#include <pcap/pcap.h>

#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "capture/capture_file.h"
#include "capture/pcap_library.h"
#include "decoder/region.h"

namespace ardvale::capture {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> addressBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

SysTime timestampOf(const pcap_pkthdr& header) {
  if (header.ts.tv_sec == 0 && header.ts.tv_usec == 0) return SysTime{};
  return SysTime{std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds{header.ts.tv_sec} + std::chrono::microseconds{header.ts.tv_usec})};
}

// Owns an open handle; closes it exactly once.
struct Handle {
  const PcapLibrary& pcap;
  pcap_t* p = nullptr;
  Handle(const PcapLibrary& library, pcap_t* handle) : pcap(library), p(handle) {}
  ~Handle() { close(); }
  void close() {
    if (p) pcap.close(p);
    p = nullptr;
  }
};

Error setFilter(const Handle& handle, int port) {
  const PcapLibrary& pcap = handle.pcap;
  const std::string expression = gamePortFilter(pcap.datalink(handle.p), port);
  bpf_program program{};
  if (pcap.compile(handle.p, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return Error::New(pcap.geterr(handle.p));
  }
  int rc = pcap.setfilter(handle.p, &program);
  pcap.freecode(&program);
  if (rc != 0) return Error::New(pcap.geterr(handle.p));
  return Error();
}

// Packets read in one go and handed to the decoding side together: one
// hand-over and one buffer for many packets, not one of each per packet.
struct PacketBatch {
  struct Packet {
    std::size_t offset;
    std::size_t size;
    SysTime timestamp;
  };
  std::vector<std::uint8_t> bytes;  // every packet's captured bytes, back to back
  std::vector<Packet> packets;
};

constexpr std::size_t kPacketsBetweenStopChecks = 16;

// Batches go to the decoding side full and come back empty, so that a
// steady capture allocates nothing per batch. One that grew large for a burst
// of big packets is let go rather than kept.
constexpr std::size_t kKeptBatchBytes = 256u << 10;

struct BatchQueues {
  explicit BatchQueues(std::size_t length) : full(length), empty(length + 2) {}
  Channel<PacketBatch> full;
  Channel<PacketBatch> empty;
};

void addToBatch(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto& batch = *reinterpret_cast<PacketBatch*>(user);
  batch.packets.push_back({batch.bytes.size(), header->caplen, timestampOf(*header)});
  batch.bytes.insert(batch.bytes.end(), bytes, bytes + header->caplen);
}

// Reads packets from a live handle into batches for the decoding side until
// stopped or the handle has no more data, then closes the queue of full ones.
// It hands over whatever arrived as soon as a read returns.
void readPackets(const Handle& handle, const Context& stop, BatchQueues& queues) {
  while (!stop.cancelled()) {
    PacketBatch batch = queues.empty.tryReceive().value_or(PacketBatch{});
    batch.bytes.clear();
    batch.packets.clear();
    int rc = handle.pcap.dispatch(handle.p, kBatchPackets, addToBatch,
                                  reinterpret_cast<u_char*>(&batch));
    if (!batch.packets.empty() && queues.full.send(stop, std::move(batch))) break;
    if (rc >= 0) continue;              // packets, or a read time-out: read again
    if (rc == PCAP_ERROR_BREAK) break;  // the handle was broken off
    stop.waitFor(5ms);                  // other read errors are retried
  }
  queues.full.close();
}

// Reads and processes packets from an opened, filtered live handle.
Error runHandle(const Context& ctx, Handle& handle, Recorder* recorder,
                decoder::Decoder& decoder) {
  const int linkType = handle.pcap.datalink(handle.p);
  BatchQueues queues(kPacketQueueLength / kBatchPackets);
  Context readerStop = ctx.child();
  std::thread reader([&] { readPackets(handle, readerStop, queues); });
  // The reader must be gone before the handle closes. Breaking the loop
  // wakes a read that waits for traffic (the read time-out only runs once a
  // packet has arrived on some systems).
  auto finish = [&](Error result) {
    readerStop.cancel();
    handle.pcap.breakloop(handle.p);
    reader.join();
    handle.close();
    return result;
  };

  for (;;) {
    if (ctx.cancelled()) return finish(ctx.cause());
    auto batch = queues.full.receive(ctx);
    if (!batch) {
      if (errors::is(batch.error(), errChannelClosed())) return finish(Error());
      return finish(ctx.cause());
    }
    const std::span<const std::uint8_t> bytes(batch->bytes);
    for (std::size_t i = 0; i < batch->packets.size(); ++i) {
      // A stop is looked at within a batch too: a batch of hostile
      // datagrams, each slow to decode, must not hold it up.
      if (i % kPacketsBetweenStopChecks == kPacketsBetweenStopChecks - 1 && ctx.cancelled()) {
        return finish(ctx.cause());
      }
      const auto& packet = batch->packets[i];
      Frame frame = decodeFrame(linkType, bytes.subspan(packet.offset, packet.size));
      if (Error err = process(frame, packet.timestamp, recorder, decoder)) return finish(err);
    }
    if (batch->bytes.capacity() <= kKeptBatchBytes) queues.empty.trySend(std::move(*batch));
  }
}

// Hands each packet of the capture file at `path` that the game-port filter
// keeps to `onPacket`, with its decoded frame, until the file ends (a last
// record cut short ends it too), `onPacket` fails or `ctx` is cancelled. The
// program filters files itself, so that a replay needs no libpcap. The bytes
// are valid only during the call.
template <typename OnPacket>
Error eachGamePacket(const Context& ctx, const std::string& path, int port, OnPacket&& onPacket) {
  auto reader = CaptureFileReader::open(path);
  if (!reader) return wrap("open capture file", reader.error());
  for (std::size_t count = 0;; ++count) {
    if (count % kPacketsBetweenStopChecks == 0 && ctx.cancelled()) return ctx.cause();
    auto packet = reader->next();
    if (!packet) return wrap("read capture file", packet.error());
    if (!*packet) return Error();
    const Frame frame = decodeFrame((*packet)->linkType, (*packet)->bytes);
    if (!onGamePort(frame, port)) continue;
    if (Error err = onPacket(**packet, frame)) return err;
  }
}

}  // namespace

CapturedPacket::CapturedPacket(const CapturedPacket& other)
    : data(other.data), frame(other.frame), timestamp(other.timestamp) {
  // Point the payload at the same bytes of this copy's buffer; a payload from
  // outside the original's bytes is not carried over.
  frame.payload = {};
  const std::uint8_t* begin = other.data.data();
  const std::uint8_t* payload = other.frame.payload.data();
  std::size_t size = other.frame.payload.size();
  if (size > 0 && !std::less<>()(payload, begin) &&
      !std::less<>()(begin + other.data.size(), payload + size)) {
    frame.payload = std::span<const std::uint8_t>(data).subspan(payload - begin, size);
  }
}

CapturedPacket& CapturedPacket::operator=(const CapturedPacket& other) {
  if (this != &other) *this = CapturedPacket(other);
  return *this;
}

Result<std::vector<CaptureDevice>> Devices() {
  auto pcap = pcapLibrary();
  if (!pcap) return fail(pcap.error());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if ((*pcap)->findalldevs(&all, errbuf) != 0) return fail(Error::New(errbuf));
  std::vector<CaptureDevice> out;
  for (pcap_if_t* d = all; d; d = d->next) {
    CaptureDevice device;
    device.Name = d->name ? d->name : "";
    device.Description = d->description ? d->description : "";
    device.Flags = d->flags;
    for (pcap_addr_t* a = d->addresses; a; a = a->next) {
      device.Addresses.push_back({addressBytes(a->addr), addressBytes(a->netmask),
                                  addressBytes(a->broadaddr), addressBytes(a->dstaddr)});
    }
    out.push_back(std::move(device));
  }
  (*pcap)->freealldevs(all);
  return out;
}

Error Run(const Context& ctx, const std::string& device, int port, Recorder* recorder,
          decoder::Decoder* decoder) {
  if (device.empty() || port < 1 || port > 65535 || !decoder) {
    return Error::New("capture requires a device, valid game port, and decoder");
  }
  auto pcap = pcapLibrary();
  if (!pcap) return wrap("open Npcap device", pcap.error());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  Handle handle(**pcap,
                (*pcap)->open_live(device.c_str(), kSnapshotLength, 0, kReadTimeoutMs, errbuf));
  if (!handle.p) return wrap("open Npcap device", Error::New(errbuf));
  if (Error err = setFilter(handle, port)) {
    handle.close();
    return wrap("set Albion capture filter", err);
  }
  return runHandle(ctx, handle, recorder, *decoder);
}

std::string gamePortFilter(int linkType, int port) {
  std::string expression = fmt::format("tcp port {0} || udp port {0}", port);
  // On Ethernet also the game port inside one 802.1Q/802.1ad tag: a classic
  // filter does not look past the tag, and capture files keep tags.
  if (linkType == DLT_EN10MB) {
    expression += fmt::format(" || (vlan && (tcp port {0} || udp port {0}))", port);
  }
  return expression;
}

Error RunReplay(const Context& ctx, const std::string& path, int port, Recorder* recorder,
                decoder::Decoder* decoder) {
  if (path.empty() || port < 1 || port > 65535 || !decoder) {
    return Error::New("capture requires a device, valid game port, and decoder");
  }
  // A file is decoded on this thread as it is read: reading a file never
  // waits for traffic, so a reading thread would only add a copy of every
  // packet and a hand-over between threads.
  return eachGamePacket(ctx, path, port, [&](const FilePacket& packet, const Frame& frame) {
    return process(frame, packet.timestamp, recorder, *decoder);
  });
}

Error process(const CapturedPacket& packet, Recorder* recorder, decoder::Decoder& decoder) {
  return process(packet.frame, packet.timestamp, recorder, decoder);
}

Error process(const Frame& frame, SysTime timestamp, Recorder* recorder,
              decoder::Decoder& decoder) {
  if (!frame.hasIPv4) return Error();
  bool fromServer = !decoder::regionFromIPv4(frame.source).empty();
  bool toServer = !decoder::regionFromIPv4(frame.destination).empty();
  if (!fromServer && !toServer) return Error();

  const char* direction = fromServer ? "inbound" : "outbound";
  if (Error err = decoder.ObserveServerIPv4(fromServer ? frame.source : frame.destination)) {
    return err;
  }

  if (frame.transport == Transport::None || frame.payload.empty()) return Error();
  if (recorder) {
    SysTime when = timestamp == SysTime{} ? std::chrono::system_clock::now() : timestamp;
    const char* transport = frame.transport == Transport::UDP ? "udp" : "tcp";
    if (Error err = recorder->WriteFrame(when, direction, transport, frame.payload)) {
      return wrap("record packet", err);
    }
  }
  return decoder.Feed(frame.payload).err;
}

Error readCaptureFile(const std::string& path, int port,
                      const std::function<void(const CapturedPacket&)>& onPacket) {
  CapturedPacket packet;  // one buffer, reused for every packet
  return eachGamePacket(Context::background(), path, port,
                        [&](const FilePacket& file, const Frame&) {
                          packet.data.assign(file.bytes.begin(), file.bytes.end());
                          packet.frame = decodeFrame(file.linkType, packet.data);
                          packet.timestamp = file.timestamp;
                          onPacket(packet);
                          return Error();
                        });
}

}  // namespace ardvale::capture
