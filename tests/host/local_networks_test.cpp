// The PC's networks: each listed address's mask and adapter taken from an
// adapter table, and the address dialog's choice of the address on the
// device's network (which item, and whether to ask first).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/local_networks.h"
#include "app/platform/host/host_control.h"
#include "base/session.h"
#include "tests/host/support/test_support.h"

namespace {

uint32_t dotted(const char* text) { return ntohl((u_long)inet_addr(text)); }

// ---- the choice ----------------------------------------------------------------

struct ChoiceCase {
  const char* what;
  std::vector<const char*> addresses;  // "A.B.C.D/MASK", "/" alone: no mask
  const char* device;
  int selected;
  bool picked;
  int index;       // the item used
  int on_network;  // the item on the device's network
  bool ask;
};

TEST(LocalAddressChoice, TheAddressOnTheDevicesNetworkAndWhenToAsk) {
  const ChoiceCase cases[] = {
      {"one match, not the first",
       {"192.168.7.5/255.255.255.0", "10.1.0.5/255.255.255.0"},
       "10.1.0.20", 0, false, 1, 1, false},
      {"one match, already selected",
       {"10.1.0.5/255.255.255.0", "192.168.7.5/255.255.255.0"},
       "10.1.0.20", 0, false, 0, 0, false},
      {"two matches: the longer mask wins over the list order",
       {"10.0.0.5/255.0.0.0", "10.1.0.5/255.255.255.0"},
       "10.1.0.20", 0, false, 1, 1, false},
      {"two matches, the wider one's network only",
       {"10.0.0.5/255.0.0.0", "10.1.0.5/255.255.255.0"},
       "10.2.0.20", 1, false, 0, 0, false},
      {"two matches with the same mask: the first listed",
       {"192.168.7.5/255.255.255.0", "10.1.0.5/255.255.0.0",
        "10.1.0.6/255.255.0.0"},
       "10.1.3.4", 0, false, 1, 1, false},
      {"none: the selected one stays, and is asked about",
       {"192.168.7.5/255.255.255.0", "10.1.0.5/255.255.255.0"},
       "10.9.0.20", 0, false, 0, -1, true},
      {"no mask known: nothing chosen, nothing asked",
       {"192.168.7.5/", "10.1.0.5/"}, "10.1.0.20", 0, false, 0, -1, false},
      {"the selected address's mask not known, another's network holds it",
       {"127.12.34.56/", "10.1.0.5/255.255.255.0"}, "10.1.0.20", 0, true, 0,
       1, true},
      {"the selected address's mask not known, no network holds it",
       {"127.12.34.56/", "10.1.0.5/255.255.255.0"}, "10.9.0.20", 0, true, 0,
       -1, false},
      {"a link-local card does not hold a device elsewhere",
       {"169.254.10.20/255.255.0.0", "192.168.1.5/255.255.255.0"},
       "192.168.1.50", 0, false, 1, 1, false},
      {"a link-local card holds a link-local device",
       {"192.168.1.5/255.255.255.0", "169.254.10.20/255.255.0.0"},
       "169.254.3.4", 0, false, 1, 1, false},
      {"the user's own pick is kept, and asked about",
       {"192.168.7.5/255.255.255.0", "10.1.0.5/255.255.255.0"},
       "10.1.0.20", 0, true, 0, 1, true},
      {"the user's own pick on the device's network",
       {"192.168.7.5/255.255.255.0", "10.1.0.5/255.255.255.0"},
       "10.1.0.20", 1, true, 1, 1, false},
      {"a host route (mask of 32 ones) holds only its own address",
       {"10.8.0.6/255.255.255.255", "10.1.0.5/255.255.255.0"},
       "10.8.0.7", 0, false, 0, -1, true},
      {"an empty list: nothing selected, nothing asked",
       {}, "10.1.0.20", -1, false, -1, -1, false},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t addresses[8] = {0};
    uint32_t masks[8] = {0};
    int count = 0;
    for (const char* entry : c.addresses) {
      std::string text = entry;
      size_t slash = text.find('/');
      addresses[count] = dotted(text.substr(0, slash).c_str());
      std::string mask = text.substr(slash + 1);
      masks[count] = mask.empty() ? 0 : dotted(mask.c_str());
      ++count;
    }
    LocalAddressChoice choice = choose_local_address(
        dotted(c.device), addresses, masks, count, c.selected, c.picked);
    EXPECT_EQ(c.index, choice.index);
    EXPECT_EQ(c.on_network, choice.on_network);
    EXPECT_EQ(c.ask, choice.ask);
  }
}

// ---- the adapter table -----------------------------------------------------------

// A table as the system writes it: adapters chained through Next, each
// with its first address inside it and any further ones beside.
struct Table {
  IP_ADAPTER_INFO adapters[3];
  IP_ADDR_STRING extra[2];
};

void set_address(IP_ADDR_STRING* entry, const char* address, const char* mask) {
  snprintf(entry->IpAddress.String, sizeof entry->IpAddress.String, "%s", address);
  snprintf(entry->IpMask.String, sizeof entry->IpMask.String, "%s", mask);
}

void list_addresses(std::vector<const char*> texts) {
  memset(settings.local_addresses, 0, sizeof settings.local_addresses);
  for (size_t i = 0; i < texts.size(); ++i)
    settings.local_addresses[i] = dotted(texts[i]);
}

TEST(AdapterTable, EachListedAddressTakesItsMaskAndAdapter) {
  static Table table;
  memset(&table, 0, sizeof table);
  table.adapters[0].Next = &table.adapters[1];
  table.adapters[1].Next = &table.adapters[2];
  // An adapter without an address, as Windows lists one.
  snprintf(table.adapters[0].Description, sizeof table.adapters[0].Description,
           "Unplugged Ethernet");
  set_address(&table.adapters[0].IpAddressList, "0.0.0.0", "0.0.0.0");
  // Wi-Fi with two addresses, the second after the first.
  snprintf(table.adapters[1].Description, sizeof table.adapters[1].Description,
           "Wireless LAN adapter");
  set_address(&table.adapters[1].IpAddressList, "192.168.7.5", "255.255.255.0");
  table.adapters[1].IpAddressList.Next = &table.extra[0];
  set_address(&table.extra[0], "172.16.4.9", "255.255.0.0");
  // A VPN whose mask text is damaged, and a description that fills its
  // field without an end.
  memset(table.adapters[2].Description, 'V', sizeof table.adapters[2].Description);
  set_address(&table.adapters[2].IpAddressList, "10.8.0.6", "255.255.255.255");
  table.adapters[2].IpAddressList.Next = &table.extra[1];
  set_address(&table.extra[1], "10.9.0.6", "garbled");

  list_addresses({"172.16.4.9", "127.12.34.56", "192.168.7.5", "10.8.0.6",
                  "10.9.0.6"});
  take_adapter_table(&table.adapters[0]);
  const struct {
    uint32_t mask;
    std::string adapter;
  } expected[] = {
      {dotted("255.255.0.0"), "Wireless LAN adapter"},
      {0, ""},  // Wine's stand-in for the host: in no adapter
      {dotted("255.255.255.0"), "Wireless LAN adapter"},
      {0xFFFFFFFFu, std::string(63, 'V')},  // cut to the field
      {0, std::string(63, 'V')},            // its mask not known
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].mask, settings.local_masks[i]);
    EXPECT_EQ(expected[i].adapter, settings.local_adapters[i]);
  }
  for (int i = 5; i < 8; ++i) EXPECT_EQ(0u, settings.local_masks[i]);

  // No table: everything forgotten, nothing known.
  take_adapter_table(nullptr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(0u, settings.local_masks[i]);
    EXPECT_STREQ("", settings.local_adapters[i]);
  }
}

TEST(AdapterTable, ATableThatCannotBeReadIsNoFailure) {
  list_addresses({"192.168.7.5", "10.1.0.5"});
  settings.local_masks[0] = 0xFFFFFF00u;  // from an earlier reading
  host_transcript_clear();
  setenv("ORVA_HOST_ADAPTERS_FAIL", "1", 1);
  read_local_networks();
  unsetenv("ORVA_HOST_ADAPTERS_FAIL");
  EXPECT_EQ(0u, settings.local_masks[0]);
  EXPECT_EQ(0u, settings.local_masks[1]);
  std::string t = transcript_text();
  EXPECT_NE(std::string::npos, t.find("Adapter table not read (error 50)")) << t;
  EXPECT_NE(std::string::npos,
            t.find("PC address 1: 192.168.7.5, not in the adapter table"))
      << t;
  EXPECT_NE(std::string::npos,
            t.find("PC address 2: 10.1.0.5, not in the adapter table"))
      << t;
}

}  // namespace
