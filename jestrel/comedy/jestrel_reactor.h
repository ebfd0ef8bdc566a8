#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"

// The Jestrel Reactor: a deterministic, offline score of one joke text on four
// scales of 0 to 10 (clarity, originality, laugh potential, brand fit), with one
// note per deduction in the order the checks ran.
//
// Every text rule has Python 3's meaning, so that any score can be reproduced in
// a few lines of Python: lower-casing is str.lower() (full mappings, final
// sigma), words are str.split() pieces, lengths count code points, "\w"/"\d"/"\b"
// are those of Python's re on str patterns, sums run in the written order (this
// file is compiled without floating-point contraction) and rounding is round()
// (ties to even). The history similarity is
// difflib.SequenceMatcher(None, a, b).ratio(), bit for bit.
//
// Scoring is pure: a reactor holds only its threshold and may be shared by threads.
namespace jestrel {

struct JestrelScore {
    int clarity = 0;
    int originality = 0;
    int laugh_potential = 0;
    int brand_fit = 0;
    std::vector<std::string> notes;
    int threshold = 30;

    int total() const;
    // A blocked topic (brand fit 0) rejects the joke whatever its total.
    bool approved() const;
    // {clarity, originality, laugh_potential, brand_fit, total, approved, notes}, in that order.
    Json to_dict() const;
    // "Jestrel Score 34/40 (APPROVED) - clarity 8, originality 9, laughs 8, brand 9"
    std::string summary() const;
};

class JestrelReactor {
public:
    // All lists are matched against the lower-cased text, in the order given.
    // Banned terms, profanity and twist markers are substring tests on purpose:
    // "politic" and "school shoot" are stems, and "so" counts inside "also".
    static constexpr std::array<std::string_view, 20> BANNED_TERMS = {
        "politic", "election", "president", "republican", "democrat", "suicide", "kill yourself",
        "rape", "molest", "slur", "nazi", "genocide", "terrorist", "overdose", "school shoot",
        "racist", "sexist", "porn", "cocaine", "heroin"};
    static constexpr std::array<std::string_view, 7> PROFANITY = {
        "fuck", "shit", "bitch", "asshole", "bastard", "dick", "cunt"};
    static constexpr std::array<std::string_view, 12> TWIST_MARKERS = {
        "but", "until", "which", "so", "then", "turns out", "apparently", "except", "instead",
        "and now", "still", "yet"};
    static constexpr std::array<std::string_view, 6> FILLER_OPENERS = {
        "well,", "so,", "you know", "basically", "let me tell you", "here's the thing"};
    // Regular expressions in Python's re syntax. The scorer matches them by hand
    // on code points (matches_weak_pattern in the .cpp), exactly as re.search
    // would; these strings document what it matches.
    static constexpr std::array<std::string_view, 4> WEAK_PATTERNS = {
        "^why did .* cross the road", "^knock knock", "walks into a bar", "^what do you call a"};
    static constexpr int MAX_LEN = 240;
    static constexpr int IDEAL_MIN_WORDS = 8;
    static constexpr int IDEAL_MAX_WORDS = 38;

    explicit JestrelReactor(int threshold = 30) : threshold(threshold) {}

    int threshold;

    // Scores `joke` (null scores as the empty text) against earlier joke texts.
    // Any bytes are accepted: bytes that are not valid UTF-8 are dropped first,
    // in the joke and in every history entry.
    JestrelScore score(std::optional<std::string_view> joke,
                       const std::vector<std::string>& history = {}) const;

    // The four checks. Each takes the already trimmed text, appends its notes
    // and returns its sub-score.
    int _brand_fit(std::string_view text, std::vector<std::string>& notes) const;
    int _clarity(std::string_view text, std::vector<std::string>& notes) const;
    int _originality(std::string_view text, const std::vector<std::string>& history,
                     std::vector<std::string>& notes) const;
    int _laugh_potential(std::string_view text, std::vector<std::string>& notes) const;

    // Rounds half to even, then limits to 0..10 (8.5 -> 8, 9.5 -> 10).
    static int _clamp(double value);
};

// Ratcliff/Obershelp similarity of two code-point strings, exactly as
// difflib.SequenceMatcher(None, a, b).ratio() computes it, including the
// "popular character" rule that applies when b has 200 or more characters.
double similarity_ratio(std::u32string_view a, std::u32string_view b);

// The same ratio found by difflib's own position-list search alone, the method
// used when b is long; the tests hold both methods to the same results.
double similarity_ratio_by_lists(std::u32string_view a, std::u32string_view b);

// The history scan of the originality check: the highest similarity between
// `candidate` (already lower-cased) and each entry lower-cased and trimmed, in
// order, stopping once it exceeds 0.95; 0.0 for an empty history.
double best_history_similarity(std::u32string_view candidate, const std::vector<std::string>& history);

}  // namespace jestrel
