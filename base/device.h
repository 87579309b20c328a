// What the wizard knows of every ORVA device without asking: the web
// server's port and status page, the local port its connections start
// from, and the multicast group of the recovery loader.
#pragma once

#include <stdint.h>

const char kStatusPath[] = "/admin/advanced";
const uint16_t kHttpLocalPort = 23456;  // the first local port tried
const uint16_t kHttpDevicePort = 80;
const char kRecoveryGroup[] = "234.4.8.10";
