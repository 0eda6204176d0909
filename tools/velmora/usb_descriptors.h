// USB configuration descriptor sets and string descriptors, decoded from the
// bytes a board sent. Boards send what their firmware holds, and firmware is
// often wrong: nothing here reads a byte beyond the input or beyond the
// length a descriptor gives itself, and what does not decode is kept as raw
// bytes with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmora::usb_descriptors {

inline constexpr std::uint8_t kConfigurationType = 2;
inline constexpr std::uint8_t kStringType = 3;
inline constexpr std::uint8_t kInterfaceType = 4;
inline constexpr std::uint8_t kEndpointType = 5;

struct ConfigurationFields {
  std::uint16_t total_length;
  std::uint8_t num_interfaces;
  std::uint8_t configuration_value;
  std::uint8_t configuration_string;
  std::uint8_t attributes;
  std::uint8_t max_power;  // in units of 2 mA
};

struct InterfaceFields {
  std::uint8_t number;
  std::uint8_t alternate_setting;
  std::uint8_t num_endpoints;
  std::uint8_t interface_class;
  std::uint8_t interface_subclass;
  std::uint8_t interface_protocol;
  std::uint8_t interface_string;
};

struct EndpointFields {
  std::uint8_t address;  // bit 7: IN
  std::uint8_t attributes;
  std::uint16_t max_packet_size;
  std::uint8_t interval;
};

// No fields: a type this decoder does not know (class-specific ones among
// them), or a known type shorter than its layout, or one cut off by the end
// of the input (`problem` says which of the last two).
using Fields = std::variant<std::monostate, ConfigurationFields, InterfaceFields, EndpointFields>;

struct Descriptor {
  std::size_t offset;               // of its first byte in the input
  std::uint8_t type;                // bDescriptorType
  std::uint8_t length;              // bLength as given
  std::vector<std::uint8_t> bytes;  // the bytes it covers: bLength of them, fewer when cut off
  Fields fields;
  std::string problem;  // why a known type has no fields; empty otherwise
};

// Something wrong with the set as a whole, or the point where decoding had
// to stop; `offset` is where it was found.
struct Problem {
  std::size_t offset;
  std::string text;
};

struct DescriptorSet {
  std::vector<Descriptor> descriptors;  // in input order
  std::vector<Problem> problems;        // in the order found
  std::size_t decoded_bytes = 0;        // how far the descriptors reach
};

// Decodes `bytes`, which should begin with a configuration descriptor whose
// wTotalLength says how much of the input is the set; bytes beyond it are
// not looked at. Decoding stops at a header that cannot be read (fewer
// than 2 bytes left, or a bLength below 2) and after a descriptor cut off
// by the end of the input.
DescriptorSet DecodeDescriptorSet(std::span<const std::uint8_t> bytes);

// Text the way USB listing tools show a configuration verbosely: one
// "name value" line per field, interfaces and endpoints indented below their
// configuration, raw bytes for what does not decode, then the problems.
// `strings` names string indices the caller could read.
std::string FormatDescriptorSet(const DescriptorSet& set,
                                const std::map<std::uint8_t, std::string>& strings = {});

// Short names of an endpoint's attributes and interface classes.
const char* TransferTypeName(
    std::uint8_t attributes);  // "Control", "Isochronous", "Bulk", "Interrupt"
const char* InterfaceClassName(std::uint8_t interface_class);  // "" when not a standard class

struct StringDescriptor {
  bool ok = false;
  std::string text;     // UTF-8; characters that cannot be shown are U+FFFD
  std::string problem;  // when not ok, or when ok but odd (an odd bLength)
};

// A string descriptor: bLength, type 3, UTF-16LE code units. The text ends
// at bLength or at the end of the input, whichever comes first.
StringDescriptor DecodeStringDescriptor(std::span<const std::uint8_t> bytes);

}  // namespace velmora::usb_descriptors
