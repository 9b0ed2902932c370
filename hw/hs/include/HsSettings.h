// Every fixed path, port, command and constant of the server, in one place.
// Production code only reads these; in-process tests may point the paths at
// temporary folders through hsTestSettings().
#ifndef HS_SETTINGS_H
#define HS_SETTINGS_H

#include <cstdint>
#include <string>

struct HsSettings {
    // Files and folders.
    std::string log_dir = "/var/plw/log";
    std::string log_file = "/var/plw/log/ostrand.log";
    std::string dump_file = "/var/plw/log/ostrand.dump";
    std::string data_dir = "/opt/plw/data";
    std::string firmware_memory_path = "/dev/mem";  // SMBIOS and BIOS VPD tables
    std::string lease_file = "/etc/db_file.cr";     // the DHCP service's leases, read by discovery
    // Peer lists and version files, under data_dir.
    std::string peer_list_name = "ReNetConfig";       // consoles of the peer domain
    std::string qrv_peer_list_name = "QrvNetConfig";  // cluster-management servers, standalone only
    std::string udr_version_name = "DVH_RPM";
    std::string traz_version_name = "TRAZ_RPM";

    // Platform commands and the agent.
    std::string mgmtsvr_command = "/opt/qrv/bin/mgmtsvr";
    std::string vindrel_command = "/usr/bin/vindrel";
    std::string agent_path = "/opt/plw/ostrand/vessold";
    std::string cluster_phrase = "ClusterPeerDomain Online";
    // Attaches the kernel's SLIP interface to the virtual SLIP pseudo-terminal.
    std::string ostrand_helper_path = "/opt/plw/bin/ostrand_helper";
    std::string console_version_command = "/opt/plw/bin/plw version";

    // Listeners.
    uint16_t hs_port = 8877;            // local clients and the agent
    uint16_t peer_port = 8899;          // peer consoles
    int listen_backlog = 20;
    int listen_attempts = 30;           // shared by both listeners
    unsigned listen_retry_seconds = 11;

    // Main loop.
    int io_watch_initial_timeout_ms = 1000;
    int poll_timeout_ms = 2000;
    int loop_timer_log_threshold_ms = 250;
    int auto_discover_period = 6000;    // hundredths of a second
    int connect_peer_period = 10000;    // hundredths of a second

    // Virtual SLIP network defaults.
    uint16_t vslip_mtu = 576;
    std::string vslip_config_name = "KvoVSLIPConfig";  // pinned addresses, under data_dir
};

// Salt of the password-token key derivation, fixed when the server is built.
#ifndef OSTRAND_TOKEN_SALT
#error "OSTRAND_TOKEN_SALT is set by the build"
#endif
#define HS_TOKEN_SALT OSTRAND_TOKEN_SALT

// Factory-default device password, fixed when the server is built; never traced.
#ifndef OSTRAND_DEFAULT_DEVICE_PASSWORD
#error "OSTRAND_DEFAULT_DEVICE_PASSWORD is set by the build"
#endif
#define HS_DEFAULT_LOCAL_PWD OSTRAND_DEFAULT_DEVICE_PASSWORD

// Identification text of this build (state dump "Version" line).
#define HS_BUILD_VERSION "ostrand 1.0"
// Build date and time of the banner and the dump, taken in one place.
extern const char* const HS_BUILD_DATE;
extern const char* const HS_BUILD_TIME;

// Fixed numbers of the trace log.
constexpr uint32_t HS_DEFAULT_TRACE_LEVEL = 3;
constexpr int HS_DEFAULT_TRACE_DETAIL = 2;
constexpr int HS_DEFAULT_TRACE_MAX_ENTRIES = 500000;
constexpr int HS_LOG_GENERATIONS = 12;
constexpr unsigned HS_WRAPPER_LINE_MAX = 2095;  // tag included
constexpr int HS_BACKTRACE_DEPTH = 16;

// The settings the server runs with.
const HsSettings& hsSettings();
// Test seam: in-process tests change paths here before use.
HsSettings& hsTestSettings();

#endif
