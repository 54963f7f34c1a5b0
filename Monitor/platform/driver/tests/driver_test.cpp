// Adapters, errors, the status record and the clock of the capture driver.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>

#include "DriverFixture.h"
#include "FileText.h"
#include "OB_Log.h"
#include "UTimeStamp.h"
#include "registry.h"

namespace driver_test {
namespace {

using corrana_test::writeFile;

using corrana_test::FrameBuilder;

// Microseconds since 1970 from CLOCK_REALTIME, the unit of the driver's raw stamps; for example,
// tv_sec 1 and tv_nsec 2500 give 1000002.
uint64_t wallClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The packet manager chooses its NT road and its version-5 card key from these two answers, so
// both must hold for it to find any adapter.
TEST_F(DriverTest, AnswersAsWindowsNtVersion5) {
  EXPECT_NE(GLIM_IsWindowsNT(), 0);
  EXPECT_EQ(GLIM_GetOSPlatformVersion(), 5);
}

// Each "adapter:" line of admin/adapters.cfg becomes a card whose key is its zero-based position
// in four digits: "0000" is eth3 and "0001" the savefile. "0002" lies past the last line. The name
// is read at byte 520 because callers reach deviceName by that offset, which the static_assert in
// driver.h fixes.
TEST_F(DriverTest, RegistryInfoNamesTheCardsDeviceAtOffset520) {
  writeFile(install.file("admin/adapters.cfg"), "adapter: eth3\nadapter: file:/srv/a.pcap\n");
  GLIM_AdapterInfo info;
  ASSERT_EQ(GLIM_GetAdapterRegistryInfo(&info, "0001"), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&info) + 520, "file:/srv/a.pcap");
  ASSERT_EQ(GLIM_GetAdapterRegistryInfo(&info, "0000"), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(&info) + 520, "eth3");
  EXPECT_NE(GLIM_GetAdapterRegistryInfo(&info, "0002"), 0);
  EXPECT_EQ(GLIM_GetLastError(), GLIM_ERROR_NO_SUCH_ADAPTER);
  // A null info is refused; the error code is not checked here.
  EXPECT_NE(GLIM_GetAdapterRegistryInfo(nullptr, "0000"), 0);
}

TEST_F(DriverTest, RegistryInfoRefusesADeviceNameThatDoesNotFit) {
  writeFile(install.file("admin/adapters.cfg"), "adapter: file:/" + std::string(5000, 'd') + "\n");
  GLIM_AdapterInfo info;
  // Filling the record with 'z' first shows that a refused name leaves deviceName empty, neither
  // cut short nor holding the old bytes.
  memset(&info, 'z', sizeof info);
  EXPECT_NE(GLIM_GetAdapterRegistryInfo(&info, "0000"), 0);
  EXPECT_STREQ(info.deviceName, "");
}

// Without adapters.cfg the cards are the interfaces libpcap reports, so "0000" names some device
// on any host.
TEST_F(DriverTest, RegistryInfoFollowsLibpcapWithoutAdaptersFile) {
  GLIM_AdapterInfo info;
  ASSERT_EQ(GLIM_GetAdapterRegistryInfo(&info, "0000"), 0);
  EXPECT_GT(strlen(info.deviceName), 0u);
}

// Under REG_NETWORK_CARDS_NT5 the keys are numbered without gaps from "0000", and their device
// names are exactly the host's interfaces as if_nameindex lists them, lo included.
TEST_F(DriverTest, WithoutAdaptersFileTheCardsAreTheNetworkInterfaces) {
  std::set<std::string> interfaces;
  struct if_nameindex* names = if_nameindex();
  ASSERT_NE(names, nullptr);
  for (struct if_nameindex* n = names; n->if_name != nullptr; ++n) interfaces.insert(n->if_name);
  if_freenameindex(names);

  std::set<std::string> devices;
  REG_Key key = nullptr;
  ASSERT_EQ(REG_OpenKey(REG_NETWORK_CARDS_NT5, &key), 0);
  char name[17];
  // The walk ends at the first index where REG_EnumKey fails, that is, just past the last card.
  for (uint32_t i = 0; REG_EnumKey(key, i, name, sizeof name) == 0; ++i) {
    char expectedName[24];
    snprintf(expectedName, sizeof expectedName, "%04u", i);
    EXPECT_STREQ(name, expectedName);
    GLIM_AdapterInfo info;
    ASSERT_EQ(GLIM_GetAdapterRegistryInfo(&info, name), 0);
    devices.insert(info.deviceName);
  }
  REG_CloseKey(key);
  EXPECT_EQ(devices, interfaces);  // "any" and non-network taps are not cards
  EXPECT_TRUE(devices.count("lo"));
}

TEST_F(DriverTest, OpenRefusesUnknownInterfacesAndMissingFiles) {
  EXPECT_EQ(GLIM_OpenAdapter("\\Device\\nosuchif0"), -1);
  EXPECT_EQ(GLIM_GetLastError(), GLIM_ERROR_NO_SUCH_ADAPTER);
  EXPECT_EQ(GLIM_OpenAdapter(("\\Device\\file:" + install.file("missing.pcap")).c_str()), -1);
  EXPECT_EQ(GLIM_GetLastError(), GLIM_ERROR_NO_SUCH_ADAPTER);
  EXPECT_EQ(GLIM_OpenAdapter(nullptr), -1);
  // Not a savefile at all.
  writeFile(install.file("junk.pcap"), "this is not a capture");
  EXPECT_EQ(GLIM_OpenAdapter(("file:" + install.file("junk.pcap")).c_str()), -1);
  EXPECT_STRNE(DriverControl::lastErrorText(), "");
}

TEST_F(DriverTest, RefusesToOpenBeforeInitialisation) {
  EXPECT_EQ(GLIM_CleanupLibrary(), 1);
  EXPECT_EQ(GLIM_OpenAdapter("\\Device\\lo"), -1);
  EXPECT_EQ(GLIM_GetLastError(), GLIM_ERROR_NOT_INITIALIZED);
  // Cleaning up what was never initialised still succeeds.
  EXPECT_EQ(GLIM_CleanupLibrary(), 1);
  ASSERT_EQ(GLIM_InitializeLibrary(), 1);
}

// Link type 105 is written into the savefile header. The open succeeds; the refusal comes only
// when the context is made, and its text names the file path and the link type by name and number.
// The adapter still closes normally.
TEST_F(DriverTest, RefusesALinkTypeItCannotShowAsEthernet) {
  std::string path = install.file("radio.pcap");
  ASSERT_TRUE(corrana_test::PcapWriter::write(path, sampleConversation(), 105 /* 802.11 */));
  GLIM_AdapterHandle adapter = GLIM_OpenAdapter(("file:" + path).c_str());
  ASSERT_NE(adapter, -1);
  Recorder recorder;
  EXPECT_EQ(GLIM_CreateCaptureContext(adapter, Recorder::callback, 0, &recorder), nullptr);
  EXPECT_EQ(GLIM_GetLastError(), GLIM_ERROR_NOT_ETHERNET);
  const std::string error = DriverControl::lastErrorText();
  EXPECT_NE(error.find(path + ": link type IEEE802_11 (105) is not supported"), std::string::npos)
      << error;
  EXPECT_EQ(GLIM_CloseAdapter(adapter), 0);
}

// In a process that gives up the capabilities a live capture takes (root keeps none), an
// attempt to capture on lo, logged in install: 0 when the driver refused it saying once, in the
// operator's words, what it needs.
int captureWithoutTheRight(const corrana_test::TempDir& install) {
  // Each step has its own non-zero exit code (3 to 8), so a failure's code shows where it stopped.
  // CAP_NET_RAW and CAP_NET_ADMIN are both below 32, so they fall in data[0]. They are cleared
  // from the permitted set as well, so the process cannot take them back.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return 3;
  for (int capability : {CAP_NET_RAW, CAP_NET_ADMIN}) {
    data[capability / 32].effective &= ~(1u << (capability % 32));
    data[capability / 32].permitted &= ~(1u << (capability % 32));
  }
  if (syscall(SYS_capset, &header, data) != 0) return 4;
  mkdir(install.file("logs").c_str(), 0755);
  OB_Log::init("driver", 0, nullptr);
  const GLIM_AdapterHandle adapter = GLIM_OpenAdapter("\\Device\\lo");
  if (adapter == -1) return 5;
  Recorder recorder;
  if (GLIM_CreateCaptureContext(adapter, Recorder::callback, 0, &recorder) != nullptr) return 6;
  const std::string error = DriverControl::lastErrorText();
  const std::string wanted =
      "can't capture on lo: a live capture needs root or the CAP_NET_RAW capability (";
  OB_Log::reset();
  const std::string log = corrana_test::readFile(install.file("logs/driver.log"));
  // rfind at 0 tests that the error text starts with the wanted words, and the log must carry the
  // same words after its " - " separator. A log of exactly one line shows the driver said it once.
  if (error.rfind(wanted, 0) != 0 || log.find(" - " + wanted) == std::string::npos) return 7;
  return std::count(log.begin(), log.end(), '\n') == 1 ? 0 : 8;
}

TEST_F(DriverTest, ALiveCaptureWithoutTheRightSaysWhatItNeeds) {
  // The check runs in a child process, so the dropped capabilities and the logging never reach the
  // other tests. The child's exit code is the helper's result.
  EXPECT_EXIT(_exit(captureWithoutTheRight(install)), ::testing::ExitedWithCode(0), "");
}

// Captures of other link types reach the callback as the Ethernet frames they carry: the
// network packet unchanged behind a header of zero addresses and its protocol's type.
TEST_F(DriverTest, ReplaysCookedRawAndLoopbackCapturesAsEthernet) {
  // Each Ethernet frame is rebuilt under another link type: its 14-byte header is replaced by that
  // link's header, and wireLength keeps the same uncut tail. For example, a 74-byte frame under
  // SLL's 16-byte header becomes 16+60 = 76 bytes with a wire length of 76+74-74 = 76.
  const std::vector<Frame> ethernet = sampleConversation();
  // Each link type's header for a frame carrying IPv4 (protocol 0x0800, family 2).
  const struct {
    int link;
    Bytes header;
  } links[] = {
      {113, {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00}},              // SLL
      {276, {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0}},  // SLL2
      {12, {}},                                                                 // raw IP
      {228, {}},                                                                // IPv4
      {0, {2, 0, 0, 0}},                                                        // NULL, LE host
      {0, {0, 0, 0, 2}},                                                        // NULL, BE host
      {108, {0, 0, 0, 2}},                                                      // LOOP
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.link);
    std::vector<Frame> frames = ethernet;
    for (Frame& frame : frames) {
      Bytes bytes = l.header;
      bytes.insert(bytes.end(), frame.bytes.begin() + 14, frame.bytes.end());
      frame.wireLength = static_cast<uint32_t>(bytes.size() + frame.wireLength - frame.bytes.size());
      frame.bytes = bytes;
    }
    const std::string path = install.file("link" + std::to_string(l.link) + ".pcap");
    ASSERT_TRUE(corrana_test::PcapWriter::write(path, frames, l.link));
    GLIM_AdapterHandle adapter = GLIM_OpenAdapter(("file:" + path).c_str());
    ASSERT_NE(adapter, -1);
    Recorder recorder;
    GLIM_CaptureContext capture =
        GLIM_CreateCaptureContext(adapter, Recorder::callback, 0, &recorder);
    ASSERT_NE(capture, nullptr) << DriverControl::lastErrorText();
    ASSERT_EQ(GLIM_StartCapture(capture), 0);
    DriverControl::waitForEnd(capture);
    ASSERT_EQ(recorder.count(), ethernet.size());
    for (size_t i = 0; i < ethernet.size(); ++i) {
      Bytes want = ethernet[i].bytes;
      // Only the 12 address bytes become zero; the type and the packet stay as they were. The wire
      // length must equal the Ethernet original, so the driver adds the difference between its
      // 14-byte header and the link header it replaced.
      std::fill(want.begin(), want.begin() + 12, 0);
      EXPECT_EQ(recorder.deliveries[i].bytes, want) << "frame " << i;
      EXPECT_EQ(recorder.deliveries[i].wireLength, ethernet[i].wireLength) << "frame " << i;
    }
    EXPECT_EQ(GLIM_CloseAdapter(adapter), 0);
  }
}

TEST_F(DriverTest, AllowsOneContextPerAdapterAndAnotherAfterDestroy) {
  std::string path = writeTrace(sampleConversation());
  Recorder recorder;
  GLIM_AdapterHandle adapter = -1;
  GLIM_CaptureContext first = replay(path, recorder, &adapter);
  // A second context on the same adapter is BUSY. A null callback is refused as well; its error
  // code is not checked.
  EXPECT_EQ(GLIM_CreateCaptureContext(adapter, Recorder::callback, 0, &recorder), nullptr);
  EXPECT_EQ(GLIM_GetLastError(), GLIM_ERROR_BUSY);
  EXPECT_EQ(GLIM_CreateCaptureContext(adapter, nullptr, 0, &recorder), nullptr);
  EXPECT_EQ(GLIM_DestroyCaptureContext(first), 0);
  EXPECT_EQ(GLIM_DestroyCaptureContext(first), 0);  // already gone: ignored

  // A new context replays the file from its start.
  GLIM_CaptureContext second = GLIM_CreateCaptureContext(adapter, Recorder::callback, 0, &recorder);
  ASSERT_NE(second, nullptr);
  GLIM_StartCapture(second);
  DriverControl::waitForEnd(second);
  // A fresh conversation is compared frame by frame, times included, so the second context must
  // start again at the file's first frame.
  expectDelivered(sampleConversation(), recorder);
  EXPECT_EQ(GLIM_CloseAdapter(adapter), 0);
  EXPECT_EQ(GLIM_CloseAdapter(adapter), -1);
  EXPECT_EQ(GLIM_StartCapture(second), -1);  // closing the adapter destroyed its context
}

TEST_F(DriverTest, StatusRecordIsNeverNullAndHoldsDropsAtOffset16) {
  const GLIM_PacketBuffer* none = GLIM_GetPacketBuffer(nullptr);
  ASSERT_NE(none, nullptr);
  uint32_t dropped;
  // The dropped count is read as raw bytes at 16, the offset callers rely on and the static_assert
  // fixes.
  memcpy(&dropped, reinterpret_cast<const char*>(none) + 16, sizeof dropped);
  EXPECT_EQ(dropped, 0u);
  // A pointer that was never a context still gets the zero record.
  EXPECT_NE(GLIM_GetPacketBuffer(reinterpret_cast<GLIM_CaptureContext>(&dropped)), nullptr);

  std::vector<Frame> frames = sampleConversation();
  Recorder recorder;
  GLIM_CaptureContext capture = replay(writeTrace(frames), recorder);
  GLIM_StartCapture(capture);
  DriverControl::waitForEnd(capture);
  const GLIM_PacketBuffer* record = GLIM_GetPacketBuffer(capture);
  EXPECT_EQ(record->framesDelivered, frames.size());
  memcpy(&dropped, reinterpret_cast<const char*>(record) + 16, sizeof dropped);
  EXPECT_EQ(dropped, 0u);
  GLIM_DestroyCaptureContext(capture);
  // After the destroy, the old context pointer gets the zeros again, not its last counts.
  EXPECT_EQ(GLIM_GetPacketBuffer(capture)->framesDelivered, 0u);
}

TEST_F(DriverTest, CountsAndLogsOversizeFramesOncePerCapture) {
  FrameBuilder big;
  // 14+20+20+2900 = 2954 bytes, far above 1514. The tagged frames are 1514 plus 4 bytes per tag
  // (1518 and 1522), so the driver allows each tag's length. Of the four frames, the two big ones
  // count: 2.
  big.ipv4({}).tcp({}).payload(corrana_test::Bytes(2900, 'g'));
  FrameBuilder tagged;  // 1518 bytes with its VLAN tag: a normal frame
  corrana_test::EthernetHeader vlan;
  vlan.vlanTag = 7;
  tagged.ethernet(vlan).ipv4({}).tcp({}).payload(corrana_test::Bytes(1460, 't'));
  ASSERT_EQ(tagged.build().bytes.size(), 1518u);
  FrameBuilder twoTags;  // 1522 bytes behind an 802.1ad and an 802.1Q tag: normal too
  vlan.serviceTag = 100;
  twoTags.ethernet(vlan).ipv4({}).tcp({}).payload(corrana_test::Bytes(1460, 't'));
  ASSERT_EQ(twoTags.build().bytes.size(), 1522u);
  std::vector<Frame> frames = {big.build(1), tagged.build(2), twoTags.build(3), big.build(4)};

  Recorder recorder;
  GLIM_CaptureContext capture = nullptr;
  const std::string log = replayLogged(frames, recorder, &capture);
  EXPECT_EQ(GLIM_GetPacketBuffer(capture)->oversizeFrames, 2u);
  size_t first = log.find("ethtool -K");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from just past the first hit shows the offload advice was logged once,
  // although two frames were oversize.
  EXPECT_EQ(log.find("ethtool -K", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("t.pcap"), std::string::npos) << log;  // names the adapter
  // A savefile is no interface: the line says where the offloads are turned off instead.
  EXPECT_EQ(log.find("ethtool -K file:"), std::string::npos) << log;
  EXPECT_NE(log.find("record again with offloads off on the interface it was recorded on"),
            std::string::npos)
      << log;
}

// On an interface the advice names it: lo hands a 2000-byte datagram over as one frame.
TEST_F(DriverTest, OversizeFramesOnAnInterfaceNameItInTheOffloadAdvice) {
  // This needs a live capture on lo; without the rights it skips rather than fails.
  mkdir(install.file("logs").c_str(), 0755);
  OB_Log::init("driver", 0, nullptr);
  const GLIM_AdapterHandle adapter = GLIM_OpenAdapter("\\Device\\lo");
  ASSERT_NE(adapter, -1) << DriverControl::lastErrorText();
  Recorder recorder;
  GLIM_CaptureContext capture =
      GLIM_CreateCaptureContext(adapter, Recorder::callback, 0, &recorder);
  if (capture == nullptr) {
    OB_Log::reset();
    GTEST_SKIP() << "no live capture on lo: " << DriverControl::lastErrorText();
  }
  std::promise<void> oversize;
  // The promise may be set only once; a second set_value would throw. The flag keeps any later
  // large frame on lo from setting it again.
  bool said = false;  // the driver's thread only
  recorder.onFrame = [&](size_t index) {
    std::lock_guard<std::mutex> hold(recorder.lock);
    if (!said && recorder.deliveries[index].wireLength > 1514) {
      said = true;
      oversize.set_value();
    }
  };
  // Nothing needs to listen on port 9: sendto on UDP succeeds regardless. The datagram goes out
  // before StartCapture; the handle is active from context creation, so the frame waits in the
  // capture buffer. lo does not cut frames at Ethernet size, so its frame's wireLength exceeds
  // 1514.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_in discard = {};
  discard.sin_family = AF_INET;
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  discard.sin_port = htons(9);
  const Bytes datagram(2000, 'd');
  EXPECT_EQ(sendto(s, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<struct sockaddr*>(&discard), sizeof discard),
            2000);
  close(s);
  ASSERT_EQ(GLIM_StartCapture(capture), 0);
  const bool seen =
      oversize.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Stopping and destroying come before the assertion. A failed wait would otherwise leave the
  // driver's thread calling onFrame, which holds references to this stack frame.
  GLIM_StopCapture(capture);
  GLIM_DestroyCaptureContext(capture);
  GLIM_CloseAdapter(adapter);
  OB_Log::reset();
  ASSERT_TRUE(seen) << "the datagram's frame never came";
  const std::string log = corrana_test::readFile(install.file("logs/driver.log"));
  EXPECT_NE(log.find("lo delivers frames longer than Ethernet allows (segment offload)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ethtool -K lo gro off lro off"), std::string::npos) << log;
}

// Frames behind three tags are as long as their tags make them, not oversize; a frame whose tag
// stack runs past its captured bytes cannot be read: counted, and the log says so once.
TEST_F(DriverTest, ReadsEveryTagStackAndCountsFramesWhoseTagsAreCutShort) {
  corrana_test::EthernetHeader vlan;
  vlan.vlanTag = 7;
  vlan.serviceTag = 100;
  FrameBuilder twoTags;
  twoTags.ethernet(vlan).ipv4({}).tcp({}).payload(corrana_test::Bytes(1460, 't'));
  Frame three = corrana_test::withVlanTags({twoTags.build(1)}, 9)[0];
  // 1526 is 1514 plus 12 bytes for three tags. Only 22 bytes are kept: the addresses, two whole
  // tags and the third tag's first two bytes.
  ASSERT_EQ(three.bytes.size(), 1526u);
  Frame cut = three;
  cut.bytes.resize(22);  // the third tag's type field lies past the bytes kept
  cut.wireLength = 1526;
  std::vector<Frame> frames = {three, cut, cut};
  frames[2].time = 2;

  Recorder recorder;
  GLIM_CaptureContext capture = nullptr;
  const std::string log = replayLogged(frames, recorder, &capture);
  EXPECT_EQ(GLIM_GetPacketBuffer(capture)->oversizeFrames, 0u);
  // The unreadable frames are still delivered, 3 in all, and each is counted, but the log line
  // appears only once.
  EXPECT_EQ(GLIM_GetPacketBuffer(capture)->unreadableFrames, 2u);
  EXPECT_EQ(GLIM_GetPacketBuffer(capture)->framesDelivered, 3u);
  const size_t first = log.find("cannot be read");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot be read", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("t.pcap"), std::string::npos) << log;
}

// A savefile made with a short snap length: the log says once at how many bytes its frames are
// cut, and the frames go on as captured.
TEST_F(DriverTest, SaysOnceThatASavefilesFramesAreCut) {
  // Every frame is cut to 60 bytes. The log states the snap length once and names the file, while
  // all the frames still reach the callback.
  const std::vector<Frame> frames = corrana_test::cutToSnapLength(sampleConversation(), 60);
  Recorder recorder;
  GLIM_CaptureContext capture = nullptr;
  const std::string log = replayLogged(frames, recorder, &capture);
  EXPECT_EQ(GLIM_GetPacketBuffer(capture)->framesDelivered, frames.size());
  const size_t first = log.find("holds frames cut at 60 bytes");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("holds frames cut at", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("t.pcap"), std::string::npos) << log;  // names the file
}

TEST_F(DriverTest, RawStampsAreMicrosecondsSince1970) {
  // Raw stamps are already microseconds since 1970, so conversion returns them unchanged.
  // GetTimeStamp must fall between two wall-clock readings taken around it.
  EXPECT_EQ(UTimeStamp::InitTimeStamps(), 0);
  EXPECT_EQ(UTimeStamp::ConvertRawTimeStamp(1234567890123456ull), 1234567890123456ull);
  uint64_t before = wallClock();
  uint64_t now = UTimeStamp::GetTimeStamp();
  EXPECT_LE(before, now);
  EXPECT_LE(now, wallClock());
}

TEST_F(DriverTest, ClockCanBeSetAndOverridesAReplay) {
  // A set clock wins over the replay clock: each callback of the replay still saw 42.
  UTimeStamp::setClock(42);
  EXPECT_EQ(UTimeStamp::GetTimeStamp(), 42u);
  Recorder recorder;
  GLIM_CaptureContext capture = replay(writeTrace(sampleConversation()), recorder);
  GLIM_StartCapture(capture);
  DriverControl::waitForEnd(capture);
  for (const Delivery& d : recorder.deliveries) EXPECT_EQ(d.clockInside, 42u);
  UTimeStamp::clearClock();
  // After clearClock the time is the wall clock. It exceeds 1600000000000000, which is neither 42
  // nor the trace's start of 1000000000000000, so neither the set clock nor the replay clock
  // remains.
  EXPECT_GT(UTimeStamp::GetTimeStamp(), 1600000000000000ull);
}

}  // namespace
}  // namespace driver_test
