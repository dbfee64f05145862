/* The rest of libusb-1.0's exported functions (asynchronous transfers,
 * hotplug, polling, BOS descriptors): present so programs linked against the
 * real library load, and reporting "not supported" when called. Defined
 * without the header on purpose: only the return kind matters here. */
#include <stddef.h>

#define NOT_SUPPORTED (-12)
#define INT_STUB(name) \
  int name(void) { return NOT_SUPPORTED; }
#define ZERO_STUB(name) \
  int name(void) { return 0; }
#define PTR_STUB(name) \
  void* name(void) { return NULL; }
#define VOID_STUB(name) \
  void name(void) {}

INT_STUB(libusb_alloc_streams)
PTR_STUB(libusb_alloc_transfer)
INT_STUB(libusb_cancel_transfer)
PTR_STUB(libusb_dev_mem_alloc)
INT_STUB(libusb_dev_mem_free)
ZERO_STUB(libusb_event_handler_active)
ZERO_STUB(libusb_event_handling_ok)
VOID_STUB(libusb_free_bos_descriptor)
VOID_STUB(libusb_free_container_id_descriptor)
VOID_STUB(libusb_free_pollfds)
VOID_STUB(libusb_free_ss_endpoint_companion_descriptor)
VOID_STUB(libusb_free_ss_usb_device_capability_descriptor)
INT_STUB(libusb_free_streams)
VOID_STUB(libusb_free_transfer)
VOID_STUB(libusb_free_usb_2_0_extension_descriptor)
INT_STUB(libusb_get_bos_descriptor)
INT_STUB(libusb_get_container_id_descriptor)
ZERO_STUB(libusb_get_next_timeout)
PTR_STUB(libusb_get_pollfds)
INT_STUB(libusb_get_ss_endpoint_companion_descriptor)
INT_STUB(libusb_get_ss_usb_device_capability_descriptor)
INT_STUB(libusb_get_usb_2_0_extension_descriptor)
ZERO_STUB(libusb_handle_events_locked)
VOID_STUB(libusb_hotplug_deregister_callback)
PTR_STUB(libusb_hotplug_get_user_data)
INT_STUB(libusb_hotplug_register_callback)
VOID_STUB(libusb_interrupt_event_handler)
VOID_STUB(libusb_lock_event_waiters)
VOID_STUB(libusb_lock_events)
ZERO_STUB(libusb_pollfds_handle_timeouts)
VOID_STUB(libusb_set_log_cb)
VOID_STUB(libusb_set_pollfd_notifiers)
INT_STUB(libusb_submit_transfer)
ZERO_STUB(libusb_transfer_get_stream_id)
VOID_STUB(libusb_transfer_set_stream_id)
ZERO_STUB(libusb_try_lock_events)
VOID_STUB(libusb_unlock_event_waiters)
VOID_STUB(libusb_unlock_events)
ZERO_STUB(libusb_wait_for_event)
INT_STUB(libusb_wrap_sys_device)
