/*
 * Helpers for the engine server's request handling: an empty results writer for Answer, path
 * checks that resolve a path and then test it against the server's data root and reserved places,
 * and a check of a saved connection. Each one turns a failure into a plain result (an empty path,
 * nullopt or an HRESULT with an error record) instead of throwing.
 */
#include "tools/EngineSession.h"

#include <algorithm>

#include "builder/SaStartPoint.h"
#include "platform/Beneath.h"

namespace fs = std::filesystem;

// Passed as the results of Answer when a call has nothing to send after its status.
void NoResults(CECComClient&) {}

fs::path CanonicalRoot(const std::string& folder) {
  if (folder.empty()) return {};
  std::error_code failure;
  // The error_code overload reports failure through failure instead of throwing; in either case
  // the caller gets an empty path.
  std::string root = fs::weakly_canonical(folder, failure).string();
  if (failure || root.empty()) return {};
  // Gives root the trailing "/" that IsInside and DataPathRefusal expect.
  if (root.back() != '/') root += '/';
  return root;
}

bool IsInside(const fs::path& root, const std::string& path, bool root_itself) {
  return RealPathBelow(root.string(), path, root_itself).has_value();
}

std::optional<std::string> DataPathRefusal(const fs::path& root, const std::string& path) {
  // The checks run in order: first whether the path is inside root, then whether its resolved part
  // names a reserved folder, then whether the path as sent lies in a reserved place.
  const std::optional<std::string> below = RealPathBelow(root.string(), path, true);
  if (!below) return "Data path is outside the server's data folder: " + path;
  if (const auto reserved = ReservedComponent(*below)) {
    return "Data path names the folder " + *reserved +
           ", which is reserved for the server's own use: " + path;
  }
  if (const auto place = ServerReservedPlaces().Holding(path)) {
    return "Data path " + ReservedPlaces::Refusal(path, *place);
  }
  return std::nullopt;
}

// Exceptions from the reader are caught here and become an error record with up to 100 characters
// of the error text.
HRESULT CheckSavedConnectionOf(const fs::path& data_root, int32_t order,
                               const std::string& group, const std::string& name) {
  try {
    CSaStartPoint reader;
    reader.CheckSavedConnection(data_root.string().c_str(), group.c_str(), name.c_str(), order);
  } catch (CException& failure) {
    return FailWithErrorRecord("Norvex server", failure.GetErrorString(100));
  }
  return S_OK;
}
