#include "console/shell/ConsoleContext.h"

namespace console {

CConsoleContext::CConsoleContext(IObjectModel& model, IConsoleConfig* config)
    : model_(model), config_(config) {}

const std::shared_ptr<IConnection>& CConsoleContext::ConnectionPtr() {
  if (!connection_) connection_ = model_.NewConnection();
  return connection_;
}

IConnection& CConsoleContext::Connection() { return *ConnectionPtr(); }

}  // namespace console
