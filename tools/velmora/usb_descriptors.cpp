#include "tools/velmora/usb_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace velmora::usb_descriptors {
namespace {

constexpr std::size_t kConfigurationLength = 9;
constexpr std::size_t kInterfaceLength = 9;
constexpr std::size_t kEndpointLength = 7;
// Field values end in this column, as listing tools align them.
constexpr std::size_t kValueColumn = 25;

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
    text += byte;
  }
  return text;
}

const char* TypeName(std::uint8_t type) {
  switch (type) {
    case kConfigurationType: return "configuration";
    case kInterfaceType: return "interface";
    case kEndpointType: return "endpoint";
  }
  return "";
}

// The fields of a known type whose bLength covers its layout; what is
// wrong otherwise.
Fields DecodeFields(const Descriptor& d, std::string& problem) {
  const std::size_t needed = d.type == kConfigurationType ? kConfigurationLength
                             : d.type == kInterfaceType   ? kInterfaceLength
                             : d.type == kEndpointType    ? kEndpointLength
                                                          : 0;
  if (needed == 0) return {};
  if (d.bytes.size() < needed) {
    problem = std::string(TypeName(d.type)) + " descriptor too short: bLength " +
              std::to_string(d.length) + ", " + std::to_string(needed) + " needed";
    return {};
  }
  const std::uint8_t* p = d.bytes.data();
  switch (d.type) {
    case kConfigurationType: return ConfigurationFields{Word(p + 2), p[4], p[5], p[6], p[7], p[8]};
    case kInterfaceType: return InterfaceFields{p[2], p[3], p[4], p[5], p[6], p[7], p[8]};
    default: return EndpointFields{p[2], p[3], Word(p + 4), p[6]};
  }
}

// Where decoding may go: the set's own length when its first descriptor is
// a configuration that can say it, the whole input otherwise.
std::size_t SetEnd(std::span<const std::uint8_t> bytes, std::vector<Problem>& problems) {
  if (bytes.size() < 4 || bytes[1] != kConfigurationType || bytes[0] < kConfigurationLength) {
    return bytes.size();
  }
  const std::size_t total = Word(bytes.data() + 2);
  if (total < bytes[0]) {
    problems.push_back({0, "wTotalLength " + std::to_string(total) +
                               " is less than the configuration descriptor's bLength " +
                               std::to_string(bytes[0])});
    return std::min<std::size_t>(bytes.size(), bytes[0]);
  }
  if (total > bytes.size()) {
    problems.push_back({0, "wTotalLength " + std::to_string(total) + ", but " +
                               std::to_string(bytes.size()) + " bytes were given"});
    return bytes.size();
  }
  return total;
}

// The counts the configuration and interface descriptors announce, against
// what follows them.
void CheckCounts(DescriptorSet& set) {
  const ConfigurationFields* configuration = nullptr;
  std::set<unsigned> interface_numbers;
  const Descriptor* interface = nullptr;
  unsigned endpoints = 0;
  auto close_interface = [&] {
    if (!interface) return;
    const auto& f = std::get<InterfaceFields>(interface->fields);
    if (f.num_endpoints != endpoints) {
      set.problems.push_back(
          {interface->offset,
           "interface " + std::to_string(f.number) + " alternate setting " +
               std::to_string(f.alternate_setting) + ": bNumEndpoints " +
               std::to_string(f.num_endpoints) +
               ", endpoint descriptors that follow: " + std::to_string(endpoints)});
    }
  };
  for (const Descriptor& d : set.descriptors) {
    if (const auto* c = std::get_if<ConfigurationFields>(&d.fields)) {
      if (configuration || d.offset != 0) {
        set.problems.push_back({d.offset, "a configuration descriptor inside the set"});
      }
      if (!configuration) configuration = c;
    } else if (const auto* i = std::get_if<InterfaceFields>(&d.fields)) {
      close_interface();
      interface = &d;
      endpoints = 0;
      interface_numbers.insert(i->number);
    } else if (std::holds_alternative<EndpointFields>(d.fields)) {
      if (interface) {
        ++endpoints;
      } else {
        set.problems.push_back({d.offset, "endpoint descriptor outside any interface"});
      }
    }
  }
  close_interface();
  if (configuration && configuration->num_interfaces != interface_numbers.size()) {
    set.problems.push_back(
        {0, "bNumInterfaces " + std::to_string(configuration->num_interfaces) +
                ", interfaces that follow: " + std::to_string(interface_numbers.size())});
  }
}

// `unit` follows the value directly, `rest` after a blank.
std::string FieldLine(std::size_t depth, const std::string& name, const std::string& value,
                      const std::string& rest = "", const char* unit = "") {
  std::string line(2 * depth, ' ');
  line += name;
  const std::size_t used = name.size() + value.size();
  line.append(used < kValueColumn ? kValueColumn - used : 1, ' ');
  line += value;
  line += unit;
  if (!rest.empty()) line += " " + rest;
  return line + "\n";
}

// A sub-line that names a part of a bit field, its text left-aligned.
std::string NoteLine(std::size_t depth, const std::string& name, const std::string& text) {
  std::string line(2 * depth, ' ');
  line += name;
  line.append(name.size() < kValueColumn ? kValueColumn - name.size() : 1, ' ');
  return line + text + "\n";
}

std::string StringName(const std::map<std::uint8_t, std::string>& strings, std::uint8_t index) {
  if (index == 0) return "";
  const auto found = strings.find(index);
  return found == strings.end() ? "" : found->second;
}

void FormatConfiguration(std::string& text, std::size_t depth, const Descriptor& d,
                         const ConfigurationFields& f,
                         const std::map<std::uint8_t, std::string>& strings) {
  const std::size_t in = depth + 1;
  text += std::string(2 * depth, ' ') + "Configuration Descriptor:\n";
  text += FieldLine(in, "bLength", std::to_string(d.length));
  text += FieldLine(in, "bDescriptorType", std::to_string(d.type));
  text += FieldLine(in, "wTotalLength", Hex(f.total_length, 4));
  text += FieldLine(in, "bNumInterfaces", std::to_string(f.num_interfaces));
  text += FieldLine(in, "bConfigurationValue", std::to_string(f.configuration_value));
  text += FieldLine(in, "iConfiguration", std::to_string(f.configuration_string),
                    StringName(strings, f.configuration_string));
  text += FieldLine(in, "bmAttributes", Hex(f.attributes, 2));
  const std::string flags(2 * (in + 1), ' ');
  if (!(f.attributes & 0x80)) text += flags + "(Missing must-be-set bit!)\n";
  text += flags + ((f.attributes & 0x40) ? "Self Powered\n" : "(Bus Powered)\n");
  if (f.attributes & 0x20) text += flags + "Remote Wakeup\n";
  if (f.attributes & 0x10) text += flags + "Battery Powered\n";
  text += FieldLine(in, "MaxPower", std::to_string(2 * f.max_power), "", "mA");
}

std::string ClassLine(std::size_t depth, const char* name, std::uint8_t value,
                      const char* meaning) {
  return FieldLine(depth, name, std::to_string(value), meaning);
}

void FormatInterface(std::string& text, std::size_t depth, const Descriptor& d,
                     const InterfaceFields& f, const std::map<std::uint8_t, std::string>& strings) {
  const std::size_t in = depth + 1;
  text += std::string(2 * depth, ' ') + "Interface Descriptor:\n";
  text += FieldLine(in, "bLength", std::to_string(d.length));
  text += FieldLine(in, "bDescriptorType", std::to_string(d.type));
  text += FieldLine(in, "bInterfaceNumber", std::to_string(f.number));
  text += FieldLine(in, "bAlternateSetting", std::to_string(f.alternate_setting));
  text += FieldLine(in, "bNumEndpoints", std::to_string(f.num_endpoints));
  text +=
      ClassLine(in, "bInterfaceClass", f.interface_class, InterfaceClassName(f.interface_class));
  text += ClassLine(in, "bInterfaceSubClass", f.interface_subclass, "");
  text += ClassLine(in, "bInterfaceProtocol", f.interface_protocol, "");
  text += FieldLine(in, "iInterface", std::to_string(f.interface_string),
                    StringName(strings, f.interface_string));
}

void FormatEndpoint(std::string& text, std::size_t depth, const Descriptor& d,
                    const EndpointFields& f) {
  static const char* const kSynch[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
  static const char* const kUsage[] = {"Data", "Feedback", "Implicit feedback Data", "Reserved"};
  const std::size_t in = depth + 1;
  text += std::string(2 * depth, ' ') + "Endpoint Descriptor:\n";
  text += FieldLine(in, "bLength", std::to_string(d.length));
  text += FieldLine(in, "bDescriptorType", std::to_string(d.type));
  char where[16];
  std::snprintf(where, sizeof where, " EP %u %s", f.address & 0x0Fu,
                (f.address & 0x80) ? "IN" : "OUT");
  text += FieldLine(in, "bEndpointAddress", Hex(f.address, 2), where);
  text += FieldLine(in, "bmAttributes", std::to_string(f.attributes));
  text += NoteLine(in + 1, "Transfer Type", TransferTypeName(f.attributes));
  text += NoteLine(in + 1, "Synch Type", kSynch[(f.attributes >> 2) & 3]);
  text += NoteLine(in + 1, "Usage Type", kUsage[(f.attributes >> 4) & 3]);
  char size[32];
  std::snprintf(size, sizeof size, " %ux %u bytes", ((f.max_packet_size >> 11) & 3u) + 1,
                f.max_packet_size & 0x7FFu);
  text += FieldLine(in, "wMaxPacketSize", Hex(f.max_packet_size, 4), size);
  text += FieldLine(in, "bInterval", std::to_string(f.interval));
}

void AppendUtf8(std::string& text, std::uint32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

DescriptorSet DecodeDescriptorSet(std::span<const std::uint8_t> bytes) {
  DescriptorSet set;
  if (bytes.empty()) {
    set.problems.push_back({0, "no bytes"});
    return set;
  }
  const std::size_t end = SetEnd(bytes, set.problems);
  std::size_t offset = 0;
  while (offset < end) {
    const std::size_t left = end - offset;
    if (left < 2) {
      set.problems.push_back({offset, "1 byte left, too few for a descriptor header"});
      break;
    }
    Descriptor d{offset, bytes[offset + 1], bytes[offset], {}, {}, {}};
    if (d.length < 2) {
      // Nothing tells where the next descriptor begins.
      set.problems.push_back({offset, "bLength " + std::to_string(d.length) +
                                          ", less than the 2 bytes of a descriptor header"});
      break;
    }
    const std::size_t taken = std::min<std::size_t>(d.length, left);
    d.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + taken));
    if (taken < d.length) {
      d.problem = "cut off: bLength " + std::to_string(d.length) + ", " + std::to_string(taken) +
                  " bytes given";
    } else {
      d.fields = DecodeFields(d, d.problem);
    }
    set.descriptors.push_back(std::move(d));
    offset += taken;
  }
  set.decoded_bytes = offset;
  if (!set.descriptors.empty() && set.descriptors.front().type != kConfigurationType) {
    set.problems.insert(set.problems.begin(),
                        {0, "the set does not begin with a configuration descriptor"});
  }
  CheckCounts(set);
  return set;
}

std::string FormatDescriptorSet(const DescriptorSet& set,
                                const std::map<std::uint8_t, std::string>& strings) {
  std::string text;
  bool in_configuration = false, in_interface = false;
  for (const Descriptor& d : set.descriptors) {
    std::size_t depth = in_interface ? 2 : in_configuration ? 1 : 0;
    if (const auto* c = std::get_if<ConfigurationFields>(&d.fields)) {
      FormatConfiguration(text, 0, d, *c, strings);
      in_configuration = true;
      in_interface = false;
    } else if (const auto* i = std::get_if<InterfaceFields>(&d.fields)) {
      depth = in_configuration ? 1 : 0;
      FormatInterface(text, depth, d, *i, strings);
      in_interface = true;
    } else if (const auto* e = std::get_if<EndpointFields>(&d.fields)) {
      FormatEndpoint(text, depth, d, *e);
    } else {
      text += std::string(2 * depth, ' ') + "** " +
              (d.problem.empty() ? "UNRECOGNIZED (type " + Hex(d.type, 2) + ")" : d.problem) +
              ":  " + HexBytes(d.bytes) + "\n";
    }
  }
  for (const Problem& p : set.problems) {
    text += "** offset " + std::to_string(p.offset) + ": " + p.text + "\n";
  }
  return text;
}

const char* TransferTypeName(std::uint8_t attributes) {
  static const char* const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return kTypes[attributes & 3];
}

const char* InterfaceClassName(std::uint8_t interface_class) {
  switch (interface_class) {
    case 0x00: return "(Defined at Interface level)";
    case 0x01: return "Audio";
    case 0x02: return "Communications";
    case 0x03: return "Human Interface Device";
    case 0x05: return "Physical Interface Device";
    case 0x06: return "Imaging";
    case 0x07: return "Printer";
    case 0x08: return "Mass Storage";
    case 0x09: return "Hub";
    case 0x0A: return "CDC Data";
    case 0x0B: return "Chip/SmartCard";
    case 0x0D: return "Content Security";
    case 0x0E: return "Video";
    case 0x0F: return "Personal Healthcare";
    case 0x10: return "Audio/Video";
    case 0xDC: return "Diagnostic";
    case 0xE0: return "Wireless";
    case 0xEF: return "Miscellaneous Device";
    case 0xFE: return "Application Specific Interface";
    case 0xFF: return "Vendor Specific Class";
  }
  return "";
}

StringDescriptor DecodeStringDescriptor(std::span<const std::uint8_t> bytes) {
  StringDescriptor s;
  if (bytes.size() < 2) {
    s.problem = "fewer than 2 bytes";
    return s;
  }
  const std::size_t length = bytes[0];
  if (bytes[1] != kStringType) {
    s.problem = "descriptor type " + Hex(bytes[1], 2) + ", not a string descriptor";
    return s;
  }
  if (length < 2) {
    s.problem = "bLength " + std::to_string(length) + ", less than the 2 bytes of a header";
    return s;
  }
  std::size_t end = std::min(length, bytes.size());
  if (end < length) {
    s.problem =
        "cut off: bLength " + std::to_string(length) + ", " + std::to_string(end) + " bytes given";
  }
  if ((end - 2) % 2 != 0) {
    if (s.problem.empty())
      s.problem = "odd bLength " + std::to_string(length) + ": the last byte is half a character";
    --end;
  }
  constexpr std::uint32_t kReplacement = 0xFFFD;
  for (std::size_t i = 2; i < end; i += 2) {
    std::uint32_t c = Word(bytes.data() + i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < end) {
      const std::uint32_t low = Word(bytes.data() + i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // Lone surrogates cannot be written as UTF-8, and control characters
    // would break the one line a string is shown on.
    if ((c >= 0xD800 && c <= 0xDFFF) || c < 0x20 || (c >= 0x7F && c < 0xA0)) c = kReplacement;
    AppendUtf8(s.text, c);
  }
  s.ok = true;
  return s;
}

}  // namespace velmora::usb_descriptors
