// The board's I2C bus as its devices see it: a master (the FX2's
// controller, or its boot logic) puts a START and a control byte on it,
// then data bytes one at a time, then a STOP. Each call is one whole byte
// with its acknowledge clock; `now` is board time, for devices that are
// busy for a while after a write.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::fx2 {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // START (or repeated START) and the control byte (7-bit address, R/W in
  // bit 0). True: the device acknowledged and takes part until the next
  // START or STOP.
  virtual bool Address(std::uint8_t control, std::uint64_t now) = 0;
  // A byte from the master; true: acknowledged.
  virtual bool Write(std::uint8_t byte, std::uint64_t now) = 0;
  // The byte the device drives (0xFF when it drives nothing); `master_ack`
  // is the master's answer in the ninth clock: false ends the device's
  // transmission.
  virtual std::uint8_t Read(bool master_ack, std::uint64_t now) = 0;
  virtual void Stop(std::uint64_t now) = 0;
  // Another master garbled the transfer: forget it, do nothing it asked.
  virtual void Abandon() = 0;
};

// Open-drain lines: a byte read is the AND of what every device drives, an
// acknowledge is anyone's. Devices are not owned.
class I2cBus {
 public:
  void Attach(I2cDevice* device) { devices_.push_back(device); }

  bool Address(std::uint8_t control, std::uint64_t now) {
    bool ack = false;
    for (I2cDevice* d : devices_) ack = d->Address(control, now) || ack;
    return ack;
  }
  bool Write(std::uint8_t byte, std::uint64_t now) {
    bool ack = false;
    for (I2cDevice* d : devices_) ack = d->Write(byte, now) || ack;
    return ack;
  }
  std::uint8_t Read(bool master_ack, std::uint64_t now) {
    std::uint8_t level = 0xFF;  // pulled up
    for (I2cDevice* d : devices_) level &= d->Read(master_ack, now);
    return level;
  }
  void Stop(std::uint64_t now) {
    for (I2cDevice* d : devices_) d->Stop(now);
  }
  void Abandon() {
    for (I2cDevice* d : devices_) d->Abandon();
  }

 private:
  std::vector<I2cDevice*> devices_;
};

}  // namespace velmora::fx2
