// The Wine benchmark's floor: the least a Win32 TFTP server can do to serve
// an image in lock step, with blocking recvfrom and sendto only, no window,
// no drawing and no trace. bench/wine_bench.py runs it in the same Wine box
// and for the same client as the wizard, so that the ratio of the two
// transfer times shows what the wizard adds to Wine's own round trip.
//
//   lockstep_server.exe ADDRESS PORT IMAGE [COUNT]
//
// Serves COUNT read requests (1 unless told) one after the other, each
// (any name) with an OACK of tsize and timeout, as
// the wizard does (RFC 2347 section 3, RFC 2349), then DATA blocks of 512
// bytes, each sent when the previous one is acknowledged (RFC 1350). Prints
// "port N" once bound and "served N blocks" after each; exit code 0 when
// the last block of every transfer was acknowledged.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/platform/platform.h"

namespace {

enum {
  kBlockSize = 512,
  kPacketSize = 4 + kBlockSize,
  kReceiveTimeoutMs = 1000,  // silence after which the last packet is resent
  kResendsToGiveUp = 10,
  kRequestWaitSeconds = 120,
  kImageLimit = 65535 * kBlockSize - 1,  // 16-bit block numbers
};

struct Image {
  unsigned char* bytes;
  uint32_t size;
};

bool read_image(const char* path, Image* image) {
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  image->bytes = (unsigned char*)malloc(kImageLimit);
  image->size = image->bytes ? (uint32_t)fread(image->bytes, 1, kImageLimit, file) : 0;
  bool whole = image->bytes && feof(file);
  fclose(file);
  return whole;
}

void put_be16(unsigned char* bytes, uint32_t value) {
  bytes[0] = (unsigned char)((value >> 8) & 0xff);
  bytes[1] = (unsigned char)(value & 0xff);
}

uint32_t get_be16(const unsigned char* bytes) {
  return ((uint32_t)bytes[0] << 8) | bytes[1];
}

// Opcode 6, "tsize" and the size, "timeout" and 5, each NUL-terminated.
int build_oack(unsigned char* packet, uint32_t image_size) {
  char size_text[16];
  snprintf(size_text, sizeof size_text, "%u", (unsigned)image_size);
  put_be16(packet, 6);
  int at = 2;
  const char* fields[] = {"tsize", size_text, "timeout", "5"};
  for (const char* field : fields) {
    size_t length = strlen(field) + 1;
    memcpy(packet + at, field, length);
    at += (int)length;
  }
  return at;
}

int build_data(unsigned char* packet, const Image* image, uint32_t block) {
  uint32_t offset = (block - 1) * kBlockSize;
  uint32_t length = image->size - offset < (uint32_t)kBlockSize
                        ? image->size - offset
                        : (uint32_t)kBlockSize;
  put_be16(packet, 3);
  put_be16(packet + 2, block & 0xffff);
  memcpy(packet + 4, image->bytes + offset, length);
  return 4 + (int)length;
}

// Waits for the read request, two minutes at most; the client's address
// and port in `client`.
bool receive_request(SOCKET s, struct sockaddr_in* client) {
  unsigned char packet[kPacketSize];
  int silent_seconds = 0;
  while (silent_seconds < kRequestWaitSeconds) {
    int client_length = (int)sizeof *client;
    int length = recvfrom(s, (char*)packet, (int)sizeof packet, 0,
                          (struct sockaddr*)client, &client_length);
    if (length == SOCKET_ERROR) {
      if (WSAGetLastError() != WSAETIMEDOUT) return false;
      silent_seconds += kReceiveTimeoutMs / 1000;
      continue;
    }
    if (length >= 2 && get_be16(packet) == 1) return true;
  }
  return false;
}

// Lock step: the OACK (block 0), then block after block until the last
// one's ACK. The number of blocks acknowledged, or -1 on giving up.
int serve(SOCKET s, const struct sockaddr_in* client, const Image* image) {
  uint32_t block_count = image->size / kBlockSize + 1;
  unsigned char out[kPacketSize];
  unsigned char in[kPacketSize];
  uint32_t block = 0;
  int out_length = build_oack(out, image->size);
  int resends = 0;
  for (;;) {
    sendto(s, (const char*)out, out_length, 0, (const struct sockaddr*)client,
           (int)sizeof *client);
    for (;;) {
      struct sockaddr_in sender;
      int sender_length = (int)sizeof sender;
      int length = recvfrom(s, (char*)in, (int)sizeof in, 0,
                            (struct sockaddr*)&sender, &sender_length);
      if (length == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAETIMEDOUT || ++resends > kResendsToGiveUp)
          return -1;
        break;  // resend the packet
      }
      if (length < 4 || sender.sin_addr.s_addr != client->sin_addr.s_addr ||
          sender.sin_port != client->sin_port || get_be16(in) != 4 ||
          get_be16(in + 2) != (block & 0xffff))
        continue;
      resends = 0;
      if (block == block_count) return (int)block;
      block += 1;
      out_length = build_data(out, image, block);
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long count = argc == 5 ? strtoul(argv[4], nullptr, 10) : 1;
  if ((argc != 4 && argc != 5) || count < 1 || count > 100) {
    fprintf(stderr, "usage: lockstep_server.exe ADDRESS PORT IMAGE [COUNT]\n");
    return 96;
  }
  Image image;
  if (!read_image(argv[3], &image)) {
    fprintf(stderr, "lockstep_server: cannot read %s (at most %d bytes)\n",
            argv[3], kImageLimit);
    return 95;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 95;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(argv[1]);
  local.sin_port = htons((u_short)strtoul(argv[2], nullptr, 10));
  if (s == INVALID_SOCKET ||
      bind(s, (const struct sockaddr*)&local, (int)sizeof local) != 0) {
    fprintf(stderr, "lockstep_server: cannot bind %s:%s\n", argv[1], argv[2]);
    return 95;
  }
  // A blocking receive that returns WSAETIMEDOUT after a second of silence.
  DWORD limit = kReceiveTimeoutMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, (int)sizeof limit);
  printf("port %s\n", argv[2]);
  fflush(stdout);

  int result = 0;
  for (unsigned long served = 0; served < count; ++served) {
    struct sockaddr_in client;
    if (!receive_request(s, &client)) return 1;
    int blocks = serve(s, &client, &image);
    printf("served %d blocks\n", blocks);
    fflush(stdout);
    if (blocks <= 0) result = 1;
  }
  closesocket(s);
  return result;
}
