/* The descriptors, in on-chip RAM where the USB core can read them itself
 * (SUDPTR): on the FX2 code memory below 0x2000 (0x4000 on the FX2LP) is the
 * same RAM as external data, so a __code object's address is also the
 * address the core reads. */
#include <stddef.h>

#include "descriptors.h"

/* Into DSCR, which autovector.asm lays out right behind the INT2 jump table
 * at 0x0180. */
#pragma constseg DSCR

/* A u"" literal fills text[] exactly: its terminating zero, which SDCC
 * warns does not fit, does not belong in a string descriptor. */
#pragma disable_warning 147
#define STRING(length, text) {2 + 2 * (length), DT_STRING, text}

#define BULK 0x02 /* bmAttributes of a bulk endpoint */

#define CONFIGURATION_SET(bulk_packet)                                          \
  {                                                                             \
    {sizeof(struct configuration_descriptor), DT_CONFIGURATION,                 \
     sizeof(struct configuration_set), 1, 1, 0,                                 \
     0x80, /* bus powered, no remote wakeup */                                  \
     50},  /* 100 mA */                                                         \
    {sizeof(struct interface_descriptor), DT_INTERFACE, 0, 0, 2,                \
     0xFF, 0x00, 0x00, 0}, /* vendor class: the host's driver knows the rest */ \
    {sizeof(struct endpoint_descriptor), DT_ENDPOINT, 0x02, BULK, bulk_packet, 0}, \
    {sizeof(struct endpoint_descriptor), DT_ENDPOINT, 0x86, BULK, bulk_packet, 0}, \
  }

__code const struct descriptor_block descriptors = {
    {sizeof(struct device_descriptor), DT_DEVICE, 0x0200,
     0x00, 0x00, 0x00, /* class: per interface */
     64, SAMPLE_VID, SAMPLE_PID, 0x0100,
     1, 2, 3, 1},
    /* How the device would look at its other speed: the same. */
    {sizeof(struct qualifier_descriptor), DT_DEVICE_QUALIFIER, 0x0200,
     0x00, 0x00, 0x00, 64, 1, 0},
    CONFIGURATION_SET(512),
    CONFIGURATION_SET(64),
    {4, DT_STRING, {0x0409}}, /* US English only */
    STRING(MANUFACTURER_LENGTH, MANUFACTURER_TEXT),
    STRING(PRODUCT_LENGTH, PRODUCT_TEXT),
    STRING(SERIAL_LENGTH, SERIAL_TEXT),
};

/* SUDPTR wants descriptors at even addresses: a chip that takes no notice
 * of SUDPTRL's bit 0 would send one at an odd address from the byte before
 * it. The block starts even; these keep every member even. */
#define EVEN_OFFSET(member) \
  _Static_assert(offsetof(struct descriptor_block, member) % 2 == 0, #member " must be word aligned")
EVEN_OFFSET(qualifier);
EVEN_OFFSET(high_speed);
EVEN_OFFSET(full_speed);
EVEN_OFFSET(languages);
EVEN_OFFSET(manufacturer);
EVEN_OFFSET(product);
EVEN_OFFSET(serial);
_Static_assert(sizeof(struct configuration_set) == 32, "one interface, two endpoints");

__code const uint8_t *string_descriptor(uint8_t index) {
  switch (index) {
    case 0: return (__code const uint8_t *)&descriptors.languages;
    case 1: return (__code const uint8_t *)&descriptors.manufacturer;
    case 2: return (__code const uint8_t *)&descriptors.product;
    case 3: return (__code const uint8_t *)&descriptors.serial;
    default: return 0;
  }
}
