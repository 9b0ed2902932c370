// The system-event recorder owned by the main object: the global
// configuration, the peer links and the main object post the events of the
// multi-console view here. Posting produces no output; for peer mismatches and
// failed peer connects one error record is kept per peer address and event.
#ifndef HS_SYS_EVENT_H
#define HS_SYS_EVENT_H

#include <cstdint>
#include <list>
#include <string>

#include "Timer.h"

// Callers report through the public log methods, which take a port name and vport for local
// events, a peer address and vport for remote ones, and an address alone for the peer link itself.
// The private helpers take the event number as a parameter, so one signature can serve several
// events. Error state lives in a single list of records, each with its own level and timers, and
// outsiders get only a const view of it.
class HsSysEvent {
public:
    static const uint16_t LOCAL_RLD_UP_EVENT;
    static const uint16_t LOCAL_RLD_DOWN_EVENT;
    static const uint16_t LOCAL_WTN_UP_EVENT;
    static const uint16_t LOCAL_WTN_DOWN_EVENT;
    static const uint16_t REMOTE_RLD_UP_EVENT;
    static const uint16_t REMOTE_RLD_DOWN_EVENT;
    static const uint16_t REMOTE_WTN_UP_EVENT;
    static const uint16_t REMOTE_WTN_DOWN_EVENT;
    static const uint16_t KVO_MISMATCH_EVENT;
    static const uint16_t KVO_UP_EVENT;
    static const uint16_t KVO_DOWN_EVENT;
    static const uint16_t CONNECT_FAIL_EVENT;

    // These strings are constructed at run time, so an initializer of a static object in another
    // source file must not rely on them being ready.
    static const std::string LOCAL_RLD_UP_EVENT_NAME;
    static const std::string LOCAL_RLD_DOWN_EVENT_NAME;
    static const std::string LOCAL_WTN_UP_EVENT_NAME;
    static const std::string LOCAL_WTN_DOWN_EVENT_NAME;
    static const std::string REMOTE_RLD_UP_EVENT_NAME;
    static const std::string REMOTE_RLD_DOWN_EVENT_NAME;
    static const std::string REMOTE_WTN_UP_EVENT_NAME;
    static const std::string REMOTE_WTN_DOWN_EVENT_NAME;
    static const std::string KVO_MISMATCH_EVENT_NAME;
    static const std::string KVO_UP_EVENT_NAME;
    static const std::string KVO_DOWN_EVENT_NAME;
    static const std::string CONNECT_FAIL_EVENT_NAME;

    // Seconds.
    static constexpr int LEVEL_ONE_TIMER = 300;
    // An hour, twelve times the five minutes of level one.
    static constexpr int LEVEL_TWO_TIMER = 3600;
    static constexpr int ACTIVE_EVENT_WINDOW = 120;
    static const std::string HS_PROPERTY_FILE;

    enum ErrorState {
        IDLE = 0,
        LEVEL_ONE = 1,
        LEVEL_TWO = 2,
    };

    struct ErrorRecord {
        ErrorRecord(const std::string& address, const uint16_t& event, const std::string& name);

        std::string ip_address;
        ErrorState error_state;
        // This and event_name are references, not copies: what they are bound to at construction
        // must outlive the record. The static constants above do; a temporary or a caller's local
        // would leave them dangling.
        const uint16_t& event_type;
        const std::string& event_name;
        // Both timers belong to the record, so timing for one peer and event does not disturb
        // another's.
        Timer expired;
        Timer inactive;
    };

    HsSysEvent() {}
    ~HsSysEvent() {}
    HsSysEvent(const HsSysEvent&) = delete;
    HsSysEvent& operator=(const HsSysEvent&) = delete;

    void logLocalRldUpEvent(const std::string& port_name, uint32_t vport);
    void logLocalRldDownEvent(const std::string& port_name, uint32_t vport);
    void logLocalWtnUpEvent(const std::string& port_name, uint32_t vport);
    void logLocalWtnDownEvent(const std::string& port_name, uint32_t vport);
    void logRemoteRldUpEvent(const std::string& address, uint32_t vport);
    void logRemoteRldDownEvent(const std::string& address, uint32_t vport);
    void logRemoteWtnUpEvent(const std::string& address, uint32_t vport);
    void logRemoteWtnDownEvent(const std::string& address, uint32_t vport);
    void logKvoUpEvent(const std::string& address);
    void logKvoDownEvent(const std::string& address);
    void logKvoMismatchEvent(const std::string& address);
    void logConnectFailEvent(const std::string& address);

    // Read-only view for tests.
    const std::list<ErrorRecord>& getErrorList() const { return error_list; }

private:
    void logLocalVportEvent(const uint16_t& event, const std::string& port_name, uint32_t vport);
    void logRemoteVportEvent(const uint16_t& event, const std::string& address, uint32_t vport);
    void logPeerKvoEvent(const uint16_t& event, const std::string& address);
    // Event and name arrive by reference because a record holds references to both; pass the
    // matching pair of static constants.
    void keepErrorRecord(const uint16_t& event, const std::string& name, const std::string& address);

    // The reference members make a record unassignable. A list can still erase from the middle,
    // which a vector could not, since it shifts elements by assignment.
    std::list<ErrorRecord> error_list;
};

#endif
