// USB descriptor look-ups shared by the pad SDK and the pad test tool (a
// small static library, `padusb`): which transport an opened HID interface
// takes its commands on, and which interface classes the USB listing
// reports.
#pragma once

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>

namespace zqkvo {

// hidapi's libusb path "bus-port[.port...]:config.interface".
struct HidPath {
  int bus = -1;
  std::uint8_t ports[8] = {};
  int portCount = 0;
  int config = -1;
  int interfaceNumber = -1;
};
bool parseHidPath(const char* path, HidPath* out);

// True when the interface setting has an interrupt endpoint of direction OUT.
bool hasInterruptOut(const libusb_interface_descriptor& setting);

// The class the USB listing files an interface under: the device class when
// it is non-zero, else the interface's own.
std::uint8_t effectiveClass(std::uint8_t deviceClass, std::uint8_t interfaceClass);
bool isListedClass(std::uint8_t cls);  // 0x00, 0x08 or 0xDC

// The device's active configuration, or configuration 0 when it has none;
// NULL when neither can be read. Free with libusb_free_config_descriptor.
libusb_config_descriptor* activeOrFirstConfig(libusb_device* dev);

// One interface setting as the USB listing reports it.
struct ListedInterface {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t releaseNumber = 0;
  std::uint8_t interfaceClass = 0;
};

// Walks, through a libusb context of its own, every setting of every device
// interface whose class the listing reports. `add` returns false to stop (out
// of memory). True when the whole bus was walked.
bool forEachListedInterface(const std::function<bool(const ListedInterface&)>& add);

// Frees a list made by listedInterfaceList.
template <class Node>
void freeNodeList(Node* list) {
  while (list != nullptr) {
    Node* next = list->next;
    std::free(list);
    list = next;
  }
}

// The listed interfaces as the C list both libraries hand out: calloc'ed
// nodes with vendor_id, product_id, release_number, interface_class and next.
// NULL when there are none, the bus cannot be read or memory runs out.
template <class Node>
Node* listedInterfaceList() {
  Node* head = nullptr;
  Node** tail = &head;
  const bool complete = forEachListedInterface([&tail](const ListedInterface& l) {
    auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    if (node == nullptr) return false;
    node->vendor_id = l.vendorId;
    node->product_id = l.productId;
    node->release_number = l.releaseNumber;
    node->interface_class = l.interfaceClass;
    *tail = node;
    tail = &node->next;
    return true;
  });
  if (!complete) {
    freeNodeList(head);
    return nullptr;
  }
  return head;
}

// Reads the HID interface's descriptors through a libusb context of its own
// (hidapi keeps its context private). Returns 1 when the setting hidapi
// claims has an interrupt OUT endpoint, 0 when it has none, -1 when the
// device could not be found.
int lookUpInterruptOut(const hid_device_info& info);

}  // namespace zqkvo
