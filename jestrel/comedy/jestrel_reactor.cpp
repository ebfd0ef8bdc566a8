#include "jestrel/comedy/jestrel_reactor.h"

#include <QChar>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "jestrel/core/text.h"

// Built with -ffp-contract=off (see jestrel/CMakeLists.txt): every sub-score is a
// running sum in double precision, and a fused multiply-add would round some of
// them differently from the Python scorer whose stored results we must reproduce.

namespace jestrel {

// ---------------------------------------------------------------------------
// Similarity: difflib's SequenceMatcher(None, a, b).ratio()
// ---------------------------------------------------------------------------
namespace {

// Computes the total size of difflib's matching blocks for one pair.
//
// difflib finds the longest common block in a pair of ranges (earliest in a,
// then earliest in b), leaving out "popular" characters of b, extends it over
// equal neighbours and recurses left and right of it. The ratio depends only on
// which block each step picks, so any search that picks the same block gives the
// same ratio, bit for bit.
//
// For short b (the usual joke against a joke) the search runs on bit sets over
// the positions of b. Once per pair, run[p][i] is built: the set of j where a
// common run of at least 2^p characters ends at (i, j), by doubling,
// run[p+1][i] = run[p][i] & (run[p][i - 2^p] << 2^p), together with the list of
// its cells for p >= 1 (few: common runs of two or more are rare between
// unrelated texts). A block of length L inside the ranges [alo, ahi) x [blo, bhi)
// ends at (i, j) exactly when a run of L ends there and i - L + 1 >= alo,
// j - L + 1 >= blo, i < ahi, j < bhi, so every recursive step is answered from
// the same tables: the highest level with a cell inside the clipped ranges, then
// a binary search for the exact length over those cells. Long texts use
// difflib's own dynamic programme over the position lists of b, which keeps
// memory small and is cheaper there.
class BlockMatcher {
public:
    // Takes the pair that the calls below work on; both views must outlive them.
    void prepare(std::u32string_view a, std::u32string_view b) {
        a_ = a;
        b_ = b;
        index_b();
    }

    // The total size of difflib's matching blocks.
    std::size_t matching_characters() {
        if (!use_bits_) return match_all([this](const Range& r) { return longest_by_lists(r); });
        return dispatch([this]<std::size_t W>() { return match_bits<W>(); });
    }

    // An upper bound of matching_characters(), much cheaper to get: the blocks
    // are in the same order in a and b, so together they form a common
    // subsequence and cannot outnumber the longest one.
    std::size_t matching_bound() {
        if (!use_bits_) return std::min(a_.size(), b_.size());
        return dispatch([this]<std::size_t W>() { return longest_common_subsequence<W>(); });
    }

    // For tests: use the position lists whatever the lengths.
    bool force_lists = false;

private:
    // Bit sets for b up to this length and a up to ROWS_LIMIT; the tables then
    // stay within a few megabytes.
    static constexpr std::size_t BITS_LIMIT = 512;
    static constexpr std::size_t ROWS_LIMIT = 4096;
    static constexpr std::uint32_t NO_CHAR = 0xFFFFFFFF;
    using Word = std::uint64_t;

    struct Range {
        std::size_t alo, ahi, blo, bhi;
    };
    struct Block {
        std::size_t i, j, size;
    };
    struct Cell {
        std::uint32_t i, j;
    };

    std::u32string_view a_, b_;
    bool use_bits_ = true;

    // Alphabet of b: a small index per distinct character.
    std::array<std::uint32_t, 128> ascii_index_{};
    std::unordered_map<char32_t, std::uint32_t> other_index_;
    std::uint32_t alphabet_ = 0;
    std::vector<std::uint32_t> count_, b_char_;
    std::vector<char> popular_;
    std::vector<std::uint32_t> a_char_;       // index of a[i] in b's alphabet; NO_CHAR if absent or popular
    std::vector<std::uint32_t> a_full_char_;  // the same with popular characters kept
    bool has_popular_ = false;

    // Bit-set search.
    std::size_t words_ = 0;                     // words per row
    std::vector<Word> masks_;                   // run[0]: per character (zero when popular), then a zero row
    std::vector<Word> full_masks_;              // per character, popular ones too (only when there are some)
    std::vector<Word> runs_;                    // run[1..]: a_.size() rows per level
    std::vector<std::vector<Cell>> cells_;      // cells of run[p], p >= 1, by row then column
    std::vector<std::uint32_t> rows_, next_rows_;  // scratch: rows with cells, this level and the next
    std::vector<char> row_hit_;                 // scratch: row has a cell at the level being extended
    std::size_t levels_ = 0;                    // run[0..levels_-1] are non-empty
    std::vector<Cell> cur_, next_;

    // Position-list search (difflib's b2j without the popular characters).
    std::vector<std::vector<std::size_t>> positions_;
    std::vector<std::size_t> prev_len_, next_len_, prev_touched_, next_touched_;

    std::vector<Range> stack_;

    void index_b() {
        ascii_index_.fill(NO_CHAR);
        other_index_.clear();
        alphabet_ = 0;
        b_char_.resize(b_.size());
        for (std::size_t j = 0; j < b_.size(); ++j) {
            const char32_t c = b_[j];
            if (c < 128) {
                if (ascii_index_[c] == NO_CHAR) ascii_index_[c] = alphabet_++;
                b_char_[j] = ascii_index_[c];
            } else {
                const auto [it, inserted] = other_index_.try_emplace(c, alphabet_);
                if (inserted) ++alphabet_;
                b_char_[j] = it->second;
            }
        }
        // difflib's autojunk: in a b of 200 or more, a character seen more than
        // len(b) // 100 + 1 times takes no part in the search for the longest block.
        popular_.assign(alphabet_ + 1, 0);
        has_popular_ = false;
        if (b_.size() >= 200) {
            count_.assign(alphabet_, 0);
            for (std::uint32_t k : b_char_) ++count_[k];
            const std::size_t ntest = b_.size() / 100 + 1;
            for (std::uint32_t k = 0; k < alphabet_; ++k) {
                popular_[k] = count_[k] > ntest;
                has_popular_ = has_popular_ || popular_[k];
            }
        }
        a_char_.resize(a_.size());
        a_full_char_.resize(a_.size());
        for (std::size_t i = 0; i < a_.size(); ++i) {
            const char32_t c = a_[i];
            std::uint32_t k = NO_CHAR;
            if (c < 128) {
                k = ascii_index_[c];
            } else if (!other_index_.empty()) {
                const auto it = other_index_.find(c);
                if (it != other_index_.end()) k = it->second;
            }
            a_full_char_[i] = k;
            a_char_[i] = (k != NO_CHAR && popular_[k]) ? NO_CHAR : k;
        }

        use_bits_ = !force_lists && b_.size() <= BITS_LIMIT && a_.size() <= ROWS_LIMIT;
        if (use_bits_) {
            words_ = std::max<std::size_t>(1, (b_.size() + 63) / 64);
            masks_.assign((alphabet_ + 1) * words_, 0);
            for (std::size_t j = 0; j < b_.size(); ++j)
                if (!popular_[b_char_[j]]) masks_[b_char_[j] * words_ + j / 64] |= Word{1} << (j % 64);
            if (has_popular_) {
                full_masks_.assign(alphabet_ * words_, 0);
                for (std::size_t j = 0; j < b_.size(); ++j) full_masks_[b_char_[j] * words_ + j / 64] |= Word{1} << (j % 64);
            }
        } else {
            positions_.assign(alphabet_, {});
            for (std::size_t j = 0; j < b_.size(); ++j)
                if (!popular_[b_char_[j]]) positions_[b_char_[j]].push_back(j);
            prev_len_.assign(b_.size() + 1, 0);
            next_len_.assign(b_.size() + 1, 0);
        }
    }

    // get_matching_blocks: the longest block of each pair of ranges, then the
    // ranges left and right of it. Only the total size is needed.
    template <typename Search>
    std::size_t match_all(Search search) {
        std::size_t total = 0;
        stack_.clear();
        stack_.push_back({0, a_.size(), 0, b_.size()});
        while (!stack_.empty()) {
            const Range r = stack_.back();
            stack_.pop_back();
            Block x = search(r);
            // Extend over equal characters on both sides, popular ones included.
            while (x.i > r.alo && x.j > r.blo && a_[x.i - 1] == b_[x.j - 1]) {
                --x.i;
                --x.j;
                ++x.size;
            }
            while (x.i + x.size < r.ahi && x.j + x.size < r.bhi && a_[x.i + x.size] == b_[x.j + x.size]) ++x.size;
            if (x.size == 0) continue;
            total += x.size;
            if (r.alo < x.i && r.blo < x.j) stack_.push_back({r.alo, x.i, r.blo, x.j});
            if (x.i + x.size < r.ahi && x.j + x.size < r.bhi) stack_.push_back({x.i + x.size, r.ahi, x.j + x.size, r.bhi});
        }
        return total;
    }

    template <typename F>
    std::size_t dispatch(F f) {
        switch (words_) {
        case 1: return f.template operator()<1>();
        case 2: return f.template operator()<2>();
        case 3: return f.template operator()<3>();
        case 4: return f.template operator()<4>();
        case 5: return f.template operator()<5>();
        case 6: return f.template operator()<6>();
        case 7: return f.template operator()<7>();
        default: return f.template operator()<8>();
        }
    }

    // Longest common subsequence of a and b, popular characters included, by
    // the bit-parallel recurrence V' = (V + (V & M)) | (V & ~M) over the
    // positions of b (Allison-Dix, Hyyro): the zero bits of V count it.
    template <std::size_t W>
    std::size_t longest_common_subsequence() {
        const std::vector<Word>& masks = has_popular_ ? full_masks_ : masks_;
        std::array<Word, W> v;
        v.fill(~Word{0});
        for (std::size_t i = 0; i < a_.size(); ++i) {
            const std::uint32_t k = a_full_char_[i];
            if (k == NO_CHAR) continue;
            const Word* m = &masks[k * W];
            Word carry = 0;
            for (std::size_t w = 0; w < W; ++w) {
                const Word u = v[w] & m[w];
                const Word sum = v[w] + u;
                const Word total = sum + carry;
                carry = static_cast<Word>(sum < u) | static_cast<Word>(total < sum);
                v[w] = total | (v[w] & ~m[w]);
            }
        }
        std::size_t zeros = 0;
        for (std::size_t w = 0; w < W; ++w) {
            const std::size_t bits = std::min<std::size_t>(64, b_.size() - std::min(b_.size(), w * 64));
            const Word used = bits == 64 ? ~Word{0} : (Word{1} << bits) - 1;
            zeros += static_cast<std::size_t>(std::popcount(~v[w] & used));
        }
        return zeros;
    }

    // difflib's find_longest_match before its extension loops: the row-by-row
    // dynamic programme over the positions in b of each character of a.
    Block longest_by_lists(const Range& r) {
        Block best{r.alo, r.blo, 0};
        for (std::size_t i = r.alo; i < r.ahi; ++i) {
            if (a_char_[i] != NO_CHAR) {
                const std::vector<std::size_t>& js = positions_[a_char_[i]];
                for (auto it = std::lower_bound(js.begin(), js.end(), r.blo); it != js.end() && *it < r.bhi; ++it) {
                    const std::size_t j = *it;
                    const std::size_t k = (j > 0 ? prev_len_[j - 1] : 0) + 1;
                    next_len_[j] = k;
                    next_touched_.push_back(j);
                    if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
                }
            }
            for (std::size_t j : prev_touched_) prev_len_[j] = 0;
            prev_touched_.clear();
            std::swap(prev_len_, next_len_);
            std::swap(prev_touched_, next_touched_);
        }
        for (std::size_t j : prev_touched_) prev_len_[j] = 0;
        prev_touched_.clear();
        return best;
    }

    // run[p][i] for p >= 0; rows of W words.
    template <std::size_t W>
    const Word* run(std::size_t p, std::size_t i) const {
        if (p == 0) return &masks_[(a_char_[i] == NO_CHAR ? alphabet_ : a_char_[i]) * W];
        return &runs_[((p - 1) * a_.size() + i) * W];
    }

    template <std::size_t W>
    bool has_bit(std::size_t p, std::size_t i, std::size_t j) const {
        return (run<W>(p, i)[j / 64] >> (j % 64)) & 1;
    }

    template <std::size_t W>
    void build_runs() {
        const std::size_t la = a_.size();
        levels_ = 0;
        rows_.clear();
        row_hit_.assign(la, 0);
        for (std::size_t i = 0; i < la; ++i) {
            if (a_char_[i] == NO_CHAR) continue;
            rows_.push_back(static_cast<std::uint32_t>(i));
            row_hit_[i] = 1;
        }
        if (rows_.empty()) return;
        levels_ = 1;
        for (std::size_t p = 0; (std::size_t{2} << p) <= std::min(la, b_.size()); ++p) {
            const std::size_t len = std::size_t{1} << p, q = len / 64, s = len % 64;
            runs_.resize((p + 1) * la * W);
            Word* level = &runs_[p * la * W];
            std::fill(level, level + la * W, 0);
            if (cells_.size() < p + 2) cells_.resize(p + 2);
            std::vector<Cell>& cells = cells_[p + 1];
            cells.clear();
            next_rows_.clear();
            for (std::uint32_t i : rows_) {
                // Both halves of a run of 2^(p+1) must be runs of 2^p.
                if (i < len || !row_hit_[i - len]) continue;
                const Word* here = run<W>(p, i);
                const Word* before = run<W>(p, i - len);
                Word* out = level + std::size_t{i} * W;
                Word any = 0;
                if (q == 0) {  // the usual case: runs shorter than a word
                    any |= out[0] = here[0] & (before[0] << s);
                    for (std::size_t w = 1; w < W; ++w)
                        any |= out[w] = here[w] & ((before[w] << s) | (before[w - 1] >> (64 - s)));
                } else {
                    for (std::size_t w = q; w < W; ++w) {
                        Word v = before[w - q] << s;
                        if (s != 0 && w > q) v |= before[w - q - 1] >> (64 - s);
                        any |= out[w] = here[w] & v;
                    }
                }
                if (any == 0) continue;
                next_rows_.push_back(i);
                for (std::size_t w = 0; w < W; ++w)
                    for (Word bits = out[w]; bits != 0; bits &= bits - 1)
                        cells.push_back({i, static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits))});
            }
            for (std::uint32_t i : rows_) row_hit_[i] = 0;
            if (cells.empty()) break;
            levels_ = p + 2;
            std::swap(rows_, next_rows_);
            for (std::uint32_t i : rows_) row_hit_[i] = 1;
        }
    }

    template <std::size_t W>
    std::size_t match_bits() {
        build_runs<W>();
        return match_all([this](const Range& r) { return longest_by_bits<W>(r); });
    }

    template <std::size_t W>
    Block longest_by_bits(const Range& r) {
        const Block none{r.alo, r.blo, 0};
        const std::size_t span = std::min(r.ahi - r.alo, r.bhi - r.blo);
        if (span == 0 || levels_ == 0) return none;

        // The highest level of two or more with a cell inside the clipped ranges.
        std::size_t level = 0;
        cur_.clear();
        for (std::size_t p = std::min<std::size_t>(levels_, static_cast<std::size_t>(std::bit_width(span))); p-- > 1;) {
            const std::size_t len = std::size_t{1} << p;
            const std::size_t first_row = r.alo + len - 1, first_col = r.blo + len - 1;
            const std::vector<Cell>& cells = cells_[p];
            auto it = std::lower_bound(cells.begin(), cells.end(), first_row,
                                       [](const Cell& c, std::size_t row) { return c.i < row; });
            for (; it != cells.end() && it->i < r.ahi; ++it)
                if (it->j >= first_col && it->j < r.bhi) cur_.push_back(*it);
            if (!cur_.empty()) {
                level = p;
                break;
            }
        }

        if (cur_.empty()) {
            // No run of two: the block is the first equal pair, by row then column.
            const std::size_t wlo = r.blo / 64, whi = (r.bhi - 1) / 64;
            const Word lo_mask = ~Word{0} << (r.blo % 64);
            const Word hi_mask = r.bhi % 64 == 0 ? ~Word{0} : (Word{1} << (r.bhi % 64)) - 1;
            for (std::size_t i = r.alo; i < r.ahi; ++i) {
                if (a_char_[i] == NO_CHAR) continue;
                const Word* row = run<W>(0, i);
                for (std::size_t w = wlo; w <= whi; ++w) {
                    Word bits = row[w];
                    if (w == wlo) bits &= lo_mask;
                    if (w == whi) bits &= hi_mask;
                    if (bits != 0) return {i, w * 64 + static_cast<std::size_t>(std::countr_zero(bits)), 1};
                }
            }
            return none;
        }

        // Binary search for the exact length between 2^level and 2^(level+1):
        // a cell keeps a block of length + step when a run of step ends where
        // its run of length starts, still inside the ranges.
        std::size_t length = std::size_t{1} << level;
        for (std::size_t q = level; q-- > 0;) {
            const std::size_t step = std::size_t{1} << q;
            if (length + step > span) continue;
            const std::size_t first_row = r.alo + length + step - 1, first_col = r.blo + length + step - 1;
            next_.clear();
            for (const Cell& c : cur_)
                if (c.i >= first_row && c.j >= first_col && has_bit<W>(q, c.i - length, c.j - length)) next_.push_back(c);
            if (!next_.empty()) {
                std::swap(cur_, next_);
                length += step;
            }
        }
        // Cells are in row-major order: the first is the earliest in a, then in b.
        const Cell& c = cur_.front();
        return {c.i + 1 - length, c.j + 1 - length, length};
    }
};

double ratio_from(std::size_t matches, std::size_t la, std::size_t lb) {
    const std::size_t length = la + lb;
    if (length == 0) return 1.0;
    return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

}  // namespace

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
    BlockMatcher matcher;
    matcher.prepare(a, b);
    return ratio_from(matcher.matching_characters(), a.size(), b.size());
}

double similarity_ratio_by_lists(std::u32string_view a, std::u32string_view b) {
    BlockMatcher matcher;
    matcher.force_lists = true;
    matcher.prepare(a, b);
    return ratio_from(matcher.matching_characters(), a.size(), b.size());
}

namespace {

// The history scan. With no `cuts` it returns the exact maximum. With cuts (in
// ascending order) it only keeps the band of the maximum right: the result lies
// between the same two cuts as the exact maximum, which is all the originality
// check looks at, and it ends once the maximum reaches the last cut.
//
// Entries are skipped when their ratio provably cannot raise the maximum, or
// cannot lift it into a higher band. The bounds go through ratio_from like the
// ratio itself, which is monotonic in the number of matches, so they are exact.
double scan_history(std::u32string_view candidate, const std::vector<std::string>& history,
                    std::initializer_list<double> cuts) {
    BlockMatcher matcher;
    std::u32string lowered;
    double best = 0.0;
    const auto irrelevant = [&](double most) {
        if (most <= best) return true;
        for (double cut : cuts)
            if (best < cut) return most < cut;
        return false;
    };
    for (const std::string& entry : history) {
        if (std::all_of(entry.begin(), entry.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            lowered.clear();  // the common case, without the general decoder
            for (char c : entry) lowered.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else {
            lowered = text::py::lower(text::py::decode(entry));
        }
        const std::u32string_view b = text::py::strip(lowered);
        const std::size_t la = candidate.size(), lb = b.size();
        if (la + lb > 0) {
            if (irrelevant(ratio_from(std::min(la, lb), la, lb))) continue;
            matcher.prepare(candidate, b);
            if (irrelevant(ratio_from(matcher.matching_bound(), la, lb))) continue;
        } else {
            matcher.prepare(candidate, b);
        }
        best = std::max(best, ratio_from(matcher.matching_characters(), la, lb));
        if (best > 0.95) break;
        if (cuts.size() > 0 && best >= *(cuts.end() - 1)) break;
    }
    return best;
}

}  // namespace

double best_history_similarity(std::u32string_view candidate, const std::vector<std::string>& history) {
    return scan_history(candidate, history, {});
}

// ---------------------------------------------------------------------------
// JestrelScore
// ---------------------------------------------------------------------------

int JestrelScore::total() const { return clarity + originality + laugh_potential + brand_fit; }

bool JestrelScore::approved() const { return total() >= threshold && brand_fit > 0; }

Json JestrelScore::to_dict() const {
    Json d = Json::object();
    d["clarity"] = clarity;
    d["originality"] = originality;
    d["laugh_potential"] = laugh_potential;
    d["brand_fit"] = brand_fit;
    d["total"] = total();
    d["approved"] = approved();
    d["notes"] = notes;
    return d;
}

std::string JestrelScore::summary() const {
    return "Jestrel Score " + std::to_string(total()) + "/40 (" + (approved() ? "APPROVED" : "REJECTED") +
           ") - clarity " + std::to_string(clarity) + ", originality " + std::to_string(originality) +
           ", laughs " + std::to_string(laugh_potential) + ", brand " + std::to_string(brand_fit);
}

// ---------------------------------------------------------------------------
// JestrelReactor
// ---------------------------------------------------------------------------
namespace {

using text::py::decode;
using text::py::lower;
using text::py::split;

std::u32string widen(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

bool contains(std::u32string_view hay, std::string_view needle) { return hay.find(widen(needle)) != hay.npos; }

bool starts_with(std::u32string_view hay, std::string_view prefix) {
    return hay.size() >= prefix.size() && hay.compare(0, prefix.size(), widen(prefix)) == 0;
}

std::size_t distinct_count(const std::vector<std::u32string_view>& words) {
    return std::unordered_set<std::u32string_view>(words.begin(), words.end()).size();
}

// The four weak patterns as re.search would run them on the lower-cased text:
// "^" is the start of the text and ".*" runs over anything but "\n".
bool matches_weak_pattern(std::u32string_view low) {
    static constexpr std::string_view why = "why did ", road = " cross the road";
    if (starts_with(low, why)) {
        const std::size_t at = low.find(widen(road), why.size());
        if (at != low.npos && low.substr(why.size(), at - why.size()).find(U'\n') == low.npos) return true;
    }
    return starts_with(low, "knock knock") || contains(low, "walks into a bar") ||
           starts_with(low, "what do you call a");
}

// The maximal runs of word characters ("\w+") of a text: a "\b...\b" match of a
// pattern made of word characters is exactly one such run.
std::vector<std::pair<std::size_t, std::size_t>> word_runs(std::u32string_view s) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!text::py::is_word_char(s[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < s.size() && text::py::is_word_char(s[i])) ++i;
        runs.emplace_back(start, i);
    }
    return runs;
}

bool run_is(std::u32string_view s, std::pair<std::size_t, std::size_t> run, std::string_view word) {
    return s.substr(run.first, run.second - run.first) == widen(word);
}

// \b(?:\d+|percent|nine|three|two)\b
bool has_number_word(std::u32string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
    for (const auto& run : runs) {
        const std::u32string_view w = s.substr(run.first, run.second - run.first);
        if (std::all_of(w.begin(), w.end(), text::py::is_decimal_digit)) return true;
        for (std::string_view word : {"percent", "nine", "three", "two"})
            if (run_is(s, run, word)) return true;
    }
    return false;
}

// \b(?:very|really|just so)\b: "just so" is the run "just", one blank (U+0020),
// then the run "so".
bool has_intensifier(std::u32string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (run_is(s, runs[k], "very") || run_is(s, runs[k], "really")) return true;
        if (run_is(s, runs[k], "just") && k + 1 < runs.size() && s[runs[k].second] == U' ' &&
            runs[k + 1].first == runs[k].second + 1 && run_is(s, runs[k + 1], "so"))
            return true;
    }
    return false;
}

}  // namespace

JestrelScore JestrelReactor::score(std::optional<std::string_view> joke,
                                   const std::vector<std::string>& history) const {
    const std::string text = text::trim(text::drop_invalid_utf8(joke.value_or(std::string_view{})));
    JestrelScore result;
    result.threshold = threshold;
    result.brand_fit = _brand_fit(text, result.notes);
    result.clarity = _clarity(text, result.notes);
    result.originality = _originality(text, history, result.notes);
    result.laugh_potential = _laugh_potential(text, result.notes);
    return result;
}

int JestrelReactor::_brand_fit(std::string_view text_utf8, std::vector<std::string>& notes) const {
    const std::u32string text = decode(text_utf8);
    const std::u32string low = lower(text);
    for (std::string_view term : BANNED_TERMS) {
        if (contains(low, term)) {
            notes.push_back("Blocked topic: '" + std::string(term) + "'");
            return 0;
        }
    }
    double s = 9.0;
    if (std::any_of(PROFANITY.begin(), PROFANITY.end(), [&](std::string_view w) { return contains(low, w); })) {
        s -= 4;
        notes.emplace_back("Profanity dulls the studio-grade tone");
    }
    if (std::any_of(text.begin(), text.end(), [](char32_t c) { return c == U'#' || (c >= 0x1F000 && c <= 0x1FAFF); })) {
        s -= 2;
        notes.emplace_back("Hashtags/emoji belong in the caption, not the joke");
    }
    if (text.size() > static_cast<std::size_t>(MAX_LEN)) {
        s -= 2;
        notes.push_back("Over " + std::to_string(MAX_LEN) + " characters for cross-platform posting");
    }
    return _clamp(s);
}

int JestrelReactor::_clarity(std::string_view text_utf8, std::vector<std::string>& notes) const {
    const std::u32string text = decode(text_utf8);
    const std::vector<std::u32string_view> words = split(text);
    if (words.empty()) {
        notes.emplace_back("Empty joke");
        return 0;
    }
    double s = 10.0;
    const std::size_t n = words.size();
    if (n < static_cast<std::size_t>(IDEAL_MIN_WORDS)) {
        s -= static_cast<double>(IDEAL_MIN_WORDS - static_cast<int>(n)) * 0.8;
        notes.emplace_back("Too short to land a setup");
    } else if (n > static_cast<std::size_t>(IDEAL_MAX_WORDS)) {
        s -= static_cast<double>(n - IDEAL_MAX_WORDS) * 0.35;
        notes.emplace_back("Long for a one-liner; trim the setup");
    }
    if (std::count(text.begin(), text.end(), U',') > 3 || text.find(U';') != text.npos) {
        s -= 1.5;
        notes.emplace_back("Too many clauses; punchline gets buried");
    }
    const std::u32string low = lower(text);
    if (std::any_of(FILLER_OPENERS.begin(), FILLER_OPENERS.end(),
                    [&](std::string_view f) { return starts_with(low, f); })) {
        s -= 1.5;
        notes.emplace_back("Filler opener wastes the first beat");
    }
    const auto long_words = std::count_if(words.begin(), words.end(), [](std::u32string_view w) { return w.size() > 13; });
    if (long_words > 0) {
        s -= std::min(2.0, 0.7 * static_cast<double>(long_words));
        notes.emplace_back("Tongue-twister words hurt instant comprehension");
    }
    const char32_t last = text.back();  // words exist, so the text is not empty
    if (last != U'.' && last != U'!' && last != U'?') s -= 0.5;
    return _clamp(s);
}

int JestrelReactor::_originality(std::string_view text_utf8, const std::vector<std::string>& history,
                                 std::vector<std::string>& notes) const {
    const std::u32string low = lower(decode(text_utf8));
    double s = 9.0;
    if (matches_weak_pattern(low)) {
        s -= 4;
        notes.emplace_back("Recycled joke skeleton");
    }
    // Only the band of the best similarity matters here, which lets the scan skip
    // most entries without computing their ratio.
    const double best = scan_history(low, history, {0.55, 0.7, 0.9});
    if (best >= 0.9) {
        notes.emplace_back("Near-duplicate of a previous joke");
        return 0;
    }
    if (best >= 0.7) {
        s -= 5;
        notes.emplace_back("Very close to a previous joke");
    } else if (best >= 0.55) {
        s -= 2.5;
        notes.emplace_back("Overlaps a previous premise");
    }
    const std::vector<std::u32string_view> words = split(low);
    const double ratio = static_cast<double>(distinct_count(words)) / static_cast<double>(std::max<std::size_t>(words.size(), 1));
    if (ratio < 0.7) {
        s -= 1.5;
        notes.emplace_back("Repeats its own words");
    }
    return _clamp(s);
}

int JestrelReactor::_laugh_potential(std::string_view text_utf8, std::vector<std::string>& notes) const {
    const std::u32string text = decode(text_utf8);
    const std::u32string low = lower(text);
    const std::vector<std::u32string_view> words = split(low);
    const std::size_t n = words.size();
    double s = 5.0;
    if (std::any_of(TWIST_MARKERS.begin(), TWIST_MARKERS.end(), [&](std::string_view m) { return contains(low, m); })) {
        s += 2;
    } else {
        notes.emplace_back("No comedic turn detected; add a twist");
    }
    const auto tail_from = static_cast<std::size_t>(static_cast<double>(n) * 0.66);
    const bool long_tail_word = std::any_of(words.begin() + static_cast<std::ptrdiff_t>(tail_from), words.end(), [](std::u32string_view w) {
        const auto trimmed = [](char32_t c) { return c == U'.' || c == U',' || c == U'!' || c == U'?'; };
        while (!w.empty() && trimmed(w.front())) w.remove_prefix(1);
        while (!w.empty() && trimmed(w.back())) w.remove_suffix(1);
        return w.size() > 4;
    });
    if (long_tail_word) s += 1;
    if (n >= 9 && n <= 28) s += 1.5;
    const auto runs = word_runs(low);
    if (has_number_word(low, runs)) s += 0.5;
    if (has_intensifier(low, runs)) {
        s -= 1;
        notes.emplace_back("Intensifiers weaken the punch");
    }
    if (!text.empty() && text.back() == U'?') {
        s -= 1;
        notes.emplace_back("Question endings often lack a punchline");
    }
    if (distinct_count(words) < 6) s -= 2;
    return _clamp(s);
}

int JestrelReactor::_clamp(double value) {
    if (std::isnan(value)) return 0;
    // Round half to even on the value as computed, like Python's round().
    const double floor = std::floor(value);
    const double fraction = value - floor;  // exact for every finite double
    double rounded = floor;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1.0;
    if (rounded < 0.0) return 0;
    if (rounded > 10.0) return 10;
    return static_cast<int>(rounded);
}

}  // namespace jestrel
