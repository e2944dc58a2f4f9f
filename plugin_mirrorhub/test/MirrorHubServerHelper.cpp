// A real mirrorhub server in a process of its own, for the server's and the
// clients' tests: fills a small stand-in market, starts the server and prints
// "addr <address>" once start has returned, then follows its standard input:
// "stop", "start" (again), "quit".
//
// Options: --dir <runtime directory>, --no-shm (enableShm false),
// --preload-delay-ms <n> (the host's preload takes that long, so start returns
// late), --block-store-failure (the host refuses to save or remove blocks).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "plugin_mirrorhub/src/MirrorHub.h"
#include "plugin_mirrorhub/test/ServerTestMarket.h"
#include "zelmar/Parameter.h"
#include "zelmar/StockManager.h"

using namespace zel;

int main(int argc, char** argv) {
    std::string dir;
    bool enableShm = true;
    long delayMs = 0;
    bool blockStoreFailure = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--no-shm") {
            enableShm = false;
        } else if (a == "--preload-delay-ms" && i + 1 < argc) {
            delayMs = std::atol(argv[++i]);
        } else if (a == "--block-store-failure") {
            blockStoreFailure = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    StockManager& sm = StockManager::instance();
    servertest::fillServerMarket();
    sm.setBlockStoreFailure(blockStoreFailure);
    if (!dir.empty()) {
        Parameter main = sm.getMainParameter();
        main.set<std::string>("shm_ipc_dir", dir);
        sm.setMainParameter(main);
    }
    auto hook = [delayMs] {
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
    };

    ipc::MirrorHub server;
    auto startServer = [&] {
        sm.setPreloadHook(hook);
        const bool ok = server.start("", enableShm, false);
        std::cout << (ok ? "addr " + server.addr() : std::string("failed")) << std::endl;
        return ok;
    };
    if (!startServer()) {
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") {
            server.stop(false);
            std::cout << "stopped" << std::endl;
        } else if (line == "start") {
            startServer();
        } else if (line == "quit") {
            break;
        }
    }
    server.stop(false);
    return 0;
}
