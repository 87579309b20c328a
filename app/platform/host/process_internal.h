// Between the modules of the host platform: the process exit (process.cpp)
// and its transcript (transcript.cpp), the message wait (dialogs.cpp), the
// sockets announced to windows (winsock.cpp) and the file handles that
// CloseHandle also closes (files.cpp), and the thread handles that the
// message wait may wait on (threads.cpp). Nothing outside
// app/platform/host/ includes this.
#pragma once

#include "app/platform/host/host_api.h"

// Flushes the transcript file, or, when none is open, writes the whole
// transcript to stderr.
void transcript_finish_for_exit(void);

// Posts the announcement of every socket given to WSAAsyncSelect that is
// readable, has no announcement pending and whose window `accepts` takes;
// returns how many it posted.
int host_announce_readable_sockets(bool (*accepts)(HWND window));

// Closes a file handle of CreateFileA; false when the handle is none.
bool host_close_file(HANDLE file);

// Whether `object` is a thread handle, and with *ended whether its thread
// has returned.
bool host_thread_state(HANDLE object, bool* ended);
