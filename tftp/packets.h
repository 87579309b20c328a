// What the TFTP listener and the transfer share of the protocol: the
// datagram sizes and the opcodes.
#pragma once

enum { kTftpPacketSize = 1024, kTftpBlockSize = 512 };

// TFTP opcodes, RFC 1350 section 5 and RFC 2347 section 2 (OACK).
enum TftpOpcode {
  TftpReadRequest = 1,
  TftpWriteRequest = 2,
  TftpData = 3,
  TftpAck = 4,
  TftpError = 5,
  TftpOptionAck = 6
};
