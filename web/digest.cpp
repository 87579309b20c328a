// HTTP Digest access authentication for the device's web server: reading
// its challenge, computing the request digest (RFC 2617 section 3.2.2, or
// RFC 2069 when the challenge has no qop) and writing the Authorization
// line. The nonce count is written with nine hexadecimal digits, not the
// eight of RFC 2617 section 3.2.2: the device hashes and expects it so.
#include "web/digest.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "app/platform/platform.h"
#include "base/random.h"
#include "base/text.h"
#include "web/challenge.h"
#include "web/md5.h"

// Who writes it, and when: see digest.h.
DigestState digest_state;

// A value is refused when it is wider than its field, or holds a control
// character, a double quote or a backslash once its quoted-pairs are read:
// a cut realm, nonce or opaque would make every response wrong, a cut qop
// or algorithm would be echoed as a value the server never offered, a line
// end echoed into the Authorization line would end the request's headers
// early and carry a request of the server's making, and a quote or a
// backslash written back as it stands would end or change the value there.
static bool acceptable(const QuotedValue& value, size_t field_size) {
  if (!value.found) return true;
  bool writable;
  size_t length = read_quoted_value(value, nullptr, 0, &writable);
  return writable && length < field_size;
}

static void store_value(char* field, size_t field_size,
                        const QuotedValue& value) {
  if (value.found) {
    bool writable;
    read_quoted_value(value, field, field_size, &writable);
  } else {
    field[0] = '\0';
  }
}

int parse_challenge(const char* challenge, DigestState* state) {
  QuotedValue realm = find_challenge_value(challenge, "realm");
  if (!realm.found) return 1;

  QuotedValue nonce = find_challenge_value(challenge, "nonce");
  QuotedValue algorithm = find_challenge_value(challenge, "algorithm");
  QuotedValue qop = find_challenge_value(challenge, "qop");
  QuotedValue opaque = find_challenge_value(challenge, "opaque");
  if (!acceptable(realm, sizeof state->realm) ||
      !acceptable(nonce, sizeof state->nonce) ||
      !acceptable(algorithm, sizeof state->algorithm) ||
      !acceptable(qop, sizeof state->qop) ||
      !acceptable(opaque, sizeof state->opaque)) {
    return 1;  // refused, nothing changed
  }

  store_value(state->realm, sizeof state->realm, realm);
  if (!nonce.found) return 1;  // the realm has been replaced all the same
  store_value(state->nonce, sizeof state->nonce, nonce);

  if (strcmp(state->nonce, state->last_nonce) != 0) {
    copy_text(state->last_nonce, sizeof state->last_nonce, state->nonce);
    state->nonce_count = 0;
  }

  snprintf(state->cnonce, sizeof state->cnonce, "%x",
           (unsigned int)draw_random());

  store_value(state->algorithm, sizeof state->algorithm, algorithm);
  store_value(state->qop, sizeof state->qop, qop);
  store_value(state->opaque, sizeof state->opaque, opaque);
  return 0;
}

static void md5_update_text(Md5Context* context, const char* text) {
  md5_update(context, text, strlen(text));
}

static void md5_update_colon(Md5Context* context) {
  md5_update(context, ":", 1);
}

void digest_ha1(const char* algorithm, const char* user_name, const char* realm,
                const char* password, const char* nonce, const char* cnonce,
                char out[33]) {
  // RFC 2617 section 3.2.2.2: A1 = user ":" realm ":" password.
  Md5Context context;
  unsigned char hash[16];
  md5_init(&context);
  md5_update_text(&context, user_name);
  md5_update_colon(&context);
  md5_update_text(&context, realm);
  md5_update_colon(&context);
  md5_update_text(&context, password);
  md5_final(hash, &context);

  // MD5-sess hashes the raw 16-byte H(user:realm:password), not its hex
  // form, as RFC 2617 section 3.2.2.2 writes it and the device computes it.
  if (equal_ignoring_case(algorithm, "md5-sess")) {
    md5_init(&context);
    md5_update(&context, hash, sizeof hash);
    md5_update_colon(&context);
    md5_update_text(&context, nonce);
    md5_update_colon(&context);
    md5_update_text(&context, cnonce);
    md5_final(hash, &context);
  }
  to_hex_lower(hash, out);
  SecureZeroMemory(hash, sizeof hash);
}

void digest_response(const char* ha1, const char* nonce,
                     const char* nonce_count_text, const char* cnonce,
                     const char* qop, const char* method, const char* uri,
                     const char* entity_body, char out[33]) {
  Md5Context context;
  unsigned char hash[16];

  // RFC 2617 section 3.2.2.3: A2 = method ":" uri, and for auth-int
  // ":" H(entity-body). Only a qop of exactly "auth-int" counts.
  char entity_hex[33] = "";
  bool integrity = equal_ignoring_case(qop, "auth-int");
  if (integrity) {
    md5_init(&context);
    md5_update_text(&context, entity_body);
    md5_final(hash, &context);
    to_hex_lower(hash, entity_hex);
  }
  md5_init(&context);
  md5_update_text(&context, method);
  md5_update_colon(&context);
  md5_update_text(&context, uri);
  if (integrity) {
    md5_update_colon(&context);
    md5_update_text(&context, entity_hex);
  }
  md5_final(hash, &context);
  char ha2[33];
  to_hex_lower(hash, ha2);

  // RFC 2617 section 3.2.2.1 with a qop; RFC 2069 section 2.1.2 without:
  // H(A1) ":" nonce [":" nc ":" cnonce ":" qop] ":" H(A2).
  md5_init(&context);
  md5_update(&context, ha1, 32);
  md5_update_colon(&context);
  md5_update_text(&context, nonce);
  md5_update_colon(&context);
  if (qop[0] != '\0') {
    md5_update_text(&context, nonce_count_text);
    md5_update_colon(&context);
    md5_update_text(&context, cnonce);
    md5_update_colon(&context);
    md5_update_text(&context, qop);
    md5_update_colon(&context);
  }
  md5_update(&context, ha2, 32);
  md5_final(hash, &context);
  to_hex_lower(hash, out);
}

// Appends formatted text at out + *length while it fits whole in
// out_size - 1 characters; otherwise marks the line as overflowed.
struct LineWriter {
  char* out;
  int size;
  int length;
  bool overflowed;
};

static void append_text(LineWriter* line, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
static void append_text(LineWriter* line, const char* format, ...) {
  if (line->overflowed) return;
  va_list args;
  va_start(args, format);
  int room = line->size - line->length;
  int wanted = vsnprintf(line->out + line->length, (size_t)room, format, args);
  va_end(args);
  if (wanted < 0 || wanted >= room) {
    line->overflowed = true;
    return;
  }
  line->length += wanted;
}

int build_authorization(const DigestState* state, char* out, int out_size) {
  if (out_size <= 0) return 0;
  out[0] = '\0';

  char nonce_count_text[10] = "";
  if (state->qop[0] != '\0') {
    snprintf(nonce_count_text, sizeof nonce_count_text, "%09x",
             (unsigned int)state->nonce_count);
  }
  char ha1[33];
  digest_ha1(state->algorithm, state->user_name, state->realm, state->password,
             state->nonce, state->cnonce, ha1);
  char response[33];
  digest_response(ha1, state->nonce, nonce_count_text, state->cnonce,
                  state->qop, "GET", state->uri, "", response);
  SecureZeroMemory(ha1, sizeof ha1);

  LineWriter line = {out, out_size, 0, false};
  append_text(&line,
              "Authorization: Digest username=\"%s\",realm=\"%s\","
              "nonce=\"%s\",uri=\"%s\",algorithm=\"%s\",response=\"%s\"",
              state->user_name, state->realm, state->nonce, state->uri,
              state->algorithm, response);
  if (state->opaque[0] != '\0') {
    append_text(&line, ",opaque=\"%s\"", state->opaque);
  }
  if (state->qop[0] != '\0') {
    append_text(&line, ",qop=%s,nc=%09x,cnonce=\"%s\"", state->qop,
                (unsigned int)state->nonce_count, state->cnonce);
  }
  append_text(&line, "\r\n");
  // A cut line would break the request's framing: write none instead.
  if (line.overflowed) {
    out[0] = '\0';
    return 0;
  }
  return line.length;
}
