/* A libusb program of its own under `velmora emulate`: hears the sample
 * board (1209:0002) go and come back through libusb's hot-plug callbacks.
 *
 *   hotplug_watch   prints "watching" once its callback is registered, then
 *       "left port P address A" and "arrived port P address A" as they
 *       come; exits 0 after a departure and an arrival following it, 1 if
 *       they do not come within a minute. */
#include <libusb.h>
#include <stdio.h>
#include <time.h>

static int left, arrived;

static int LIBUSB_CALL Heard(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                             void* user) {
  (void)context;
  (void)user;
  const int gone = event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
  printf("%s port %d address %d\n", gone ? "left" : "arrived", libusb_get_port_number(device),
         libusb_get_device_address(device));
  fflush(stdout);
  if (gone) left = 1;
  else if (left) arrived = 1;
  return 0;
}

int main(void) {
  libusb_context* context = NULL;
  if (libusb_init(&context) != 0 || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return 2;
  libusb_hotplug_callback_handle handle;
  if (libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                       0, 0x1209, 0x0002, LIBUSB_HOTPLUG_MATCH_ANY, Heard, NULL,
                                       &handle) != 0) {
    return 2;
  }
  printf("watching\n");
  fflush(stdout);
  const time_t end = time(NULL) + 60;
  while (!arrived && time(NULL) < end) {
    struct timeval second = {1, 0};
    libusb_handle_events_timeout_completed(context, &second, &arrived);
  }
  libusb_hotplug_deregister_callback(context, handle);
  libusb_exit(context);
  return arrived ? 0 : 1;
}
