// Start-up pieces of the wizard: image identification, the version text,
// the typed device address and the PC's address list.
#include <gtest/gtest.h>
#include <string.h>

#include "app/address.h"
#include "app/platform/host/host_control.h"
#include "app/startup.h"
#include "base/session.h"

namespace {

ImageHeader header_beginning(const char* text) {
  ImageHeader h;
  memset(&h, 0xAA, sizeof h);
  memcpy(h.bytes, text, strlen(text));
  return h;
}

struct IdentifyCase {
  const char* header;
  const char* model;
  DeviceClass device_class;
};

TEST(IdentifyImage, FirstMatchingRowInTableOrderIgnoringCase) {
  const IdentifyCase cases[] = {
      {"TIRNEL5xx", "ORVA-P56", Phone},     // "tIrNeL5", not the shorter "tirnel"
      {"tirnel5", "ORVA-P56", Phone},
      {"TiRnEl7", "ORVA-P74/ORVA-P72", Phone},
      {"TIRNELX", "ORVA-P48", Phone},       // "tirnel"
      {"ORVA500X", "ORVA500", Adapter},     // "OrVa500x" before "orva500"
      {"orva500x", "ORVA500", Adapter},
      {"ORVA5001", "ORVA-500", Adapter},    // "orva500"
      {"ORVAK20.", "ORVA-K10/K20", Adapter},
      {"stirnem", "ORVA-P75/ORVA-P73", Phone},
      {"bxduo4r2", "DUO4R", Adapter},
      {"BxDuO4R", "ODM-Product", Adapter},  // 7 of "BxDuO4R2"'s 8 bytes
      {"nothing", "ODM-Product", Adapter},
  };
  for (const IdentifyCase& c : cases) {
    SCOPED_TRACE(c.header);
    settings = SessionSettings();
    ImageHeader h = header_beginning(c.header);
    identify_image(&h);
    EXPECT_STREQ(settings.model_name, c.model);
    EXPECT_EQ(settings.device_class, c.device_class);
  }
}

TEST(IdentifyImage, ZeroByteInHeaderIsAMismatch) {
  settings = SessionSettings();
  ImageHeader h = header_beginning("tirne");
  h.bytes[5] = 0;  // "tirne\0": would match "tirnel" only by reading past it
  identify_image(&h);
  EXPECT_STREQ(settings.model_name, "ODM-Product");
}

TEST(VersionText, EndsAtFirstZeroOrAtTheHeaderEnd) {
  ImageHeader h = header_beginning("BxDuO4R2");
  char text[37];
  memset(h.bytes + 92, 'v', 36);
  read_version_text(&h, text);
  EXPECT_EQ(strlen(text), 36u);
  memcpy(h.bytes + 92, "2.0.0", 6);
  read_version_text(&h, text);
  EXPECT_STREQ(text, "2.0.0");
}

struct AddressCase {
  const char* text;
  int code;
  uint32_t address;
};

TEST(ParseDottedAddress, CodesAndValues) {
  const AddressCase cases[] = {
      {"1.2.3.4", 0, 0x01020304},
      {"255.255.255.255", 0, 0xFFFFFFFF},
      {"1*2*3*4", 0, 0x01020304},
      {"..1.2.3.4..", 0, 0x01020304},
      {"0001.2.3.4", 0, 0x01020304},
      {"0.0.0.0", 0, 0},
      {"1.2.3", 4, 0},
      {"1.2..3", 4, 0},
      {"1234567890123456", 4, 0},
      {"", 4, 0},
      {"1.2.3.4.5", 2, 0},
      {"1.2.3.4.300", 2, 0},  // the fifth field is refused before its value
      {"300.1.2.3", 1, 0},
      {"1.2.3.256", 1, 0},
      {"1.2..3..", 3, 0},
      {"1.2.3.a", 5, 0},
      {"1.2.3.-4", 5, 0},
      {"99999999999.1.2", 1, 0},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0x12345678;
    EXPECT_EQ(parse_dotted_address(c.text, &address), c.code);
    EXPECT_EQ(address, c.address);
  }
}

TEST(LocalAddresses, FirstEightInResolverOrder) {
  uint32_t nine[9];
  for (int i = 0; i < 9; ++i) nine[i] = 0x7F000001u + (uint32_t)i * 0x100;
  host_set_local_addresses(nine, 9);
  list_local_addresses();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(settings.local_addresses[i], nine[i]);
  EXPECT_EQ(settings.local_address, nine[0]);

  const uint32_t two[2] = {0x0A000005, 0xC0A80114};  // 10.0.0.5, 192.168.1.20
  host_set_local_addresses(two, 2);
  list_local_addresses();
  EXPECT_EQ(settings.local_addresses[0], two[0]);
  EXPECT_EQ(settings.local_addresses[1], two[1]);
  EXPECT_EQ(settings.local_addresses[2], 0u);

  host_set_local_addresses(nullptr, 0);
  list_local_addresses();
  for (uint32_t a : settings.local_addresses) EXPECT_EQ(a, 0u);
  EXPECT_EQ(settings.local_address, 0u);
}

}  // namespace
