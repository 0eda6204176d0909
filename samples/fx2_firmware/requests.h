/* Endpoint 0 and the device state its requests report and change. */
#ifndef REQUESTS_H
#define REQUESTS_H

#include <stdint.h>

/* Vendor requests (bmRequestType 0x40 host to device, 0xC0 device to host). */
#define VR_ECHO 0xB0   /* 0x40: store up to 64 bytes; 0xC0: give them back */
#define VR_STATUS 0xB1 /* 0xC0: STATUS_LENGTH bytes of state, see requests.c */
#define STATUS_LENGTH 8

/* Set by the SUDAV interrupt: a SETUP waits in SETUPDAT. */
extern volatile __bit setup_pending;
/* Set by HSGRANT, cleared by a bus reset. */
extern volatile __bit high_speed;
/* bConfigurationValue: 0 until the host configures the device. */
extern volatile uint8_t configuration;
extern volatile uint8_t bus_resets;
/* Packets moved from EP2 OUT to EP6 IN since start (main loop only). */
extern uint32_t packets_looped;

/* Serves the SETUP in SETUPDAT, data and status stages included. Runs in
 * the main loop rather than the interrupt, so a data stage can wait for the
 * host without holding the other interrupts off. */
void serve_setup(void);

/* Endpoints as a new configuration or alternate setting finds them: not
 * halted, data toggles at DATA0. */
void restart_endpoints(void);

#endif
