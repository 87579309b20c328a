// The uploading dialog 110: the transfer's progress, then the flash wait.
#pragma once

#include <stdint.h>

#include "app/platform/platform.h"
#include "tftp/transfer.h"

// The dialog and what it last drew. Only the listener thread touches it.
struct UploadingDialog {
  HWND dialog;  // null until the transfer starts
  uint32_t block_counter;
  int32_t bytes;
  uint32_t image_size;
  uint32_t drawn_at;     // clock (ms) of the last bar and caption update
  uint32_t drawn_block;  // the block counter they showed then
};

// Shows the uploading dialog 110 with its bar ranged over the blocks.
HWND open_uploading_dialog(uint32_t block_count);

// The transfer's progress shown in `view`: the dialog opens as the transfer
// starts, its bar ranged over the blocks; the bar and the caption follow
// the acknowledgements at a human rate; the user's input is taken when the
// loop has room for it (Cancel there is a user abort).
TransferProgress uploading_progress(UploadingDialog* view);

// The bar and the caption are brought up to date at a human rate: each
// redraw costs a repaint through the window system, far more than a block
// on the wire. The first and the last ACK always draw, and so does an idle
// pass once the interval has passed, so that a stalled transfer shows what
// was acknowledged.
enum { kProgressDrawMs = 100 };
