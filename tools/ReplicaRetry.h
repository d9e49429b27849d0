// One try of replication by retry, as the task runner's look and the
// engine server's retry thread make it: replica_lag::Replicate on the
// installation's notes (core/sharing/ReplicaLag.h), which tries the server even
// while statements leave it to the retries. With no note it is a look at
// the notes folder and opens no connection. The caller holds no lock of an
// item. Returns the reason a replica still lags as one line (the lag's
// message: items, the synchronization server's address and the system's
// reason, no password), empty when none lags; throws nothing.
#pragma once

#include <exception>
#include <string>

#include "core/sharing/ReplicaLag.h"
#include "platform/CodePage.h"

inline std::string RetryReplication() {
  std::string text;
  try {
    replica_lag::Replicate(replica_lag::Sender::kRetry);
    return text;
  } catch (CException& failure) {
    text = WideToAnsi(failure.GetErrorString(100));
  } catch (const std::exception& failure) {
    text = failure.what();
  }
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}
