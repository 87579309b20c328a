// The Windows entry point: the wizard takes no command line and needs only
// the module instance, whose resources hold its dialogs and the image.
#include "app/flow.h"
#include "app/platform/platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return run_wizard(instance);
}
