/* What the board tells the host about itself. */
#ifndef DESCRIPTORS_H
#define DESCRIPTORS_H

#include <stdint.h>

#define SAMPLE_VID 0x1209
#define SAMPLE_PID 0x0002 /* pid.codes' PID for private testing: see README.md */

/* Descriptor types (wValue's high byte in GET_DESCRIPTOR). */
#define DT_DEVICE 1
#define DT_CONFIGURATION 2
#define DT_STRING 3
#define DT_INTERFACE 4
#define DT_ENDPOINT 5
#define DT_DEVICE_QUALIFIER 6
#define DT_OTHER_SPEED_CONFIGURATION 7

/* Multi-byte fields are little-endian, as USB wants them and SDCC stores
 * them; an 8051 puts no padding into structures. */
struct device_descriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  uint16_t idVendor, idProduct, bcdDevice;
  uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};

struct qualifier_descriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
  uint8_t bNumConfigurations, bReserved;
};

struct configuration_descriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
};

struct interface_descriptor {
  uint8_t bLength, bDescriptorType;
  uint8_t bInterfaceNumber, bAlternateSetting, bNumEndpoints;
  uint8_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};

struct endpoint_descriptor {
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

/* A configuration with everything GET_DESCRIPTOR sends along with it. */
struct configuration_set {
  struct configuration_descriptor configuration;
  struct interface_descriptor interface;
  struct endpoint_descriptor ep2_out, ep6_in;
};

/* A string descriptor of `length` UTF-16 code units. */
#define STRING_DESCRIPTOR(length)      \
  struct {                             \
    uint8_t bLength, bDescriptorType;  \
    uint16_t text[length];             \
  }

/* Each text with its length in characters, which sizes its descriptor
 * (SDCC would store a copy of every literal sizeof is applied to). */
#define MANUFACTURER_TEXT u"Velmora"
#define MANUFACTURER_LENGTH 7
#define PRODUCT_TEXT u"FX2 bulk loop sample"
#define PRODUCT_LENGTH 20
#define SERIAL_TEXT u"SAMPLE01"
#define SERIAL_LENGTH 8

/* Every descriptor the core sends through SUDPTR, in one block so their
 * placement is known: the block starts at an even address (autovector.asm
 * places it) and every member has an even size, so each descriptor is
 * word aligned as SUDPTR needs. descriptors.c checks the sizes. */
struct descriptor_block {
  struct device_descriptor device;
  struct qualifier_descriptor qualifier;
  struct configuration_set high_speed; /* 512-byte bulk packets */
  struct configuration_set full_speed; /* 64-byte bulk packets */
  struct {
    uint8_t bLength, bDescriptorType;
    uint16_t language[1];
  } languages; /* string 0 */
  STRING_DESCRIPTOR(MANUFACTURER_LENGTH) manufacturer;
  STRING_DESCRIPTOR(PRODUCT_LENGTH) product;
  STRING_DESCRIPTOR(SERIAL_LENGTH) serial;
};

extern __code const struct descriptor_block descriptors;

/* String `index` (0 the language list), or 0 if there is none. */
__code const uint8_t *string_descriptor(uint8_t index);

#endif
