// Socket-address records, big-endian numbers and the multicast join that
// the web, TFTP and recovery exchanges share.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// An IPv4 socket address from a host-order address and port.
void make_sockaddr(uint32_t address, uint16_t port, struct sockaddr_in* out);
void split_sockaddr(const struct sockaddr_in* address, uint32_t* out_address,
                    uint16_t* out_port);

uint16_t get_be16(const unsigned char* bytes);
void put_be16(unsigned char* bytes, uint32_t value);

// Joins the dotted group (for example kRecoveryGroup) on the interface of
// local_address (host order) only. Returns setsockopt's result; on success
// *group_address (when not null) holds the group in host order.
int join_multicast_group(SOCKET s, const char* group, uint32_t local_address,
                         uint32_t* group_address);
