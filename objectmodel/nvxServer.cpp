/*
 * Builds the local machine's server entry from the machine's own host name.
 */
#include "objectmodel/nvxServer.h"

#include <limits.h>
#include <unistd.h>

#include "platform/CodePage.h"

std::shared_ptr<nvxServer> NewLocalMachineServer() {
  auto server = std::make_shared<nvxServer>();
  char host[HOST_NAME_MAX + 1] = {0};
  // Passing one byte less than the buffer keeps a terminating zero even when the name is cut
  // short; a failing call leaves the host empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  server->SetHost(Utf8ToWide(host));
  server->SetAlias(nvxServer::kLocalHostAlias);
  server->SetIsLocalMachine(true);
  return server;
}
