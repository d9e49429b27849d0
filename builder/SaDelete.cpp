/*
 * Runs CSaDelete's three entry points through the shared deleted-key routines, raising
 * CSaDeleteException; DeleteID publishes through RenameDel.
 */
#include "builder/SaDelete.h"

std::vector<int32_t> CSaDelete::ReadKeys(const std::string& path) {
  return deleted_keys::ReadKeys<CSaDeleteException>(path);
}

int CSaDelete::DeleteID(const char* findex, int32_t key, int synchronize) {
  try {
    deleted_keys::AddKey<CSaDeleteException>(
        settings_, findex ? findex : "", key, synchronize,
        [&](const std::string& temp, const std::string& del_path) {
          RenameDel(temp.c_str(), del_path.c_str());
        });
  } catch (const CSaDeleteException&) {
    throw;
  } catch (const CException& caught) {
    // A lock time-out keeps its own error instead of the general wrap.
    if (caught.ErrorCodeExists(kErrLockTimeout)) {
      throw CSaDeleteException(kErrLockTimeout, "DeleteID", &caught);
    }
    throw CSaDeleteException::Wrap("DeleteID", &caught);
  }
  return 0;
}

int CSaDelete::RenameDel(const char* temp_path, const char* del_path) {
  deleted_keys::Publish<CSaDeleteException>(temp_path ? temp_path : "", del_path ? del_path : "",
                                            "RenameDel");
  return 0;
}
