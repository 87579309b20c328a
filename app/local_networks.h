// The PC's networks: each listed address's subnet mask and adapter from the
// system's adapter table, and the choice of the local address that is on
// the device's network.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// Start-up, after the address list: fills settings.local_masks and
// settings.local_adapters from the adapter table and traces every listed
// address with its mask and adapter. A table that cannot be read leaves
// every mask 0 (not known); the run goes on.
void read_local_networks(void);

// Takes, for each listed address, the mask and adapter name of the table
// entry that holds it (the first such entry); an address that no entry
// holds keeps mask 0 and an empty name. Null takes nothing.
void take_adapter_table(const IP_ADAPTER_INFO* table);

// The index of the address whose subnet holds `device`: the longest mask
// wins, then the first in list order. An address whose mask is not known
// (0) holds nothing. -1 when none does.
int address_on_network_of(uint32_t device, const uint32_t* addresses,
                          const uint32_t* masks, int count);

// What the address dialog does with the user's OK.
struct LocalAddressChoice {
  int index;       // the list item to use: the selected one, or the one
                   // on the device's network when the user picked none
  int on_network;  // the item on the device's network, -1 when none
  bool ask;        // the chosen address does not reach the device's
                   // network as far as the masks tell: ask first
};

// `selected`: the list's selected item (-1: none). `picked`: the user chose
// it in the list (then it is kept). The question is asked when the chosen
// address's mask is known and its subnet does not hold the device, or when
// its mask is not known but another address's subnet holds the device.
// With no mask known at all nothing is asked.
LocalAddressChoice choose_local_address(uint32_t device,
                                        const uint32_t* addresses,
                                        const uint32_t* masks, int count,
                                        int selected, bool picked);
