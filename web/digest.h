// HTTP Digest access authentication (RFC 2617, and RFC 2069 when the
// challenge has no qop) as the device's web server expects it.
#pragma once

#include <stdint.h>

struct DigestState {
  uint32_t nonce_count;  // requests sent with credentials under this nonce
  char last_nonce[128];
  char nonce[128];
  char cnonce[128];
  char user_name[128];
  char password[128];  // empty: no request carries credentials
  char realm[128];
  char qop[16];
  char algorithm[16];
  char uri[128];
  char opaque[128];
};

// The run's state: zeroed at start-up, never emptied. Written by the
// current page read's attempt worker (the parsed challenge, the nonce
// count and uri of each request with credentials) and, between its
// attempts, by the password dialog on the read's own thread; never by two
// at once (see web/page_reads.h).
extern DigestState digest_state;

// challenge: from the first "WWW-Authenticate:" line to the end of the
// response. The parameters are those of the first Digest challenge among
// that line and the WWW-Authenticate lines after it in the header block
// (or of a line that names no scheme), wherever it stands; see
// challenge.h. Returns 0 when accepted, 1 when refused (no such challenge,
// or it has no quoted realm or nonce; the realm is replaced all the same
// when only the nonce is missing). A challenge with a quoted value
// wider than its field (127 characters for realm, nonce and opaque, 15 for
// qop and algorithm), or holding a control character, a double quote or a
// backslash once its quoted-pairs are read, is refused with nothing
// changed: a cut value could never give a response the server accepts, a
// line end would break the next request's framing, and a quote or a
// backslash could not be written back between quotes as it stands.
int parse_challenge(const char* challenge, DigestState* state);

// Writes the Authorization line with its "\r\n" at out (NUL-terminated)
// and returns the number of characters written. out_size bounds it; a
// line that does not fit whole is not written at all (returns 0).
int build_authorization(const DigestState* state, char* out, int out_size);

void digest_ha1(const char* algorithm, const char* user_name, const char* realm,
                const char* password, const char* nonce, const char* cnonce,
                char out[33]);
void digest_response(const char* ha1, const char* nonce,
                     const char* nonce_count_text, const char* cnonce,
                     const char* qop, const char* method, const char* uri,
                     const char* entity_body, char out[33]);
