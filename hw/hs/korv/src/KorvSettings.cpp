/*
 * Holds the one settings object, shared by read-only and writable accessors.
 */
#include "KorvSettings.h"

namespace {
KorvSettings g_settings;
}

const KorvSettings& korvSettings() { return g_settings; }
KorvSettings& korvTestSettings() { return g_settings; }
