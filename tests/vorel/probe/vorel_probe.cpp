// Linked as the agent is: the whole library, its entry points exported. Run
// with a plugin path, it loads the plugin, whose undefined references must
// resolve against this executable, and hands it an AES and a DES key.
#include <dlfcn.h>

#include <cstdio>

#include "vorel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s plugin.so\n", argv[0]);
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    using Run = int (*)(const void* aes, const void* des);
    auto run = reinterpret_cast<Run>(dlsym(plugin, "vorel_probe_plugin_run"));
    if (run == nullptr) {
        std::fprintf(stderr, "dlsym: %s\n", dlerror());
        return 4;
    }
    static const uint8_t aesKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const uint8_t desKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    void* aes = nullptr;
    void* des = nullptr;
    if (Vorel_aesKey(&aes, nullptr, 0, aesKey, 16, 16) != 0 || Vorel_desKey(&des, nullptr, 0, desKey, 8) != 0) return 5;
    int rc = run(aes, des);
    Vorel_dispose(&aes);
    Vorel_dispose(&des);
    dlclose(plugin);
    std::printf("plugin result %d\n", rc);
    return rc == 0 ? 0 : 1;
}
