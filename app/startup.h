// Start-up: Windows Sockets, the PC's own addresses, the Digest state, the
// random generator, the common controls and the embedded image.
#pragma once

#include "base/session.h"

// Prepares everything the run takes for granted; ends the run on failure.
void startup(void);

// Sets settings.model_name and, for a phone image, settings.device_class.
void identify_image(const ImageHeader* header);

// Fills settings.local_addresses (at most 8, resolver order, host order)
// from the PC's host name and sets local_address to the first.
void list_local_addresses(void);
