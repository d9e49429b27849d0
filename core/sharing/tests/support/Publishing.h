// A publish by a writer that begins right now, for tests that publish
// files by hand (core/sharing/PublishLock.h). Header-only.
#pragma once

#include <memory>

#include "core/sharing/PublishLock.h"

namespace nvx_test {

// Holds the item's publish lock until the result ends, as a writer that
// read the item's generation just now and publishes it.
inline std::unique_ptr<publish_lock::CPublish> PublishingNow(const publish_lock::CItem& item) {
  return std::make_unique<publish_lock::CPublish>(item, publish_lock::Generation(item), "test");
}

}  // namespace nvx_test
