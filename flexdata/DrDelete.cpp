/*
 * Adds a key to a part's deleted-key list by handing the work to deleted_keys::AddKey, with
 * RenameDel as the step that puts the finished list in place. GuardMethod turns failures into the
 * DrDelete exceptions.
 */
#include "flexdata/DrDelete.h"

#include <string>

#include "core/sharing/DeletedKeys.h"
#include "core/Guard.h"

int CDrDelete::DeleteID(const char* name, int32_t key, int synchronize) {
  return GuardMethod<CDrDeleteException, CDrDeleteUnknownException>("DeleteID", [&] {
    try {
      deleted_keys::AddKey<CDrDeleteException>(
          *Settings, name ? name : "", key, synchronize,
          [&](const std::string& temp, const std::string& del_path) {
            RenameDel(temp.c_str(), del_path.c_str());
          });
    } catch (const CDrDeleteException&) {
      throw;
    } catch (const CException& caught) {
      // Only a lock time-out is rewrapped as error 42 with its cause; any other CException passes
      // on to GuardMethod.
      if (!caught.ErrorCodeExists(kErrLockTimeout)) throw;
      throw CDrDeleteException(kErrLockTimeout, "DeleteID", &caught);
    }
    return 0;
  });
}

int CDrDelete::RenameDel(const char* temp_path, const char* del_path) {
  deleted_keys::Publish<CDrDeleteException>(temp_path ? temp_path : "", del_path ? del_path : "",
                                            "DeleteID");
  return 0;
}

int32_t CDrDelete::FindKeyPosition(const int32_t* keys, int32_t key, int32_t count) {
  return deleted_keys::FindKeyPosition(keys, key, count);
}
