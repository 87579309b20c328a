// The uploading dialog 110 as the transfer's progress (see
// uploading_dialog.h).
#include "app/uploading_dialog.h"

#include <stdio.h>

#include "base/messages.h"
#include "base/session.h"
#include "resources/resource.h"
#include "tftp/listener.h"

namespace {

// Notes the time and the block it drew, which acknowledged and pass_ended compare with to decide
// whether another redraw is due.
void draw(UploadingDialog* view) {
  SendDlgItemMessageA(view->dialog, IDC_PROGRESS, PBM_SETPOS,
                      view->block_counter, 0);
  char caption[128];
  snprintf(caption, sizeof caption, "Uploading Firmware to ORVA@%s %d/%d Bytes",
           settings.device_label, (int)view->bytes, (int)view->image_size);
  SetWindowTextA(view->dialog, caption);
  view->drawn_at = timeGetTime();
  view->drawn_block = view->block_counter;
}

void started(void* context, uint32_t block_count) {
  ((UploadingDialog*)context)->dialog = open_uploading_dialog(block_count);
}

void acknowledged(void* context, uint32_t block_counter, int32_t bytes,
                  uint32_t image_size, bool last) {
  UploadingDialog* view = (UploadingDialog*)context;
  // Must be read before the next line overwrites the counter: 0 here means nothing was
  // acknowledged since uploading_progress cleared the view.
  bool first = view->block_counter == 0;
  view->block_counter = block_counter;
  view->bytes = bytes;
  view->image_size = image_size;
  // Unsigned difference: right across the clock's wrap at 2^32.
  if (first || last || timeGetTime() - view->drawn_at >= kProgressDrawMs)
    draw(view);
}

void pass_ended(void* context, bool take_input) {
  UploadingDialog* view = (UploadingDialog*)context;
  if (take_input) pump_dialog_messages(view->dialog);
  // Without the first test an idle transfer would repaint the same figures every 100 ms.
  if (view->drawn_block != view->block_counter &&
      timeGetTime() - view->drawn_at >= kProgressDrawMs)
    draw(view);
}

}  // namespace

HWND open_uploading_dialog(uint32_t block_count) {
  // The dialog is modeless, so this returns at once and its buttons respond only while someone
  // pumps its messages, as pass_ended does during the transfer.
  HWND dialog =
      CreateDialogParamA(settings.instance, MAKEINTRESOURCEA(IDD_UPLOADING),
                         nullptr, cancel_only_dialog_proc, 0);
  ShowWindow(dialog, SW_SHOWNORMAL);
  SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0,
                      MAKELPARAM(0, block_count & 0xffff));
  return dialog;
}

TransferProgress uploading_progress(UploadingDialog* view) {
  *view = UploadingDialog();  // nothing drawn, no dialog yet
  // The view travels as the context pointer of the callbacks, so it must outlive the transfer that
  // uses them.
  return {view, started, acknowledged, pass_ended};
}
