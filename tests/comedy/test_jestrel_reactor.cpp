#include "jestrel/comedy/jestrel_reactor.h"
#include "jestrel/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Expected values come from the Python scorer whose stored results this one
// must reproduce (ratios printed with repr, so they are exact doubles).
namespace jestrel {
namespace {

using Notes = std::vector<std::string>;

std::string utf8(std::u32string_view s) { return text::py::encode(s); }

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Example {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::string> history;
    int threshold;
    int clarity, originality, laugh_potential, brand_fit;
    bool approved;
    Notes notes;
};

TEST(JestrelReactorTest, WorkedExamplesScoreAsTheyAlwaysHave) {
    const std::string desk = "My mixing desk has forty faders, but only one of them controls my mood.";
    const Example examples[] = {
        {"empty", "", {}, 30, 0, 8, 3, 9, false,
         {"Empty joke", "Repeats its own words", "No comedic turn detected; add a twist"}},
        {"null", std::nullopt, {}, 30, 0, 8, 3, 9, false,
         {"Empty joke", "Repeats its own words", "No comedic turn detected; add a twist"}},
        {"clean", desk, {}, 30, 10, 9, 10, 9, true, {}},
        {"filler and intensifier", "Well, I tried to tune my guitar, but the tuner was also very out of tune.", {}, 30,
         8, 9, 8, 9, true, {"Filler opener wastes the first beat", "Intensifiers weaken the punch"}},
        {"question", "Is it me or is the snare drum always louder on Mondays?", {}, 30, 10, 9, 6, 9, true,
         {"No comedic turn detected; add a twist", "Question endings often lack a punchline"}},
        {"skeleton", "Why did the bassist cross the road? To find the downbeat.", {}, 30, 10, 5, 8, 9, true,
         {"Recycled joke skeleton", "No comedic turn detected; add a twist"}},
        {"blocked inside a word", "I slurp my coffee so loudly that the neighbours think I run a podcast.", {}, 0,
         10, 9, 10, 0, false, {"Blocked topic: 'slur'"}},
        {"twist inside a word", "My cat also plays drums in a band.", {}, 30, 10, 9, 7, 9, true, {}},
        {"near-duplicate", desk, {"  " + std::string("MY MIXING DESK HAS FORTY FADERS, BUT ONLY ONE OF THEM CONTROLS MY MOOD.") + "\n"},
         30, 10, 0, 10, 9, false, {"Near-duplicate of a previous joke"}},
        {"very close (0.708)", desk, {"My mixing desk has sixty faders and only one controls the coffee machine."}, 30,
         10, 4, 10, 9, true, {"Very close to a previous joke"}},
        {"surrounding blanks are trimmed", " \t" + desk + "\u00a0\n", {}, 30, 10, 9, 10, 9, true, {}},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.name);
        const JestrelScore s = JestrelReactor(e.threshold).score(e.text, e.history);
        EXPECT_EQ(s.clarity, e.clarity);
        EXPECT_EQ(s.originality, e.originality);
        EXPECT_EQ(s.laugh_potential, e.laugh_potential);
        EXPECT_EQ(s.brand_fit, e.brand_fit);
        EXPECT_EQ(s.total(), e.clarity + e.originality + e.laugh_potential + e.brand_fit);
        EXPECT_EQ(s.approved(), e.approved);
        EXPECT_EQ(s.threshold, e.threshold);
        EXPECT_EQ(s.notes, e.notes);
    }
}

TEST(JestrelReactorTest, DictAndSummaryKeepTheirShape) {
    const JestrelScore s = JestrelReactor(35).score("Well, I tried to tune my guitar, but the tuner was also very out of tune.");
    EXPECT_EQ(s.to_dict().dump(),
              R"({"clarity":8,"originality":9,"laugh_potential":8,"brand_fit":9,"total":34,"approved":false,)"
              R"("notes":["Filler opener wastes the first beat","Intensifiers weaken the punch"]})");
    EXPECT_EQ(s.summary(), "Jestrel Score 34/40 (REJECTED) - clarity 8, originality 9, laughs 8, brand 9");
    EXPECT_EQ(JestrelReactor().score("My cat also plays drums in a band.").summary(),
              "Jestrel Score 35/40 (APPROVED) - clarity 10, originality 9, laughs 7, brand 9");
}

TEST(JestrelReactorTest, ClampRoundsHalfToEvenThenLimits) {
    const std::pair<double, int> cases[] = {
        {8.5, 8}, {9.5, 10}, {6.5, 6}, {7.5, 8}, {0.5, 0}, {-0.5, 0}, {-3.0, 0}, {10.5, 10}, {12.0, 10},
        {0.49999999999999994, 0}, {2.5000000000000004, 3}, {7.499999999999999, 7}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(JestrelReactor::_clamp(value), expected) << value;
}

TEST(JestrelReactorTest, LowerCasingFollowsFullUnicodeMappingsAndFinalSigma) {
    const std::pair<std::u32string, std::u32string> cases[] = {
        {U"\u0130", U"i\u0307"},                      // one character becomes two
        {U"\u03a3\u0391\u03a3", U"\u03c3\u03b1\u03c2"},  // ΣΑΣ -> σας
        {U"\u03a3", U"\u03c3"},
        {U"\u0391\u03a3'", U"\u03b1\u03c2'"},           // apostrophe is case-ignorable
        {U"\u0391\u03a3'\u0391", U"\u03b1\u03c3'\u03b1"},
        {U"1\u03a3", U"1\u03c3"},
        {U"\u24b6\u03a3", U"\u24d0\u03c2"},             // a circled letter is cased
        {U"\u0391\u03a3\u0301 \u0392", U"\u03b1\u03c2\u0301 \u03b2"},
        {U"\u03a3.\u03a3", U"\u03c3.\u03c2"},
        {U"\u01c5\u1e9e\u212a", U"\u01c6\u00dfk"},       // title case, capital sharp s, Kelvin sign
        {U"\ufb03ABC", U"\ufb03abc"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::py::lower(in), out) << utf8(in);
}

TEST(JestrelReactorTest, WordsSplitAtUnicodeWhiteSpaceOnly) {
    const auto words = text::py::split(U" a\u00a0b\u3000c\u2003d\u200be\u2028f\u0085g ");
    const std::vector<std::u32string_view> expected = {U"a", U"b", U"c", U"d\u200be", U"f", U"g"};
    EXPECT_EQ(words, expected);
    // Seven words, two of them parted by NBSP and an ideographic space.
    const JestrelReactor reactor;
    Notes notes;
    reactor._clarity("one\u00a0two\u3000three four five six seven.", notes);
    EXPECT_EQ(notes, Notes{"Too short to land a setup"});
}

TEST(JestrelReactorTest, LengthsCountCodePoints) {
    const JestrelReactor reactor;
    for (int n : {240, 241}) {
        Notes notes;
        const int fit = reactor._brand_fit(repeat("\u00e9", n), notes);  // two bytes each
        EXPECT_EQ(fit, n == 240 ? 9 : 7) << n;
        EXPECT_EQ(notes, n == 240 ? Notes{} : Notes{"Over 240 characters for cross-platform posting"});
    }
    for (int n : {13, 14}) {
        Notes notes;
        reactor._clarity("The " + repeat("\u00e9", n) + " landed on my snare drum during the very long solo.", notes);
        EXPECT_EQ(notes.empty(), n == 13) << n;
    }
}

TEST(JestrelReactorTest, EmojiRangeAndHashtagsCostBrandPoints) {
    const std::pair<char32_t, bool> cases[] = {
        {0x1EFFF, false}, {0x1F000, true}, {0x1F600, true}, {0x1FAFF, true}, {0x1FB00, false}, {U'#', true}};
    const JestrelReactor reactor;
    for (const auto& [c, costs] : cases) {
        Notes notes;
        const int fit = reactor._brand_fit("drum solo " + utf8(std::u32string(1, c)), notes);
        EXPECT_EQ(fit, costs ? 7 : 9) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(notes == Notes{"Hashtags/emoji belong in the caption, not the joke"}, costs);
    }
}

TEST(JestrelReactorTest, BrandFitStopsAtTheFirstBannedTermInListOrder) {
    const JestrelReactor reactor;
    Notes notes;
    // "heroin" appears first in the text, "politic" first in the list.
    EXPECT_EQ(reactor._brand_fit("Heroin and POLITICS, the band.", notes), 0);
    EXPECT_EQ(notes, Notes{"Blocked topic: 'politic'"});
    notes.clear();
    EXPECT_EQ(reactor._brand_fit("This shit is a bastard of a riff.", notes), 5);
    EXPECT_EQ(notes, Notes{"Profanity dulls the studio-grade tone"});
}

TEST(JestrelReactorTest, NumberAndIntensifierWordsNeedWordBoundaries) {
    // 5 + 1 + 1.5 - 1 for the question mark is 6.5, which rounds to 6; a number
    // word adds 0.5 and makes it 7. Digits are any Unicode decimal digits.
    const std::string before = "Is it me or is the snare drum always louder on ";
    const std::pair<std::string, int> numbers[] = {
        {"Mondays?", 6}, {"\u0663 Mondays?", 7}, {"\u0661\u0662\u0663\u0664 Mondays?", 7},
        {"\u0663x Mondays?", 6}, {"3% Mondays?", 7}, {"x_3 Mondays?", 6}, {"Nine Mondays?", 7},
        {"ninety Mondays?", 6}, {"two-thirds of Mondays?", 7}};
    const JestrelReactor reactor;
    for (const auto& [tail, expected] : numbers) {
        Notes notes;
        EXPECT_EQ(reactor._laugh_potential(before + tail, notes), expected) << tail;
    }
    const std::pair<std::string, bool> intensifiers[] = {
        {"It was just so loud.", true}, {"It was JUST SO loud.", true}, {"It was just  so loud.", false},
        {"It was just\tso loud.", false}, {"It was really loud.", true}, {"It was reallyloud.", false},
        {"It was very_loud.", false}, {"It was (very) loud.", true}, {"Every drum.", false}};
    for (const auto& [text, flagged] : intensifiers) {
        Notes notes;
        reactor._laugh_potential(text, notes);
        const bool noted = std::find(notes.begin(), notes.end(), "Intensifiers weaken the punch") != notes.end();
        EXPECT_EQ(noted, flagged) << text;
    }
}

TEST(JestrelReactorTest, WeakPatternsAnchorAtTheStartAndStopAtLineBreaks) {
    const std::pair<std::string, bool> cases[] = {
        {"Why did the drummer cross the road? Cymbals.", true},
        {"WHY DID  cross the road", true},
        {"So why did the drummer cross the road?", false},
        {"Why did the drummer\ncross the road?", false},  // "." does not match a line break
        {"Why did the drummer\u2028 cross the road?", true},  // ...but matches other separators
        {"Knock knock. Who is there? The bassist.", true},
        {"A bassist walks into a bar.", true},
        {"What do you call a drummer without a band?", true},
        {"So what do you call a drummer?", false},
    };
    const JestrelReactor reactor;
    for (const auto& [text, weak] : cases) {
        Notes notes;
        reactor._originality(text, {}, notes);
        EXPECT_EQ(!notes.empty() && notes[0] == "Recycled joke skeleton", weak) << text;
    }
}

TEST(JestrelReactorTest, SimilarityMatchesDifflibExactly) {
    const std::string mood = "my mixing desk has forty faders, but only one of them controls my mood.";
    const std::string verse =
        "my drummer counts to four, then five; the bassist nods along, which is how the song got its seventh verse. ";
    struct Pair {
        std::string a, b;
        double ratio;
    };
    const Pair pairs[] = {
        {"", "", 1.0},
        {"abc", "", 0.0},
        {"abcd", "bcde", 0.75},
        {"the cat sat", "the hat sat", 0.9090909090909091},
        {mood, "my mixing desk has sixty faders and only one controls the coffee machine.", 0.7083333333333334},
        {"qwerty uiop", "ytrewq poiu", 0.2727272727272727},
        {"\u00e7\u00e0 et l\u00e0, o\u00f9 l'\u00e9t\u00e9 dure", "ca et la, ou l'ete dure", 0.7391304347826086},
        {"\u65e5\u672c\u8a9e\u306e\u30b8\u30e7\u30fc\u30af", "\u65e5\u672c\u306e\u30b8\u30e7\u30fc\u30af\u8a71", 0.875},
        {"\U0001F600\U0001F3B8 drum \U0001F600", "drum \U0001F600\U0001F3B8", 0.75},
        {"abab", "baba", 0.75},
        {"aaaa", "aa", 0.6666666666666666},
        // b of 200 or more: characters seen more than len(b) // 100 + 1 times are
        // left out of the search, then the block is extended over equal neighbours.
        {"ba", repeat("ab", 100), 0.0},
        {"ab", repeat("a", 200), 0.009900990099009901},
        {"xaaaabbbbbbbbbb", repeat("a", 150) + repeat("b", 60), 0.0},
        {repeat("the drummer lost the beat again ", 3), repeat("again the drummer lost the beat ", 9), 0.0},
        {mood, repeat(verse, 2), 0.06315789473684211},
        {mood, repeat(verse, 3), 0.061224489795918366},
        {mood, repeat(verse, 6), 0.04488078541374474},  // long b: position-list search
        {repeat(verse, 2), mood, 0.19649122807017544},
        {repeat(verse, 6), mood, 0.0785413744740533},
    };
    for (const Pair& p : pairs) {
        const std::u32string a = text::py::decode(p.a), b = text::py::decode(p.b);
        SCOPED_TRACE(p.a.substr(0, 40) + " | " + p.b.substr(0, 40));
        EXPECT_EQ(similarity_ratio(a, b), p.ratio);
        EXPECT_EQ(similarity_ratio_by_lists(a, b), p.ratio);
    }
}

TEST(JestrelReactorTest, HistoryScanKeepsTheMaximumAndStopsAboveNinetyFivePercent) {
    const std::u32string candidate = U"the cat sat";
    EXPECT_EQ(best_history_similarity(candidate, {}), 0.0);
    EXPECT_EQ(best_history_similarity(candidate, {"qwerty", "  THE HAT SAT ", "dog"}), 0.9090909090909091);
    // An exact copy stops the scan; nothing after it is looked at.
    EXPECT_EQ(best_history_similarity(candidate, {"The cat sat", std::string("\xff\xfe", 2)}), 1.0);
    // Entries that are not valid UTF-8 lose their broken bytes first.
    EXPECT_EQ(best_history_similarity(candidate, {"the \xc3hat sat"}), 0.9090909090909091);
}

TEST(JestrelReactorTest, OriginalityBandsFollowTheBestEntryWhereverItIs) {
    const std::string desk = "My mixing desk has forty faders, but only one of them controls my mood.";
    const std::string close = "My mixing desk has sixty faders and only one controls the coffee machine.";
    std::vector<std::string> history(40, "A cymbal walked into the studio and nobody noticed the crash.");
    const JestrelReactor reactor;
    for (std::size_t at : {std::size_t{0}, std::size_t{20}, std::size_t{39}}) {
        std::vector<std::string> with_close = history;
        with_close[at] = close;
        const JestrelScore s = reactor.score(desk, with_close);
        EXPECT_EQ(s.originality, 4) << at;
        EXPECT_EQ(s.notes, Notes{"Very close to a previous joke"}) << at;
    }
    EXPECT_EQ(reactor.score(desk, history).originality, 9);
}

TEST(JestrelReactorTest, AnyBytesScoreWithoutCrashingAsTheirValidPart) {
    const JestrelReactor reactor;
    const std::string broken = "My mixing desk has forty \xff\xfe" "faders, but only one of them \xc3 controls my mood.\xe2\x82";
    const JestrelScore s = reactor.score(broken, {"\xf0\x9f", std::string("\0\xc0\xaf", 3)});
    const JestrelScore clean = reactor.score("My mixing desk has forty faders, but only one of them  controls my mood.");
    EXPECT_EQ(s.to_dict(), clean.to_dict());
    EXPECT_NO_THROW(reactor.score(std::string("\x80\x80\x80\xed\xa0\x80", 6), {std::string(300, '\xff')}));
}

TEST(JestrelReactorTest, ScoringIsPureAcrossThreads) {
    const JestrelReactor reactor;
    const std::vector<std::string> history = {"My mixing desk has sixty faders and only one controls the coffee machine.",
                                              repeat("drum and bass and drum ", 12)};
    const std::string joke = "My mixing desk has forty faders, but only one of them controls my mood.";
    const Json expected = reactor.score(joke, history).to_dict();
    std::vector<std::thread> threads;
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) same[t] += reactor.score(joke, history).to_dict() == expected;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(4, 50));
}

}  // namespace
}  // namespace jestrel
