// The peers' known faults: the one list the generator consults and
// emulator/README.md documents. Each disagreement was decided from the
// instruction set's documented behaviour; the conformance suite keeps the
// case with the documented result.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::emu51::differential {

struct PeerFault {
  const char* peer;
  const char* fault;
  const char* handling;
  // True for an encoded instruction the fault makes a peer get wrong; null
  // when the generator works around the fault another way.
  bool (*matches)(const std::vector<std::uint8_t>& bytes);
};

const std::vector<PeerFault>& KnownPeerFaults();

// True when `bytes` is an instruction `peer` ("s51", "emu8051") is known to
// get wrong.
bool IsKnownPeerFault(const std::vector<std::uint8_t>& bytes, const char* peer);

}  // namespace velmora::emu51::differential
