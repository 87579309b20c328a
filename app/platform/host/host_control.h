// Test controls of the host platform: what a test or the scenario player
// sets before the wizard runs. Nothing in the product includes this.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "host_api.h"

// The millisecond clock: timeGetTime() returns start_ms plus the real time
// passed since this call, multiplied by speed (1 = real time). The value
// wraps at 2^32 like the Windows clock. Sleep stays real.
void host_clock_set(uint32_t start_ms, double speed);
// From now on the clock runs at `speed`, going on from the value it has:
// it never jumps, so a wait measured across the change stays whole.
void host_clock_set_speed(double speed);

// Refused, a receive time limit (setsockopt SO_RCVTIMEO) fails as on a
// Winsock without the option (WSAENOPROTOOPT), until allowed again.
void host_refuse_receive_limits(bool refused);

// The addresses that gethostbyname returns for the PC's own host name, in
// order, host byte order; count 0 means the name does not resolve. Until
// this is called the real resolver is used.
void host_set_local_addresses(const uint32_t* addresses, int count);

// Replaces the embedded firmware image for this process (the bytes must
// stay valid). Passing null makes the resource absent.
void host_set_firmware(const unsigned char* bytes, size_t size);

// The transcript: every dialog opened and ended, caption change, message
// box, trace and the exit, one line each. Written to `path` as it happens
// (flushed at exit); null keeps it in memory only.
void host_transcript_open(const char* path);
void host_transcript_line(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// The transcript so far, for in-process tests and the player: copied into
// out (cut to size, NUL-terminated) with its whole length returned, or
// whole.
size_t host_transcript_copy(char* out, size_t size);
std::string host_transcript_text(void);
void host_transcript_clear(void);

// The user at the keyboard, played by a test driver (the scenario player
// in tests/player/). The dialog manager asks play_for, on the dialog's own
// thread, whenever a dialog looks for input: it plays at most one step that
// belongs to that dialog and says whether it did. MessageBoxA hands each box
// (with its MB_ type, which says its buttons) to message_box, which returns
// when the user has closed it: the id of the button pressed, one of the
// box's own. Until a user is set no step is played and every box closes at
// once with its first button.
struct HostUser {
  bool (*play_for)(HWND dialog);
  int (*message_box)(const char* text, const char* caption, UINT type);
};

// The buttons of a message box of this MB_ type, in the order the box
// shows them (IDOK ...); returns their count (0 for a type the host does
// not show).
int host_message_box_buttons(UINT type, int buttons[3]);
void host_set_user(const HostUser* user);

// In-process tests may stand in a connect that takes its time: the hook
// runs on the connecting thread just before each TCP connect is made (for
// example to let another thread act while the connect is under way).
// Null removes it.
typedef void (*HostConnectHook)(void);
void host_set_connect_hook(HostConnectHook hook);

// Likewise before each recvfrom, on the receiving thread (for example to
// hold a polling loop while the datagrams it is to meet are queued).
typedef void (*HostReceiveHook)(void);
void host_set_receive_hook(HostReceiveHook hook);

// Likewise before each MsgWaitForMultipleObjects, and before each Sleep,
// on the waiting thread (for example to hold a waiting loop while a test
// moves the clock).
typedef void (*HostWaitHook)(void);
void host_set_wait_hook(HostWaitHook hook);
void host_set_sleep_hook(HostWaitHook hook);

// In-process tests replace the process exit: the hook runs instead of
// ending the process (it must not return; throw or longjmp out of it).
typedef void (*HostExitHook)(UINT code);
void host_set_exit_hook(HostExitHook hook);
