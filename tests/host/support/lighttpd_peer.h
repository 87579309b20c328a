// Runs lighttpd as a real Digest-guarded web server on loopback for the
// peer test: set-up by tests/peers/lighttpd_digest_test.py, the server
// process started and ended by its pid. Addresses are host order.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The lighttpd binary's path (PATH, then /usr/sbin), or false when absent.
bool lighttpd_find(char* path, size_t size);

// A TCP port on address that nothing is bound to just now, or 0.
uint16_t free_tcp_port(uint32_t address);

// Makes a fresh temporary directory; false on failure.
bool make_temp_directory(char* path, size_t size);
// Removes it and everything in it.
void remove_directory(const char* path);

// Writes the configuration into directory (via the Python set-up script
// under source_dir; page is "static" or "cgi", see the script), starts
// lighttpd on address:port and waits, bounded, until it accepts
// connections. Returns its pid, or -1.
int lighttpd_start(const char* binary, const char* source_dir,
                   const char* directory, uint32_t address, uint16_t port,
                   const char* user, const char* realm, const char* password,
                   const char* page);

// Ends the lighttpd started above (SIGTERM, then SIGKILL) and reaps it.
void lighttpd_stop(int pid);
