#include "tools/EngineSession.h"

#include <algorithm>

#include "platform/Beneath.h"

namespace fs = std::filesystem;

std::string ReadStr(CStream& in) {
  const char* text = in.GetStr();
  return text ? text : "";
}

std::u16string ReadWStr(CStream& in) {
  const char16_t* text = in.GetWStr();
  return text ? text : u"";
}

void NoResults(CECComClient&) {}

void SkipToEnd(CECComClient& peer) {
  for (;;) {
    int16_t tag = 0;
    peer.Get(reinterpret_cast<char*>(&tag), 2);
    if (tag == kTagEOM) return;
    peer.ClearData(tag);
  }
}

fs::path CanonicalRoot(const std::string& folder) {
  if (folder.empty()) return {};
  std::error_code failure;
  std::string root = fs::weakly_canonical(folder, failure).string();
  if (failure || root.empty()) return {};
  if (root.back() != '/') root += '/';
  return root;
}

bool IsInside(const fs::path& root, const std::string& path, bool root_itself) {
  if (root.empty() || path.empty()) return false;
  std::error_code failure;
  const fs::path wanted = fs::weakly_canonical(path, failure);
  if (failure) return false;
  const std::string base = root.string();
  std::string candidate = wanted.string();
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  candidate += '/';
  if (candidate.size() == base.size()) return root_itself && candidate == base;
  return candidate.compare(0, base.size(), base) == 0;
}

std::optional<std::string> DataPathRefusal(const fs::path& root, const std::string& path) {
  if (!IsInside(root, path, true)) return "Data path is outside the server's data folder: " + path;
  std::error_code failure;
  const std::string real = fs::weakly_canonical(path, failure).string();
  const size_t below = std::min(real.size(), root.string().size());
  if (const auto reserved = ReservedComponent(std::string_view(real).substr(below))) {
    return "Data path names the folder " + *reserved +
           ", which is reserved for the server's own use: " + path;
  }
  return std::nullopt;
}
