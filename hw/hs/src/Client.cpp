/*
 * Gives a new client its inactive starting state and a timer check that does nothing, and sizes
 * messages with negative part lengths counted as zero.
 */
#include "Client.h"

#include "Message.h"

Client::Client(ClientType type)
    : client_status(CLIENT_INACTIVE), client_number(0), vport_number(0), client_type(type), fd(0) {}

Client::~Client() {}

void Client::checkTimers(Timer&) {}

size_t messageFootprint(const Message* msg) {
    return static_cast<size_t>(msg->header_len > 0 ? msg->header_len : 0) +
           static_cast<size_t>(msg->payload_size > 0 ? msg->payload_size : 0) +
           static_cast<size_t>(msg->trailer_len > 0 ? msg->trailer_len : 0);
}
