// The program's version, shared by the version record of orva.rc and the
// code that writes it to the support log: change it here only.
#pragma once

#define ORVA_VERSION_MAJOR 1
#define ORVA_VERSION_MINOR 0
#define ORVA_VERSION_PATCH 0
#define ORVA_VERSION_BUILD 0

// "1.0.0.0": one string literal, as the .rc's VALUE lines need it.
#define ORVA_VERSION_STRINGIZE(text) #text
#define ORVA_VERSION_JOIN(a, b, c, d) ORVA_VERSION_STRINGIZE(a.b.c.d)
#define ORVA_VERSION_TEXT                                           \
  ORVA_VERSION_JOIN(ORVA_VERSION_MAJOR, ORVA_VERSION_MINOR, \
                    ORVA_VERSION_PATCH, ORVA_VERSION_BUILD)
