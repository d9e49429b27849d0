// nvxlockserver: grants the named locks of the lock manager to clients
// over TCP (core/wire/doc/stream_format.md): 115 take the writer lock, 116 give
// it back, 117 take all ten reader counts, 118 take one, 119 give back
// one, 120 give back ten, 121 a holder's keep-alive (changes nothing,
// answers the hold silence). A connection carries one request after another;
// what it was granted belongs to it (tools/LockServer.h). A lock held is
// a session: the server serves "server_lock_max_sessions" (default 4096),
// to one client address at most half of those that other addresses leave,
// and tells a client it cannot serve "the lock server has no free
// session"; a holder silent for "server_lock_hold_silence" is ended (a
// lock manager that holds locks sends 121 well within it), and so is a
// hold of "server_lock_max_hold" seconds, keep-alives or not. Holds kept
// past the silence by keep-alives, and holds ended at the bound, are
// written to standard error.
//
// Usage: nvxlockserver [--address A] [--port N]
// Defaults: 127.0.0.1 and the "server_syncronize_lock_port" setting.
// Exit status: 0 after a stop, 1 for a failure, 2 for a usage error
// (ServerExitStatusHelp, tools/RequestServer.h).
#include <cstdio>

#include "core/connection/ProgramStart.h"
#include "core/wire/ECComClient.h"
#include "tools/LockServer.h"
#include "tools/RequestServer.h"

constexpr char kUsage[] =
    "usage: nvxlockserver [--address A] [--port N] | --help\n"
    "  --address A  listen on A (default 127.0.0.1)\n"
    "  --port N     listen on port N, 1 to 65535 (0: any free port); default: the\n"
    "               \"server_syncronize_lock_port\" setting\n"
    "The settings file is named by NORVEX_REGISTRY (else /etc/norvex/registry.conf).\n";

int main(int argc, char** argv) {
  StartProgram();
  CServerOptions options;
  if (auto exit = ParseServerOptions(argc, argv, options, "nvxlockserver", kUsage, false)) {
    return *exit;
  }
  if (options.port < 0) {
    options.port = SettingPort("nvxlockserver", kSettingLockPort);
    if (options.port < 0) return kServerExitUsage;
  }
  return RunServer("nvxlockserver", [&] {
    CRequestServer server(options.address, options.port, ReadLockServerLimits());
    CLockServer locks(server);
    std::printf("listening on %s:%d\n", options.address.c_str(), server.Port());
    std::fflush(stdout);
    return server.Run([&](CECComClient& peer, int socket) { locks.Serve(peer, socket); });
  });
}
