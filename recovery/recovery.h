// Recovery mode: the multicast datagram exchange with a device waiting in
// its recovery loader, and the discovery run behind the connecting dialog.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"

// Creation value of dialog 105 when it runs the discovery (the request
// runner's dialogs are created with 0).
enum { kDiscoveryDialogParam = 1 };

// Closes the recovery socket if one is open.
void close_recovery_socket(void);

// Copies the discovery reply into device_info and settings.device_address.
void apply_recovery_reply(void);

// Multicasts the download command naming the TFTP port and file name.
void send_download_command(uint16_t tftp_port);

// Recover-mode part of the connecting dialog: starts the discovery thread
// for the discovery step's dialog.
void start_discovery(HWND dialog);

// True once the discovery has ended without a reply (its IDCANCEL is then
// a failure, not the user's Cancel).
bool discovery_gave_up(void);
