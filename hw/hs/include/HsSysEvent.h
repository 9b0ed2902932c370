// The system-event recorder owned by the main object.
#ifndef HS_SYS_EVENT_H
#define HS_SYS_EVENT_H

class HsSysEvent {
public:
    HsSysEvent() {}
};

#endif
