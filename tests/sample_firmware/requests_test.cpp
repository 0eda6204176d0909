// The sample's endpoint 0: its vendor requests through the library, and the
// standard requests the library has no call for, straight to the board.
#include "sample_fixture.h"

namespace velmora::testing {
namespace {

using SampleRequests = SampleOnEveryBoard;
INSTANTIATE_TEST_SUITE_P(Boards, SampleRequests, ::testing::ValuesIn(kBoardKinds), BoardKindName);

constexpr std::uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3,
                       kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10,
                       kSetInterface = 11;

TEST_P(SampleRequests, EchoGivesBackWhatItStored) {
  Reconnect();
  Bytes full = HexPattern(kEchoCapacity, 3);
  EXPECT_EQ(Vendor(handle, kEchoRequest, 0, false, full), 1);
  Bytes back(kEchoCapacity);
  EXPECT_EQ(Vendor(handle, kEchoRequest, 0, true, back), 1);
  EXPECT_EQ(back, full);
  EXPECT_EQ(In(0xC0, kEchoRequest, 0, 0, 10), Bytes(full.begin(), full.begin() + 10));
  // Asked for more than a packet: the 64 bytes and a zero-length packet.
  EXPECT_EQ(In(0xC0, kEchoRequest, 0, 0, 200), full);

  Bytes five = HexPattern(5, 40);
  EXPECT_EQ(Vendor(handle, kEchoRequest, 0, false, five), 1);
  EXPECT_EQ(In(0xC0, kEchoRequest, 0, 0, 64), five) << "never more than it holds";
  EXPECT_EQ(Status().echo_length, 5);

  Bytes too_long(kEchoCapacity + 1, 0xAA);
  EXPECT_EQ(Vendor(handle, kEchoRequest, 0, false, too_long), 0) << "refused";
  EXPECT_EQ(In(0xC0, kEchoRequest, 0, 0, 64), five) << "and nothing stored";

  Bytes none;
  EXPECT_EQ(Vendor(handle, kEchoRequest, 0, false, none), 1);
  EXPECT_EQ(In(0xC0, kEchoRequest, 0, 0, 64), Bytes());
}

TEST_P(SampleRequests, StatusFollowsConfigurationSpeedAndResets) {
  Reconnect();
  const SampleStatus first = Status();
  EXPECT_EQ(first.configuration, 1);
  EXPECT_EQ(first.high_speed, board->config().high_speed ? 1 : 0);
  EXPECT_EQ(first.packets, 0u);
  EXPECT_GE(first.bus_resets, 1) << "the host reset the board to enumerate it";
  EXPECT_EQ(first.echo_length, 0);
  EXPECT_EQ(In(0xC0, kStatusRequest, 0, 0, 3), Bytes({1, first.high_speed, 0}));

  // A bus reset: unconfigured, full speed until HSGRANT (the URES and
  // HSGRANT handlers, in that order).
  driver.Reached(*board).BusReset();
  EXPECT_EQ(board->Peek(0xE65D) & 0x31, 0)
      << "USBIRQ: both served without waiting for another interrupt";
  const SampleStatus after = Status();
  EXPECT_EQ(after.configuration, 0);
  EXPECT_EQ(after.high_speed, first.high_speed);
  EXPECT_EQ(after.bus_resets, first.bus_resets + 1);
}

TEST_P(SampleRequests, AnswersGetStatusForDeviceInterfaceAndEndpoints) {
  Reconnect();
  const Bytes zero = {0, 0};
  EXPECT_EQ(In(0x80, kGetStatus, 0, 0, 2), zero) << "bus powered, no remote wakeup";
  EXPECT_EQ(In(0x81, kGetStatus, 0, 0, 2), zero);
  EXPECT_EQ(In(0x81, kGetStatus, 0, 1, 2), std::nullopt) << "no interface 1";
  for (std::uint16_t endpoint : {0x00, 0x80, 0x02, 0x86}) {
    EXPECT_EQ(In(0x82, kGetStatus, 0, endpoint, 2), zero) << endpoint;
  }
  for (std::uint16_t endpoint : {0x82, 0x06, 0x01, 0x81, 0x04, 0x88}) {
    EXPECT_EQ(In(0x82, kGetStatus, 0, endpoint, 2), std::nullopt) << endpoint;
  }
  EXPECT_EQ(In(0x83, kGetStatus, 0, 0, 2), std::nullopt) << "recipient 'other'";
}

TEST_P(SampleRequests, HaltStopsAnEndpointUntilTheHostClearsIt) {
  Reconnect();
  const std::uint16_t packet = BulkPacket();
  Bytes data = HexPattern(packet, 1);
  auto length = static_cast<std::int32_t>(packet);

  ASSERT_TRUE(Out(0x02, kSetFeature, 0, 0x86));
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x86, 2), Bytes({1, 0}));
  ASSERT_EQ(Bulk_Transfer(handle, 0x02, &length, data.data()), 0) << "EP2 still takes data";
  Bytes in(packet);
  EXPECT_EQ(Bulk_Transfer(handle, 0x86, &length, in.data()), VELMORA_RET_BULK_ERROR);
  ASSERT_TRUE(Out(0x02, kClearFeature, 0, 0x86));
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x86, 2), Bytes({0, 0}));
  ASSERT_EQ(Bulk_Transfer(handle, 0x86, &length, in.data()), 0);
  EXPECT_EQ(in, data) << "the packet waited in EP6";

  ASSERT_TRUE(Out(0x02, kSetFeature, 0, 0x02));
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x02, 2), Bytes({1, 0}));
  EXPECT_EQ(Bulk_Transfer(handle, 0x02, &length, data.data()), VELMORA_RET_BULK_ERROR);
  // SET_CONFIGURATION and SET_INTERFACE restart the endpoints too.
  ASSERT_TRUE(Out(0x00, kSetConfiguration, 1, 0));
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x02, 2), Bytes({0, 0}));
  ASSERT_TRUE(Out(0x02, kSetFeature, 0, 0x86));
  ASSERT_TRUE(Out(0x01, kSetInterface, 0, 0));
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x86, 2), Bytes({0, 0}));
  EXPECT_EQ(RoundTrip(data), data);

  // Only the interface's endpoints, only their halt.
  EXPECT_FALSE(Out(0x02, kSetFeature, 0, 0x82));
  EXPECT_FALSE(Out(0x02, kSetFeature, 0, 0x00));
  EXPECT_FALSE(Out(0x02, kClearFeature, 0, 0x04));
  EXPECT_FALSE(Out(0x02, kSetFeature, 1, 0x86)) << "feature 1 is no endpoint's";
  EXPECT_FALSE(Out(0x00, kSetFeature, 1, 0)) << "no remote wakeup";
  EXPECT_FALSE(Out(0x00, kSetFeature, 2, 0x0100)) << "no test modes";
  EXPECT_FALSE(Out(0x01, kSetFeature, 0, 0));
}

TEST_P(SampleRequests, KeepsOneConfigurationWithOneSetting) {
  Reconnect();
  EXPECT_EQ(In(0x80, kGetConfiguration, 0, 0, 1), Bytes{1});
  EXPECT_EQ(In(0x81, kGetInterface, 0, 0, 1), Bytes{0});
  EXPECT_TRUE(Out(0x01, kSetInterface, 0, 0));
  EXPECT_FALSE(Out(0x01, kSetInterface, 1, 0)) << "no alternate setting 1";
  EXPECT_FALSE(Out(0x01, kSetInterface, 0, 1)) << "no interface 1";
  EXPECT_EQ(In(0x81, kGetInterface, 0, 1, 1), std::nullopt);
  EXPECT_FALSE(Out(0x00, kSetConfiguration, 2, 0));

  // Back to the Address state: the interface and its endpoints are gone.
  ASSERT_TRUE(Out(0x00, kSetConfiguration, 0, 0));
  EXPECT_EQ(In(0x80, kGetConfiguration, 0, 0, 1), Bytes{0});
  EXPECT_EQ(In(0x81, kGetInterface, 0, 0, 1), std::nullopt);
  EXPECT_FALSE(Out(0x01, kSetInterface, 0, 0));
  EXPECT_EQ(In(0x81, kGetStatus, 0, 0, 2), std::nullopt);
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x86, 2), std::nullopt);
  EXPECT_EQ(In(0x82, kGetStatus, 0, 0x00, 2), Bytes({0, 0})) << "EP0 is always there";
  ASSERT_TRUE(Out(0x00, kSetConfiguration, 1, 0));
  EXPECT_EQ(Status().configuration, 1);
}

TEST_P(SampleRequests, StallsWhatItDoesNotSupport) {
  Reconnect();
  EXPECT_EQ(In(0x80, 12, 0, 0x86, 2), std::nullopt) << "SYNCH_FRAME: no isochronous endpoint";
  EXPECT_FALSE(Out(0x00, 7, 0x0100, 0, Bytes(18))) << "SET_DESCRIPTOR";
  EXPECT_EQ(In(0x81, 6, 0x2100, 0, 9), std::nullopt) << "GET_DESCRIPTOR to the interface";
  EXPECT_EQ(In(0xA1, 1, 0, 0, 8), std::nullopt) << "a class request";
  EXPECT_FALSE(Out(0x21, 0, 0, 0));
  EXPECT_EQ(In(0xC0, 0x55, 0, 0, 8), std::nullopt) << "an unknown vendor request";
  EXPECT_FALSE(Out(0x40, 0x55, 0, 0));
  EXPECT_FALSE(Out(0x40, kStatusRequest, 0, 0)) << "status only goes to the host";
  EXPECT_EQ(In(0xC0, 6, 0x0100, 0, 18), std::nullopt) << "the vendor query is for strings only";
  EXPECT_EQ(In(0xC1, kEchoRequest, 0, 0, 8), std::nullopt) << "vendor requests go to the device";

  // Each refusal ended its own request only.
  Bytes data(8);
  EXPECT_EQ(Vendor(handle, kStatusRequest, 0, true, data), 1);
}

}  // namespace
}  // namespace velmora::testing
