#include "ClientManager.h"

ClientManager::ClientManager(IoWatch& watch, RegList& registrations)
    : io_watch(watch),
      reg_list(registrations),
      max_value(10),
      vev_mode(STANDALONE_MODE),
      vev_platform(ON_KVO),
      korvRunGlobalScope(false) {}

ClientManager::~ClientManager() { deleteAllClients(); }

void ClientManager::deleteAllClients() {
    while (!client_map.empty()) {
        auto first = client_map.begin();
        Client* client = first->second;
        client_map.erase(first);
        delete client;
    }
}

int ClientManager::addClient(Client* client) {
    int number = ++max_value;
    client->setClientNumber(number);
    client_map[number] = client;
    return number;
}

void ClientManager::checkFds() {}

void ClientManager::checkTimers(Timer&) {}

void ClientManager::dumpState(FILE*) {}
