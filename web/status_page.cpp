// The status page's labelled values: the first element text after each
// label that is not empty markup.
#include "web/status_page.h"

#include <stdio.h>
#include <string.h>

#include "base/trace.h"

char* scrape_labelled_value(const char* page, const char* label, char* field,
                            int bound) {
  const char* at = strstr(page, label);
  if (!at) return nullptr;
  // The value is the text of the first element after the label that is
  // not itself empty markup: skip '>' directly followed by '<'.
  for (;;) {
    at = strchr(at, '>');
    if (!at) return nullptr;
    ++at;
    if (*at != '<') break;
  }
  int n = 0;
  while (n < bound && at[n] != '\0' && at[n] != '<') {
    field[n] = at[n];
    ++n;
  }
  field[n] = '\0';
  return field;
}

namespace {

struct PageLabel {
  const char* label;
  char* field;
};

}  // namespace

void read_status_values(const char* page, DeviceInfo* info) {
  const PageLabel labels[] = {
      {"Product Name:", info->product_name},
      {"MAC Address:", info->mac_address},
      {"Software Version:", info->software_version},
      {"Hardware Version:", info->hardware_version},
      {"Serial Number:", info->serial_number},
  };
  char taken[800];
  size_t length = 0;
  int found = 0;
  for (const PageLabel& l : labels) {
    bool here = scrape_labelled_value(page, l.label, l.field, 127) != nullptr;
    found += here ? 1 : 0;
    int n = here ? snprintf(taken + length, sizeof taken - length,
                            "%s%s \"%s\"", length ? ", " : "", l.label, l.field)
                 : snprintf(taken + length, sizeof taken - length,
                            "%s%s missing", length ? ", " : "", l.label);
    if (n > 0) length += (size_t)n < sizeof taken - length ? (size_t)n : 0;
  }
  if (found == 0)
    trace("Page values: none of the five labels\n");
  else
    trace("Page values: %s\n", taken);
}
