// The dialog templates of resources/orva.rc as the headless dialog manager
// sees them. The table is generated from the .rc file at build time
// (tools/rc_templates.py), so the two never disagree.
#pragma once

#include <stdint.h>

struct TemplateControl {
  int id;                    // -1 for a static without id
  const char* window_class;  // "Button", "Edit", "Static", "ComboBox",
                             // "SysIPAddress32", "msctls_progress32"
  uint32_t style;            // the full window style, WS_CHILD etc. included
  const char* text;          // the template's text ("" when none)
  int x, y, cx, cy;          // dialog units
};

struct DialogTemplate {
  int id;
  const char* caption;
  uint32_t style;
  uint32_t ex_style;
  int x, y, cx, cy;  // dialog units
  const char* font_name;
  int font_size;
  const TemplateControl* controls;  // in template order (the tab order)
  int control_count;
};

extern const DialogTemplate kDialogTemplates[];
extern const int kDialogTemplateCount;

// The template with that id, or null.
const DialogTemplate* find_dialog_template(int id);
