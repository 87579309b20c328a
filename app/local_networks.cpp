// The PC's networks (see local_networks.h): the adapter table read once at
// start-up beside the resolver's list, and the address dialog's choice.
#include "app/local_networks.h"

#include <stdlib.h>
#include <string.h>

#include "base/session.h"
#include "base/text.h"
#include "base/trace.h"

namespace {

// Room for some twenty adapters; a larger table is read into a buffer of
// the size the system asks for.
unsigned char table_buffer[16384];

// A dotted mask from the table; anything else (an empty or garbled text)
// is not known.
uint32_t read_mask(const char* text) {
  unsigned long network = inet_addr(text);
  if (network == INADDR_NONE && strcmp(text, "255.255.255.255") != 0) return 0;
  return ntohl((u_long)network);
}

bool holds(uint32_t address, uint32_t mask, uint32_t other) {
  return mask != 0 && (address & mask) == (other & mask);
}

// The number of one bits of a mask, for "the longest mask wins".
int mask_length(uint32_t mask) {
  int bits = 0;
  for (; mask != 0; mask <<= 1) bits += (mask & 0x80000000u) ? 1 : 0;
  return bits;
}

void trace_local_networks(void) {
  for (int i = 0; i < local_address_count(); ++i) {
    char address[16];
    char mask[16];
    format_address(address, sizeof address, settings.local_addresses[i]);
    if (settings.local_masks[i] == 0) {
      trace("PC address %d: %s, not in the adapter table\n", i + 1, address);
    } else {
      trace("PC address %d: %s, mask %s, adapter \"%s\"\n", i + 1, address,
            format_address(mask, sizeof mask, settings.local_masks[i]),
            settings.local_adapters[i]);
    }
  }
}

}  // namespace

void take_adapter_table(const IP_ADAPTER_INFO* table) {
  memset(settings.local_masks, 0, sizeof settings.local_masks);
  memset(settings.local_adapters, 0, sizeof settings.local_adapters);
  int count = local_address_count();
  for (int i = 0; i < count; ++i) {
    for (const IP_ADAPTER_INFO* adapter = table;
         adapter != nullptr && settings.local_masks[i] == 0;
         adapter = adapter->Next) {
      for (const IP_ADDR_STRING* entry = &adapter->IpAddressList;
           entry != nullptr; entry = entry->Next) {
        unsigned long network = inet_addr(entry->IpAddress.String);
        if (network == INADDR_NONE ||
            ntohl((u_long)network) != settings.local_addresses[i])
          continue;
        settings.local_masks[i] = read_mask(entry->IpMask.String);
        // The description is the name Windows shows for the adapter (its
        // AdapterName is a GUID).
        copy_text_n(settings.local_adapters[i],
                    sizeof settings.local_adapters[i], adapter->Description,
                    sizeof adapter->Description);
        break;
      }
    }
  }
}

void read_local_networks(void) {
  IP_ADAPTER_INFO* table = (IP_ADAPTER_INFO*)table_buffer;
  ULONG size = sizeof table_buffer;
  DWORD result = GetAdaptersInfo(table, &size);
  void* larger = nullptr;
  if (result == ERROR_BUFFER_OVERFLOW) {
    larger = malloc(size);
    table = (IP_ADAPTER_INFO*)larger;
    result = table ? GetAdaptersInfo(table, &size) : ERROR_BUFFER_OVERFLOW;
  }
  if (result == ERROR_SUCCESS) {
    take_adapter_table(table);
  } else {
    // Not a failure of the run: the dialogs then know no network, and
    // choose and ask nothing.
    take_adapter_table(nullptr);
    if (result == ERROR_NO_DATA)
      trace("Adapter table empty: no network is known\n");
    else
      trace("Adapter table not read (error %lu): no network is known\n",
            (unsigned long)result);
  }
  free(larger);
  trace_local_networks();
}

int address_on_network_of(uint32_t device, const uint32_t* addresses,
                          const uint32_t* masks, int count) {
  int best = -1;
  for (int i = 0; i < count; ++i) {
    if (!holds(addresses[i], masks[i], device)) continue;
    if (best < 0 || mask_length(masks[i]) > mask_length(masks[best])) best = i;
  }
  return best;
}

LocalAddressChoice choose_local_address(uint32_t device,
                                        const uint32_t* addresses,
                                        const uint32_t* masks, int count,
                                        int selected, bool picked) {
  LocalAddressChoice choice;
  choice.on_network = address_on_network_of(device, addresses, masks, count);
  choice.index = selected;
  if (!picked && choice.on_network >= 0) choice.index = choice.on_network;
  choice.ask = false;
  if (choice.index >= 0 && choice.index < count) {
    if (masks[choice.index] != 0)
      choice.ask = !holds(addresses[choice.index], masks[choice.index], device);
    else
      choice.ask = choice.on_network >= 0;
  }
  return choice;
}
