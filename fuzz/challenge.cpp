// Fuzzes a device's Digest challenge as the exchange hands it over (from
// "WWW-Authenticate:" to the end of the response) and the Authorization
// line built from an accepted one. The line must end in its one CR LF,
// hold no other control character, and always fit the room a request
// gives it, with the widest user name and path the program can have. A
// refused challenge changes nothing but, when only the nonce is missing,
// the realm.
#include <stdio.h>
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "web/digest.h"

namespace {

// The widest line the field widths allow is 823 characters.
const int kLineRoom = 1024;

void prepare_credentials(DigestState* state) {
  memset(state->user_name, 'u', 126);  // the dialog reads at most 126
  state->user_name[126] = '\0';
  snprintf(state->password, sizeof state->password, "secret");
  state->uri[0] = '/';
  memset(state->uri + 1, 'p', 126);  // a path of 127 characters
  state->uri[127] = '\0';
  state->nonce_count = 0xffffffffu;
}

bool same_except_realm(const DigestState& a, const DigestState& b) {
  DigestState x = a, y = b;
  memset(x.realm, 0, sizeof x.realm);
  memset(y.realm, 0, sizeof y.realm);
  return memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string challenge = "WWW-Authenticate: " + input_text(data, size);

  static DigestState state;
  memset(&state, 0, sizeof state);
  prepare_credentials(&state);
  DigestState before = state;

  if (parse_challenge(challenge.c_str(), &state) != 0) {
    FUZZ_REQUIRE(same_except_realm(state, before));
    FUZZ_REQUIRE(!has_control_character(state.realm, strlen(state.realm)));
    return 0;
  }
  const char* values[] = {state.realm, state.nonce, state.qop, state.algorithm,
                          state.opaque};
  for (const char* value : values)
    FUZZ_REQUIRE(!has_control_character(value, strlen(value)));

  char line[kLineRoom];
  int length = build_authorization(&state, line, sizeof line);
  FUZZ_REQUIRE(length > 0);  // it always fits
  FUZZ_REQUIRE((size_t)length == strlen(line));
  FUZZ_REQUIRE(length >= 2 && line[length - 2] == '\r' &&
               line[length - 1] == '\n');
  FUZZ_REQUIRE(!has_control_character(line, (size_t)length - 2));
  FUZZ_REQUIRE(strncmp(line, "Authorization: Digest username=\"", 32) == 0);
  return 0;
}
