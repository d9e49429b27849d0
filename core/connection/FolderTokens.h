// Placeholders of folders inside stored texts: a connection string's
// database file, paths in settings and scripts. They keep the "\" of the
// stored form on every platform; the reader of a stored text turns them
// into local paths (CSTDFUN::ExpandPathTokens).
#pragma once

#include <string_view>

inline constexpr std::string_view kHomeToken = "[NORVEX_HOME]\\";
inline constexpr std::string_view kDataToken = "[NORVEX_DATA]\\";
inline constexpr std::string_view kDataStoreToken = "[NORVEX_DATA_STORE]\\";
