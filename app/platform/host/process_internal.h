// Between the host's process exit (process.cpp) and its transcript
// (transcript.cpp); nothing outside app/platform/host/ includes this.
#pragma once

// Flushes the transcript file, or, when none is open, writes the whole
// transcript to stderr.
void transcript_finish_for_exit(void);
