// The tool's descriptor decoder on arbitrary bytes: the whole input as a
// configuration descriptor set, and again as a string descriptor.
//
// What must hold:
// - nothing is read past the input, nor past the set's end when the input
//   begins with a configuration descriptor (the bytes beyond its
//   wTotalLength, or beyond its bLength when wTotalLength is smaller, are
//   poisoned for ASan);
// - the descriptors tile the decoded bytes from offset 0: each one's
//   length, type and bytes are the input's at its offset, it covers bLength
//   bytes unless it is the last and cut off at the set's end, and decoding
//   stops early only at a header that cannot be read, with a problem there;
// - a known type has its fields exactly when it is whole and its bLength
//   covers the layout, and the fields are the bytes at their places; a
//   known type without fields, or any cut-off descriptor, says why;
// - a set with no problem anywhere is sound: one configuration at offset 0
//   whose wTotalLength is what was decoded, every endpoint inside an
//   interface that announces as many, and as many interfaces as announced;
// - the formatted text shows every problem and is valid UTF-8 with no
//   control character but the newline;
// - the string decoder accepts exactly a header of type 3 and bLength >= 2,
//   and its text is the UTF-16LE code units up to bLength (or the input's
//   end, a trailing half unit dropped), pairs joined, lone surrogates and
//   control characters as U+FFFD.
#include "tools/velmora/usb_descriptors.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace velmora::fuzz {
namespace {

namespace ud = usb_descriptors;

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// How far the decoder may read: a configuration descriptor at the start
// bounds the set by its wTotalLength, never below its own bLength.
std::size_t ReadableEnd(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[1] != ud::kConfigurationType || b[0] < 9) return b.size();
  return std::min<std::size_t>(b.size(), std::max<std::size_t>(Word(&b[2]), b[0]));
}

std::size_t LayoutLength(std::uint8_t type) {
  switch (type) {
    case ud::kConfigurationType:
      return 9;
    case ud::kInterfaceType:
      return 9;
    case ud::kEndpointType:
      return 7;
  }
  return 0;
}

void CheckFields(const ud::Descriptor& d) {
  const std::uint8_t* p = d.bytes.data();
  if (const auto* c = std::get_if<ud::ConfigurationFields>(&d.fields)) {
    FUZZ_CHECK(d.type == ud::kConfigurationType);
    FUZZ_CHECK(c->total_length == Word(p + 2) && c->num_interfaces == p[4] &&
               c->configuration_value == p[5] && c->configuration_string == p[6] &&
               c->attributes == p[7] && c->max_power == p[8]);
  } else if (const auto* i = std::get_if<ud::InterfaceFields>(&d.fields)) {
    FUZZ_CHECK(d.type == ud::kInterfaceType);
    FUZZ_CHECK(i->number == p[2] && i->alternate_setting == p[3] && i->num_endpoints == p[4] &&
               i->interface_class == p[5] && i->interface_subclass == p[6] &&
               i->interface_protocol == p[7] && i->interface_string == p[8]);
    FUZZ_CHECK(ud::InterfaceClassName(i->interface_class) != nullptr);
  } else if (const auto* e = std::get_if<ud::EndpointFields>(&d.fields)) {
    FUZZ_CHECK(d.type == ud::kEndpointType);
    FUZZ_CHECK(e->address == p[2] && e->attributes == p[3] && e->max_packet_size == Word(p + 4) &&
               e->interval == p[6]);
    FUZZ_CHECK(ud::TransferTypeName(e->attributes) != nullptr);
  }
}

// A set that reports nothing wrong must be one a host can rely on.
void CheckSound(const ud::DescriptorSet& set) {
  FUZZ_CHECK(!set.descriptors.empty());
  const auto* configuration = std::get_if<ud::ConfigurationFields>(&set.descriptors[0].fields);
  FUZZ_CHECK(configuration != nullptr);
  FUZZ_CHECK(configuration->total_length == set.decoded_bytes);
  std::set<unsigned> interfaces;
  const ud::InterfaceFields* interface = nullptr;
  unsigned endpoints = 0;
  for (std::size_t i = 1; i < set.descriptors.size(); ++i) {
    const ud::Fields& f = set.descriptors[i].fields;
    FUZZ_CHECK(!std::holds_alternative<ud::ConfigurationFields>(f));
    if (const auto* next = std::get_if<ud::InterfaceFields>(&f)) {
      FUZZ_CHECK(!interface || interface->num_endpoints == endpoints);
      interface = next;
      endpoints = 0;
      interfaces.insert(next->number);
    } else if (std::holds_alternative<ud::EndpointFields>(f)) {
      FUZZ_CHECK(interface != nullptr);
      ++endpoints;
    }
  }
  FUZZ_CHECK(!interface || interface->num_endpoints == endpoints);
  FUZZ_CHECK(configuration->num_interfaces == interfaces.size());
}

void CheckSet(std::span<const std::uint8_t> b, std::size_t readable, const ud::DescriptorSet& set) {
  std::size_t at = 0;
  bool reported = !set.problems.empty();
  for (std::size_t i = 0; i < set.descriptors.size(); ++i) {
    const ud::Descriptor& d = set.descriptors[i];
    FUZZ_CHECK(d.offset == at && at + 2 <= readable);
    FUZZ_CHECK(d.length == b[at] && d.type == b[at + 1] && d.length >= 2);
    FUZZ_CHECK(d.bytes.size() >= 2 && d.bytes.size() <= d.length);
    FUZZ_CHECK(
        std::equal(d.bytes.begin(), d.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at)));
    at += d.bytes.size();
    FUZZ_CHECK(at <= readable);
    const bool cut = d.bytes.size() < d.length;
    const std::size_t layout = LayoutLength(d.type);
    if (cut) {
      FUZZ_CHECK(i + 1 == set.descriptors.size() && at == readable);
      FUZZ_CHECK(std::holds_alternative<std::monostate>(d.fields) && !d.problem.empty());
    } else if (layout == 0) {
      FUZZ_CHECK(std::holds_alternative<std::monostate>(d.fields) && d.problem.empty());
    } else {
      const bool whole = d.length >= layout;
      FUZZ_CHECK(whole != std::holds_alternative<std::monostate>(d.fields));
      FUZZ_CHECK(whole == d.problem.empty());
    }
    CheckFields(d);
    reported = reported || !d.problem.empty();
  }
  FUZZ_CHECK(set.decoded_bytes == at);
  if (at < readable) {
    FUZZ_CHECK(readable - at < 2 || b[at] < 2);
    FUZZ_CHECK(std::any_of(set.problems.begin(), set.problems.end(),
                           [&](const ud::Problem& p) { return p.offset == at; }));
  }
  if (b.empty()) FUZZ_CHECK(!set.problems.empty());
  for (const ud::Problem& p : set.problems) {
    FUZZ_CHECK(!p.text.empty() && p.offset <= b.size());
  }
  if (!reported) CheckSound(set);
}

// Code points of valid, shortest-form UTF-8; fails the input otherwise.
std::vector<std::uint32_t> CodePoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char lead = p[i];
    std::size_t extra = 0;
    std::uint32_t c = 0, least = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, least = 0x10000;
    } else {
      FUZZ_CHECK(!"a UTF-8 lead byte");
    }
    FUZZ_CHECK(i + extra < n || extra == 0);
    for (std::size_t k = 1; k <= extra; ++k) {
      FUZZ_CHECK((p[i + k] & 0xC0) == 0x80);
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    FUZZ_CHECK(c >= least && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

bool Shown(std::uint32_t c) {
  return !(c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF));
}

void CheckText(const std::string& text) {
  for (std::uint32_t c : CodePoints(text)) FUZZ_CHECK(c == '\n' || Shown(c));
}

void CheckString(std::span<const std::uint8_t> b, const ud::StringDescriptor& s) {
  const bool acceptable = b.size() >= 2 && b[1] == ud::kStringType && b[0] >= 2;
  FUZZ_CHECK(s.ok == acceptable);
  if (!s.ok) {
    FUZZ_CHECK(s.text.empty() && !s.problem.empty());
    return;
  }
  const std::size_t end = std::min<std::size_t>(b[0], b.size());
  if (end < b[0] || end % 2 != 0) FUZZ_CHECK(!s.problem.empty());
  const std::size_t units = (end - 2) / 2;
  auto unit = [&](std::size_t i) { return std::uint32_t{Word(&b[2 + 2 * i])}; };
  std::size_t i = 0;
  for (std::uint32_t c : CodePoints(s.text)) {
    FUZZ_CHECK(i < units);
    std::uint32_t expected = unit(i++);
    if (expected >= 0xD800 && expected <= 0xDBFF && i < units && unit(i) >= 0xDC00 &&
        unit(i) <= 0xDFFF) {
      expected = 0x10000 + ((expected - 0xD800) << 10) + (unit(i++) - 0xDC00);
    }
    if (!Shown(expected)) expected = 0xFFFD;
    FUZZ_CHECK(c == expected);
  }
  FUZZ_CHECK(i == units);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  // A copy of its own, so that what lies past the set can be poisoned.
  std::vector<std::uint8_t> copy(data, data + size);
  copy.shrink_to_fit();
  const std::span<const std::uint8_t> bytes(copy);

  const std::size_t readable = ReadableEnd(bytes);
  ASAN_POISON_MEMORY_REGION(copy.data() + readable, size - readable);
  const ud::DescriptorSet set = ud::DecodeDescriptorSet(bytes);
  ASAN_UNPOISON_MEMORY_REGION(copy.data() + readable, size - readable);
  Trace("%zu bytes, %zu readable: %zu descriptors over %zu bytes, %zu problems", size, readable,
        set.descriptors.size(), set.decoded_bytes, set.problems.size());
  CheckSet(bytes, readable, set);

  const ud::StringDescriptor string = ud::DecodeStringDescriptor(bytes);
  Trace("as a string: ok %d, %zu bytes of text, problem \"%s\"", string.ok, string.text.size(),
        string.problem.c_str());
  CheckString(bytes, string);

  // Names for the indices the set may use, as the tool passes what it read.
  std::map<std::uint8_t, std::string> strings;
  for (int index = 1; index < 256; index += 37)
    strings[static_cast<std::uint8_t>(index)] = string.text;
  const std::string text = ud::FormatDescriptorSet(set, strings);
  CheckText(text);
  for (const ud::Problem& p : set.problems) FUZZ_CHECK(text.find(p.text) != std::string::npos);
  for (const ud::Descriptor& d : set.descriptors) {
    FUZZ_CHECK(d.problem.empty() || text.find(d.problem) != std::string::npos);
  }
  return 0;
}
