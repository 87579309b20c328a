// IP Helper's adapter table for the host build, from the system's
// interfaces (getifaddrs, through bsd_net.h): one adapter per interface
// other than loopback, as Windows lists them, each with its IPv4 addresses
// and their masks as dotted texts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "app/platform/host/bsd_net.h"
#include "app/platform/platform.h"

namespace {

enum { kMaxInterfaces = 256 };

void write_dotted(char out[16], uint32_t address) {
  snprintf(out, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff,
           (address >> 8) & 0xff, address & 0xff);
}

void fill_address(IP_ADDR_STRING* entry, const BsdInterface& source) {
  memset(entry, 0, sizeof *entry);
  write_dotted(entry->IpAddress.String, source.address);
  write_dotted(entry->IpMask.String, source.mask);
}

// ORVA_HOST_ADAPTERS_FAIL=1: the table cannot be read, as when the system's
// IP Helper refuses, so that a scenario can play a wizard without it.
bool adapters_refused(void) {
  const char* refused = getenv("ORVA_HOST_ADAPTERS_FAIL");
  return refused && refused[0] != '\0' && strcmp(refused, "0") != 0;
}

}  // namespace

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* adapters, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (adapters_refused()) return ERROR_NOT_SUPPORTED;
  std::vector<BsdInterface> found(kMaxInterfaces);
  int count = bsd_interfaces(found.data(), kMaxInterfaces);
  if (count < 0) return ERROR_NOT_SUPPORTED;
  found.resize((size_t)std::min(count, (int)kMaxInterfaces));
  found.erase(std::remove_if(found.begin(), found.end(),
                             [](const BsdInterface& i) { return i.loopback; }),
              found.end());
  // By interface index, each interface's addresses in the system's order.
  std::stable_sort(found.begin(), found.end(),
                   [](const BsdInterface& a, const BsdInterface& b) {
                     return a.index < b.index;
                   });
  if (found.empty()) return ERROR_NO_DATA;

  // The adapters first, then the addresses after each adapter's first.
  size_t adapter_count = 0;
  for (size_t i = 0; i < found.size(); ++i)
    if (i == 0 || found[i].index != found[i - 1].index) ++adapter_count;
  size_t extra_addresses = found.size() - adapter_count;
  size_t needed = adapter_count * sizeof(IP_ADAPTER_INFO) +
                  extra_addresses * sizeof(IP_ADDR_STRING);
  if (adapters == nullptr || *size < needed) {
    *size = (ULONG)needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  memset(adapters, 0, needed);
  IP_ADDR_STRING* spare = (IP_ADDR_STRING*)(adapters + adapter_count);
  IP_ADAPTER_INFO* adapter = nullptr;
  IP_ADDR_STRING* last_address = nullptr;
  for (size_t i = 0; i < found.size(); ++i) {
    const BsdInterface& entry = found[i];
    if (adapter == nullptr || (DWORD)entry.index != adapter->Index) {
      IP_ADAPTER_INFO* next = adapter ? adapter + 1 : adapters;
      if (adapter) adapter->Next = next;
      adapter = next;
      adapter->ComboIndex = (DWORD)entry.index;
      adapter->Index = (DWORD)entry.index;
      adapter->Type = MIB_IF_TYPE_ETHERNET;
      // Windows names an adapter by a GUID and describes it by its
      // driver; Linux has the interface's name for both.
      snprintf(adapter->AdapterName, sizeof adapter->AdapterName, "%s",
               entry.name);
      snprintf(adapter->Description, sizeof adapter->Description, "%s",
               entry.name);
      fill_address(&adapter->IpAddressList, entry);
      last_address = &adapter->IpAddressList;
    } else {
      fill_address(spare, entry);
      last_address->Next = spare;
      last_address = spare++;
    }
  }
  return ERROR_SUCCESS;
}
