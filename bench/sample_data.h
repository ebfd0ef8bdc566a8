#pragma once

#include <filesystem>

namespace jestrel::bench {

inline constexpr int JOKES = 100000;
inline constexpr int POSTS = 20000;

// Fills a database file whose schema JestrelDatabase created with JOKES jokes of
// a realistic spread (scores, statuses, styles), POSTS posts and one engagement
// reading per delivered post, in one transaction.
void fill_sample_database(const std::filesystem::path& path);

}  // namespace jestrel::bench
