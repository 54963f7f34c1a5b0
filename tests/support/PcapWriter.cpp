/*
 * Reads and writes capture files for tests. read loads an Ethernet savefile through libpcap into
 * Frames with microsecond times. write uses a dead pcap handle and a dumper to write a classic
 * pcap file with microsecond or nanosecond time stamps. writePcapng builds a minimal little-endian
 * pcapng file by hand in memory. It contains a section header, one interface description and one
 * enhanced packet block per frame, and is then written in one go. Each function prints failures to
 * stderr and returns false.
 */
#include "PcapWriter.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace corrana_test {

namespace {

// Little-endian, low byte first, matching the byte-order magic written in the section header.
void putLe16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void putLe32(Bytes& out, uint32_t value) {
  putLe16(out, static_cast<uint16_t>(value));
  putLe16(out, static_cast<uint16_t>(value >> 16));
}

// A pcapng block: type, total length, body (padded to whole words), total length again.
void putBlock(Bytes& out, uint32_t type, Bytes body) {
  while (body.size() % 4 != 0) body.push_back(0);
  // The 12 covers the type and the two length words. For example, a 14-byte body padded to 16
  // gives a total of 28.
  uint32_t total = static_cast<uint32_t>(body.size() + 12);
  putLe32(out, type);
  putLe32(out, total);
  out.insert(out.end(), body.begin(), body.end());
  putLe32(out, total);
}

}  // namespace

// Frames are appended without clearing, and those read before an error stay in the vector. Micro
// precision makes libpcap convert nanosecond files to µs.
bool PcapWriter::read(const std::string& path, std::vector<Frame>* frames) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* file =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
  if (file == nullptr) {
    fprintf(stderr, "PcapWriter: %s\n", error);
    return false;
  }
  bool ok = pcap_datalink(file) == DLT_EN10MB;
  if (!ok) fprintf(stderr, "PcapWriter: %s is no Ethernet capture\n", path.c_str());
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int result = 0;
  // pcap_next_ex returns 1 for each packet. A non-Ethernet file reads no packets at all.
  while (ok && (result = pcap_next_ex(file, &header, &data)) == 1) {
    Frame frame;
    frame.time = static_cast<uint64_t>(header->ts.tv_sec) * 1000000u +
                 static_cast<uint64_t>(header->ts.tv_usec);
    frame.bytes.assign(data, data + header->caplen);
    frame.wireLength = header->len;
    frames->push_back(std::move(frame));
  }
  // Running off the end of the file returns PCAP_ERROR_BREAK, so any other result is a read error.
  if (ok && result != PCAP_ERROR_BREAK) {
    fprintf(stderr, "PcapWriter: %s: %s\n", path.c_str(), pcap_geterr(file));
    ok = false;
  }
  pcap_close(file);
  return ok;
}

bool PcapWriter::write(const std::string& path, const std::vector<Frame>& frames, int linkType,
                       bool nanoseconds) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(
      linkType, 262144, nanoseconds ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
  if (dead == nullptr) {
    fprintf(stderr, "PcapWriter: pcap_open_dead failed\n");
    return false;
  }
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    fprintf(stderr, "PcapWriter: %s\n", pcap_geterr(dead));
    pcap_close(dead);
    return false;
  }
  for (const Frame& frame : frames) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(frame.time / 1000000u);
    uint64_t fraction = frame.time % 1000000u;
    // A nanosecond handle keeps nanoseconds in tv_usec. For example, time 1700000000123456 gives
    // 1700000000 s and 123456000 ns.
    header.ts.tv_usec = static_cast<suseconds_t>(nanoseconds ? fraction * 1000u : fraction);
    header.caplen = static_cast<bpf_u_int32>(frame.bytes.size());
    // The wire length is never below the captured length, even for frames whose wireLength is 0.
    header.len = std::max<bpf_u_int32>(frame.wireLength, header.caplen);
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.bytes.data());
  }
  bool ok = pcap_dump_flush(dumper) == 0;
  pcap_dump_close(dumper);
  pcap_close(dead);
  return ok;
}

// The section's length of all ones means not given. The interface block has no time resolution
// option, so readers take its time stamps as µs, matching Frame::time.
bool PcapWriter::writePcapng(const std::string& path, const std::vector<Frame>& frames,
                             int linkType) {
  Bytes file;
  Bytes section;
  putLe32(section, 0x1A2B3C4D);  // byte-order magic
  putLe16(section, 1);
  putLe16(section, 0);
  putLe32(section, 0xFFFFFFFF);  // section length not given
  putLe32(section, 0xFFFFFFFF);
  putBlock(file, 0x0A0D0D0A, section);
  Bytes interface;
  putLe16(interface, static_cast<uint16_t>(linkType));
  putLe16(interface, 0);
  putLe32(interface, 262144);
  putBlock(file, 1, interface);  // no options: time stamps in µs
  for (const Frame& frame : frames) {
    Bytes packet;
    putLe32(packet, 0);  // interface 0
    // The 64-bit µs time is split into its high and low 32-bit halves.
    putLe32(packet, static_cast<uint32_t>(frame.time >> 32));
    putLe32(packet, static_cast<uint32_t>(frame.time));
    putLe32(packet, static_cast<uint32_t>(frame.bytes.size()));
    putLe32(packet, std::max<uint32_t>(frame.wireLength, static_cast<uint32_t>(frame.bytes.size())));
    packet.insert(packet.end(), frame.bytes.begin(), frame.bytes.end());
    putBlock(file, 6, packet);
  }
  FILE* stream = fopen(path.c_str(), "wb");
  if (stream == nullptr) {
    perror(path.c_str());
    return false;
  }
  // fclose runs even after a short write, and either failure gives false.
  bool ok = fwrite(file.data(), 1, file.size(), stream) == file.size();
  return fclose(stream) == 0 && ok;
}

}  // namespace corrana_test
