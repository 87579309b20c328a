// The Windows entry point: the wizard takes no command line and needs only
// the module instance, whose resources hold its dialogs and the image.
#include "app/flow.h"
#include "app/platform/platform.h"
#include "base/ending.h"

// A run that ends before the listener takes over ends here, through the
// same exit as every other, so that its outcome is traced too.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  end_run((ExitCode)run_wizard(instance));
}
