/*
 * Checks diff_lines against unified-diff hunks as git prints them, and quote_diff_path against
 * git's quoting of paths. Fixed tables pin the exact output for small texts. A seeded random model
 * applies each printed diff to the old text with hunk_applier, requires the new text back, and
 * requires counts that match the marked lines. Size tests require a large file with scattered
 * edits to diff in full, while unrelated large texts, or texts past DIFF_HOLD_LIMIT or
 * DIFF_LINE_LIMIT, make diff_lines return false.
 */
#include "extract/line_diff.h"

#include "support/hunk_applier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string hunks_of(std::string_view old_text, std::string_view new_text)
{
    // The counts are dropped here; a false return fails the calling test, but whatever hunks holds
    // is still returned.
    std::string hunks;
    LineCounts counts{};
    EXPECT_TRUE(diff_lines(old_text, new_text, NO_COLORS, hunks, counts));
    return hunks;
}

// Each line carries its index and tag, so no two lines of one text are equal, and texts with
// different tags share no line.
std::string numbered_lines(int count, std::string_view tag)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(tag) + " line " + std::to_string(i) + "\n";
    return text;
}

TEST(LineDiff, HunksAsGitPrintsThem)
{
    const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    struct Case {
        const char* what;
        std::string old_text, new_text, hunks;
    } cases[] = {
        {"equal texts", ten, ten, ""},
        {"one line changed, three lines of context", ten, "1\n2\n3\n4\n5\nsix\n7\n8\n9\n10\n",
         "@@ -3,7 +3,7 @@\n 3\n 4\n 5\n-6\n+six\n 7\n 8\n 9\n"},
        {"new file", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"every line removed", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
        {"a count of one is left out", "a\n", "b\n", "@@ -1 +1 @@\n-a\n+b\n"},
        {"insertion at the top", "a\nb\nc\nd\ne\n", "new\na\nb\nc\nd\ne\n",
         "@@ -1,3 +1,4 @@\n+new\n a\n b\n c\n"},
        {"the last line gains its line feed", "a\nb", "a\nb\n",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"the last line loses it", "a\nb\n", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
        {"context without a final line feed", "a\nb\nc", "A\nb\nc", "@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n\\ No newline at end of file\n"},
        {"a carriage return is part of its line", "a\r\nb\r\n", "a\nb\r\n", "@@ -1,2 +1,2 @@\n-a\r\n+a\n b\r\n"},
        {"changes six lines apart share a hunk", ten, "one\n2\n3\n4\n5\n6\n7\neight\n9\n10\n",
         "@@ -1,10 +1,10 @@\n-1\n+one\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n 9\n 10\n"},
        {"seven lines apart they do not", ten, "one\n2\n3\n4\n5\n6\n7\n8\nnine\n10\n",
         "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -6,5 +6,5 @@\n 6\n 7\n 8\n-9\n+nine\n 10\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hunks_of(c.old_text, c.new_text), c.hunks) << c.what;
}

TEST(LineDiff, CountsAndColors)
{
    std::string hunks;
    LineCounts counts{};
    // B, d and e are added and b is removed, so the counts are 3 and 1. Headers are cyan, removals
    // red and additions green, each reset with \033[m before its line feed; context lines stay
    // plain.
    ASSERT_TRUE(diff_lines("a\nb\nc\n", "a\nB\nc\nd\ne\n", TERMINAL_COLORS, hunks, counts));
    EXPECT_EQ(counts.added, 3u);
    EXPECT_EQ(counts.removed, 1u);
    EXPECT_EQ(hunks, "\033[36m@@ -1,3 +1,5 @@\033[m\n a\n\033[31m-b\033[m\n\033[32m+B\033[m\n c\n"
                     "\033[32m+d\033[m\n\033[32m+e\033[m\n");
}

// A text of lines drawn from a few, so that the search meets many equal lines in many places; with
// or without a final line feed, and now and then with CR LF.
std::string random_text(std::mt19937_64& random)
{
    static const char* const words[] = {"a", "b", "c", "", "a b", "}", "{"};
    std::string text;
    // Up to 39 lines drawn from seven words, one of them empty; about one line in eight ends in CR
    // LF.
    const int lines = static_cast<int>(random() % 40);
    for (int i = 0; i < lines; ++i) {
        text += words[random() % std::size(words)];
        text += random() % 8 == 0 ? "\r\n" : "\n";
    }
    // A third of the nonempty texts lose their last byte; after a CR LF this leaves a bare CR at
    // the end.
    if (!text.empty() && random() % 3 == 0)
        text.pop_back();
    return text;
}

// The model: whatever hunks are printed, applied strictly to the old text, give the new one, and
// as many lines are marked as the counts say.
TEST(LineDiff, HunksTurnTheOldTextIntoTheNew)
{
    // A fixed seed makes any failing round reproducible.
    std::mt19937_64 random(23);
    for (int round = 0; round < 3000; ++round) {
        const std::string old_text = random_text(random);
        std::string new_text = random_text(random);
        if (round % 4 == 0) {  // a few edits of the old text, as most real changes are
            new_text = old_text;
            // The insertion point is any byte, so it can split a line of the old text.
            new_text.insert(random() % (new_text.size() + 1), random_text(random));
        }
        std::string hunks;
        LineCounts counts{};
        ASSERT_TRUE(diff_lines(old_text, new_text, NO_COLORS, hunks, counts));
        std::string why;
        std::optional<std::string> applied = hunk_applier::apply(old_text, hunks, why);
        ASSERT_TRUE(applied) << why << "\n" << hunks;
        ASSERT_EQ(*applied, new_text) << hunks;
        std::uint64_t plus = 0, minus = 0;
        for (const std::string& line : hunk_applier::split(hunks)) {
            plus += line[0] == '+';
            minus += line[0] == '-';
        }
        EXPECT_EQ(counts.added, plus);
        EXPECT_EQ(counts.removed, minus);
        // An empty diff must mean equal texts, and equal texts must give an empty diff.
        EXPECT_EQ(hunks.empty(), old_text == new_text);
    }
}

TEST(LineDiff, LargeFilesWithFewChangesDiffInFullAndUnrelatedOnesGiveUp)
{
    const std::string old_text = numbered_lines(100'000, "old");
    std::string edited;
    int changed = 0;
    std::size_t at = 0;
    for (int i = 0; at < old_text.size(); ++i) {
        std::size_t end = old_text.find('\n', at) + 1;
        if (i % 100 == 7) {
            edited += "edited " + std::to_string(i) + "\n";
            ++changed;
        } else {
            edited.append(old_text, at, end - at);
        }
        at = end;
    }
    std::string hunks;
    LineCounts counts{};
    ASSERT_TRUE(diff_lines(old_text, edited, NO_COLORS, hunks, counts));
    EXPECT_EQ(counts.added, static_cast<std::uint64_t>(changed));
    EXPECT_EQ(counts.removed, static_cast<std::uint64_t>(changed));
    std::string why;
    EXPECT_EQ(hunk_applier::apply(old_text, hunks, why), edited) << why;

    // For two large texts with no line in common, diff_lines returns false and leaves hunks
    // untouched, not even cleared.
    std::string untouched = "kept";
    EXPECT_FALSE(diff_lines(old_text, numbered_lines(100'000, "new"), NO_COLORS, untouched, counts));
    EXPECT_EQ(untouched, "kept");
}

TEST(LineDiff, TextsPastTheLimitsAreNotCompared)
{
    std::string hunks;
    LineCounts counts{};
    // One byte past the hold limit in the old text, or one line feed past the line limit in the
    // new, is refused and leaves hunks empty.
    EXPECT_FALSE(diff_lines(std::string(DIFF_HOLD_LIMIT + 1, 'x'), "x", NO_COLORS, hunks, counts));
    EXPECT_FALSE(diff_lines("", std::string(DIFF_LINE_LIMIT + 1, '\n'), NO_COLORS, hunks, counts));
    EXPECT_TRUE(hunks.empty());
}

TEST(LineDiff, PathsQuotedAsGitQuotesThem)
{
    struct Case {
        std::string path, shown;
    } cases[] = {
        {"a/plain name.txt", "a/plain name.txt"},
        {"a/tab\there", "\"a/tab\\there\""},
        {"a/line\nfeed", "\"a/line\\nfeed\""},
        {"a/\"quoted\"", "\"a/\\\"quoted\\\"\""},
        {"a/back\\slash", "\"a/back\\\\slash\""},
        {"a/esc\033[31m", "\"a/esc\\033[31m\""},
        {"a/del\x7f", "\"a/del\\177\""},
        {"a/caf\xc3\xa9", "\"a/caf\\303\\251\""},
        {"a/bell\a\b\v\f\r", "\"a/bell\\a\\b\\v\\f\\r\""},
    };
    // A name of plain printable characters is shown bare. Otherwise it goes in double quotes, with
    // C escapes for tab, line feed, quote, backslash and \a\b\v\f\r, and three-digit octal for
    // other bytes such as ESC, DEL and the two bytes of é, written \303\251.
    for (const Case& c : cases)
        EXPECT_EQ(quote_diff_path(c.path), c.shown) << c.shown;
}

}  // namespace
