// The edit measures of the search engine's fuzzy terms, on UTF-16 words.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string_view>

// The Levenshtein distance, and that distance x 100 / the sum of both
// lengths (0 for two empty words).
int32_t EditDistanceW(std::u16string_view a, std::u16string_view b);
int32_t SimilarityW(std::u16string_view a, std::u16string_view b);
