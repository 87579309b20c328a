// Socket-address records, big-endian numbers and the multicast join.
#include "base/net.h"

#include <string.h>

void make_sockaddr(uint32_t address, uint16_t port, struct sockaddr_in* out) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_addr.s_addr = htonl(address);
  out->sin_port = htons(port);
}

void split_sockaddr(const struct sockaddr_in* address, uint32_t* out_address,
                    uint16_t* out_port) {
  *out_address = ntohl(address->sin_addr.s_addr);
  *out_port = ntohs(address->sin_port);
}

uint16_t get_be16(const unsigned char* bytes) {
  return (uint16_t)((bytes[0] << 8) | bytes[1]);
}

void put_be16(unsigned char* bytes, uint32_t value) {
  bytes[0] = (unsigned char)((value >> 8) & 0xff);
  bytes[1] = (unsigned char)(value & 0xff);
}

int join_multicast_group(SOCKET s, const char* group, uint32_t local_address,
                         uint32_t* group_address) {
  MulticastMembership membership;
  membership.group = (uint32_t)inet_addr(group);
  membership.interface_address = htonl(local_address);
  int result = setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                          (const char*)&membership, (int)sizeof membership);
  if (group_address) *group_address = ntohl(membership.group);
  return result;
}
