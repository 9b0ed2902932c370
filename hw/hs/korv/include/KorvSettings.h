// Every fixed path, port and period of the agent, in one place. Production
// code only reads these; in-process tests may point the paths at temporary
// folders through korvTestSettings().
#ifndef KORV_SETTINGS_H
#define KORV_SETTINGS_H

#include <cstdint>
#include <string>

struct KorvSettings {
    // The log: the mode word follows this name in modes "pvb" and "traz";
    // the previous generation is always this name with ".old".
    std::string log_file = "/var/plw/log/vessold.log";
    // The typed-key file of the stored passwords.
    std::string key_file = "/etc/opt/qrv/system_config/.kelkey";

    uint16_t hs_port = 8877;            // the server's local client port
    unsigned connect_retry_seconds = 10;
    unsigned find_mgr_retry_seconds = 1;
};

constexpr int KORV_LOG_ENTRIES = 10000;  // entries per log generation
constexpr int KORV_BACKTRACE_DEPTH = 16;
constexpr int KORV_MAX_LOCAL_IP = 32;
constexpr int KORV_IFCONF_ATTEMPTS = 16;
constexpr int KORV_PASSWORD_MAX = 256;  // decrypted password buffer, NUL included
constexpr int KORV_LOG_NAME_MAX = 128;

// The settings the agent runs with.
const KorvSettings& korvSettings();
// Test seam: in-process tests change paths here before use.
KorvSettings& korvTestSettings();

#endif
