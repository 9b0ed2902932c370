/*
 * Keeps one settings object behind a read-only and a writable accessor, and stamps when this file
 * was compiled.
 */
#include "HsSettings.h"

namespace {
HsSettings g_settings;
}

const HsSettings& hsSettings() { return g_settings; }
HsSettings& hsTestSettings() { return g_settings; }

const char* const HS_BUILD_DATE = __DATE__;
const char* const HS_BUILD_TIME = __TIME__;
