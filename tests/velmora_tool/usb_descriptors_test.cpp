// The descriptor decoder alone: what boards send, good and bad, bytes in and
// text out. Firmware under development sends broken sets; the decoder must
// show them as broken and never read past what it was given.
#include "tools/velmora/usb_descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::usb_descriptors {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sample firmware's set: one interface, EP2 OUT and EP6 IN bulk, 512.
const Bytes kSampleSet = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  //
                          0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  //
                          0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              //
                          0x07, 0x05, 0x86, 0x02, 0x00, 0x02, 0x00};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Configuration(std::uint16_t total, std::uint8_t interfaces) {
  return {0x09,
          0x02,
          static_cast<std::uint8_t>(total),
          static_cast<std::uint8_t>(total >> 8),
          interfaces,
          0x01,
          0x00,
          0x80,
          0x32};
}

Bytes Interface(std::uint8_t endpoints) {
  return {0x09, 0x04, 0x00, 0x00, endpoints, 0xFF, 0x00, 0x00, 0x00};
}

std::vector<std::string> Problems(const DescriptorSet& set) {
  std::vector<std::string> texts;
  for (const Problem& p : set.problems) texts.push_back(std::to_string(p.offset) + ": " + p.text);
  return texts;
}

TEST(UsbDescriptors, TheSampleSetReadsAsAListingToolShowsIt) {
  const DescriptorSet set = DecodeDescriptorSet(kSampleSet);
  ASSERT_EQ(set.descriptors.size(), 4u);
  EXPECT_TRUE(set.problems.empty());
  EXPECT_EQ(set.decoded_bytes, 32u);
  const auto& endpoint = std::get<EndpointFields>(set.descriptors[3].fields);
  EXPECT_EQ(endpoint.address, 0x86);
  EXPECT_EQ(endpoint.max_packet_size, 512);
  EXPECT_EQ(FormatDescriptorSet(set, {{4, "unused"}}),
            "Configuration Descriptor:\n"
            "  bLength                 9\n"
            "  bDescriptorType         2\n"
            "  wTotalLength       0x0020\n"
            "  bNumInterfaces          1\n"
            "  bConfigurationValue     1\n"
            "  iConfiguration          0\n"
            "  bmAttributes         0x80\n"
            "    (Bus Powered)\n"
            "  MaxPower              100mA\n"
            "  Interface Descriptor:\n"
            "    bLength                 9\n"
            "    bDescriptorType         4\n"
            "    bInterfaceNumber        0\n"
            "    bAlternateSetting       0\n"
            "    bNumEndpoints           2\n"
            "    bInterfaceClass       255 Vendor Specific Class\n"
            "    bInterfaceSubClass      0\n"
            "    bInterfaceProtocol      0\n"
            "    iInterface              0\n"
            "    Endpoint Descriptor:\n"
            "      bLength                 7\n"
            "      bDescriptorType         5\n"
            "      bEndpointAddress     0x02  EP 2 OUT\n"
            "      bmAttributes            2\n"
            "        Transfer Type            Bulk\n"
            "        Synch Type               None\n"
            "        Usage Type               Data\n"
            "      wMaxPacketSize     0x0200  1x 512 bytes\n"
            "      bInterval               0\n"
            "    Endpoint Descriptor:\n"
            "      bLength                 7\n"
            "      bDescriptorType         5\n"
            "      bEndpointAddress     0x86  EP 6 IN\n"
            "      bmAttributes            2\n"
            "        Transfer Type            Bulk\n"
            "        Synch Type               None\n"
            "        Usage Type               Data\n"
            "      wMaxPacketSize     0x0200  1x 512 bytes\n"
            "      bInterval               0\n");
}

TEST(UsbDescriptors, NamedStringsAttributesAndClassSpecificDescriptors) {
  // Self powered with remote wakeup, a named configuration and interface, a
  // class-specific descriptor kept raw where it stands, an interrupt
  // endpoint with three transactions a microframe.
  Bytes configuration = Configuration(30, 1);
  configuration[6] = 4;     // iConfiguration
  configuration[7] = 0xE0;  // self powered, remote wakeup
  Bytes interface = Interface(1);
  interface[5] = 0x03;  // HID
  interface[8] = 5;     // iInterface
  const Bytes set = Concat({configuration,
                            interface,
                            {0x05, 0x24, 0x01, 0x10, 0x01},
                            {0x07, 0x05, 0x81, 0x03, 0x40, 0x10, 0x04}});
  const DescriptorSet decoded = DecodeDescriptorSet(set);
  EXPECT_TRUE(decoded.problems.empty()) << testing::PrintToString(Problems(decoded));
  const std::string text = FormatDescriptorSet(decoded, {{4, "Full power"}, {5, "Buttons"}});
  for (const char* line :
       {"  iConfiguration          4 Full power\n",
        "  bmAttributes         0xe0\n    Self Powered\n    Remote Wakeup\n",
        "    bInterfaceClass         3 Human Interface Device\n",
        "    iInterface              5 Buttons\n",
        "    ** UNRECOGNIZED (type 0x24):  05 24 01 10 01\n",
        "      bEndpointAddress     0x81  EP 1 IN\n",
        "        Transfer Type            Interrupt\n",
        "      wMaxPacketSize     0x1040  3x 64 bytes\n", "      bInterval               4\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
  std::size_t descriptors;
  std::vector<std::string> problems;
  std::string raw_line;  // expected in the text, when not empty
};

TEST(UsbDescriptors, MalformedSetsAreShownAsSuch) {
  const MalformedCase cases[] = {
      {"empty", {}, 0, {"0: no bytes"}, ""},
      {"one byte", {0x09}, 0, {"0: 1 byte left, too few for a descriptor header"}, ""},
      {"configuration cut off",
       {0x09, 0x02, 0x20, 0x00, 0x01},
       1,
       {"0: wTotalLength 32, but 5 bytes were given"},
       "** cut off: bLength 9, 5 bytes given:  09 02 20 00 01\n"},
      {"set shorter than wTotalLength, last endpoint cut off",
       Bytes(kSampleSet.begin(), kSampleSet.begin() + 29),
       4,
       {"0: wTotalLength 32, but 29 bytes were given",
        "9: interface 0 alternate setting 0: bNumEndpoints 2, endpoint descriptors that follow: 1"},
       "    ** cut off: bLength 7, 4 bytes given:  07 05 86 02\n"},
      {"bLength 0 after the configuration",
       Concat({Configuration(20, 1), {0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       1,
       {"9: bLength 0, less than the 2 bytes of a descriptor header",
        "0: bNumInterfaces 1, interfaces that follow: 0"},
       ""},
      {"wTotalLength below the configuration's own length",
       Concat({Configuration(5, 1), Interface(0)}),
       1,
       {"0: wTotalLength 5 is less than the configuration descriptor's bLength 9",
        "0: bNumInterfaces 1, interfaces that follow: 0"},
       ""},
      {"endpoint shorter than its layout",
       Concat({Configuration(23, 1), Interface(1), {0x05, 0x05, 0x02, 0x02, 0x00}}),
       3,
       {"9: interface 0 alternate setting 0: bNumEndpoints 1, endpoint descriptors that follow: 0"},
       "    ** endpoint descriptor too short: bLength 5, 7 needed:  05 05 02 02 00\n"},
      {"endpoint outside any interface",
       Concat({Configuration(16, 0), {0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00}}),
       2,
       {"9: endpoint descriptor outside any interface"},
       "  Endpoint Descriptor:\n"},
      {"a device descriptor where the configuration belongs",
       {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xB4, 0x04, 0x13, 0x86, 0x00, 0xA0, 0x00,
        0x00, 0x00, 0x01},
       1,
       {"0: the set does not begin with a configuration descriptor"},
       "** UNRECOGNIZED (type 0x01):  12 01 00 02 00 00 00 40 b4 04 13 86 00 a0 00 00 00 01\n"},
      {"a second configuration inside the set",
       Concat({Configuration(41, 1), Bytes(kSampleSet.begin() + 9, kSampleSet.end()),
               Configuration(41, 1)}),
       5,
       {"32: a configuration descriptor inside the set"},
       ""},
      {"one byte after the last descriptor",
       Concat({Configuration(10, 0), {0x07}}),
       1,
       {"9: 1 byte left, too few for a descriptor header"},
       ""},
  };
  for (const MalformedCase& c : cases) {
    const DescriptorSet set = DecodeDescriptorSet(c.bytes);
    EXPECT_EQ(set.descriptors.size(), c.descriptors) << c.name;
    EXPECT_EQ(Problems(set), c.problems) << c.name;
    const std::string text = FormatDescriptorSet(set);
    if (!c.raw_line.empty()) {
      EXPECT_NE(text.find(c.raw_line), std::string::npos) << c.name << "\n" << text;
    }
    for (const std::string& problem : c.problems) {
      EXPECT_NE(text.find("** offset " + problem + "\n"), std::string::npos) << c.name << "\n"
                                                                             << text;
    }
  }
}

TEST(UsbDescriptors, BytesBeyondWTotalLengthAreNotLookedAt) {
  const Bytes set = Concat({kSampleSet, {0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00}});
  const DescriptorSet decoded = DecodeDescriptorSet(set);
  EXPECT_EQ(decoded.descriptors.size(), 4u);
  EXPECT_EQ(decoded.decoded_bytes, 32u);
  EXPECT_TRUE(decoded.problems.empty());
}

// Every prefix of the sample, and every value of every one of its bytes: the
// decoder ends, each descriptor holds exactly the input's bytes at its
// offset, and nothing reaches past the input.
TEST(UsbDescriptors, EveryPrefixAndEveryByteValueStaysInsideTheInput) {
  auto check = [](const Bytes& input, const std::string& what) {
    const DescriptorSet set = DecodeDescriptorSet(input);
    std::size_t next = 0;
    for (const Descriptor& d : set.descriptors) {
      ASSERT_EQ(d.offset, next) << what;
      ASSERT_LE(d.offset + d.bytes.size(), input.size()) << what;
      ASSERT_LE(d.bytes.size(), d.length) << what;
      ASSERT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), input.begin() + d.offset)) << what;
      if (d.bytes.size() < d.length) {
        EXPECT_FALSE(d.problem.empty()) << what;
      }
      next = d.offset + d.bytes.size();
    }
    ASSERT_EQ(set.decoded_bytes, next) << what;
    EXPECT_FALSE(FormatDescriptorSet(set).empty() && !input.empty()) << what;
  };
  for (std::size_t n = 0; n <= kSampleSet.size(); ++n) {
    check(Bytes(kSampleSet.begin(), kSampleSet.begin() + n), "prefix " + std::to_string(n));
  }
  for (std::size_t at = 0; at < kSampleSet.size(); ++at) {
    for (unsigned value = 0; value < 256; ++value) {
      Bytes input = kSampleSet;
      input[at] = static_cast<std::uint8_t>(value);
      check(input, "byte " + std::to_string(at) + " = " + std::to_string(value));
    }
  }
}

struct StringCase {
  const char* name;
  Bytes bytes;
  bool ok;
  std::string text;
  std::string problem;
};

TEST(UsbDescriptors, StringDescriptors) {
  const StringCase cases[] = {
      {"ASCII",
       {16, 3, 'V', 0, 'e', 0, 'l', 0, 'm', 0, 'o', 0, 'r', 0, 'a', 0},
       true,
       "Velmora",
       ""},
      {"empty", {2, 3}, true, "", ""},
      {"bytes past bLength", {4, 3, 'A', 0, 'B', 0}, true, "A", ""},
      {"outside the BMP and beyond ASCII",
       {10, 3, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE},
       true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       ""},
      {"lone surrogate and a line break",
       {8, 3, 0x00, 0xD8, 'A', 0, 0x0A, 0},
       true,
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD",
       ""},
      {"odd bLength",
       {5, 3, 'A', 0, 'B'},
       true,
       "A",
       "odd bLength 5: the last byte is half a character"},
      {"cut off", {8, 3, 'A', 0}, true, "A", "cut off: bLength 8, 4 bytes given"},
      {"one byte", {4}, false, "", "fewer than 2 bytes"},
      {"not a string",
       {4, 2, 0x09, 0x04},
       false,
       "",
       "descriptor type 0x02, not a string descriptor"},
      {"bLength 1", {1, 3}, false, "", "bLength 1, less than the 2 bytes of a header"},
  };
  for (const StringCase& c : cases) {
    const StringDescriptor s = DecodeStringDescriptor(c.bytes);
    EXPECT_EQ(s.ok, c.ok) << c.name;
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.problem, c.problem) << c.name;
  }
}

}  // namespace
}  // namespace velmora::usb_descriptors
