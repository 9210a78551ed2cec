// unbundle -d, run as built: a tree and bundles that change it in every way, reviewed, then the
// review applied by git apply and by patch -p1 to copies of the tree, each of which must end as
// unpacking leaves it; and the short form, the exit status, colour, and what must never leak.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

const std::string SECRET = "the secret contents\n";
const std::string ODD_NAME = "q\"uote\tand\x01";

// The tree every review starts from, at `top` (made here), beside the secret file outside it.
void make_tree(const std::string& top, const std::string& secret)
{
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    write_file(top + "/changed.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n");
    write_file(top + "/same.txt", "same\n");
    write_file(top + "/crlf.txt", "dos\r\nlines\r\n");
    write_file(top + "/no-final-feed.txt", "a\nb");
    write_file(top + "/emptied.txt", "was here\n");
    write_file(top + "/kept-cut.txt", "old\n");
    write_file(top + "/unreadable.txt", "hidden\n", 0);
    ASSERT_EQ(symlink(secret.c_str(), (top + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("/", (top + "/linkdir").c_str()), 0);
    ASSERT_EQ(mkdir((top + "/isdir").c_str(), 0755), 0);
}

const std::string MAIN_BUNDLE = "###changed.txt\none\nTWO\nthree\nfour\nfive\nsix\nseven\nEIGHT\nnine\n"
                                "###same.txt\nsame\n"
                                "###crlf.txt\ndos\nlines\n"
                                "###no-final-feed.txt\na\nb\n"
                                "###emptied.txt\n"
                                "###empty-new.txt\n"
                                "###new dir/deep/new file.txt\nhello\n"
                                "###link.txt\nnot a secret\n"
                                "###linkdir/x.txt\nx\n"
                                "###isdir\nz\n"
                                "###same.txt/under\nu\n"
                                "###unreadable.txt\nshown\n"
                                "###../escape.txt\nnever\n"
                                "###" + ODD_NAME + "\nodd\n"
                                "###caf\xc3\xa9/\xe2\x82\xac.txt\neuro\n"
                                "###EOF\n";
// Each cut short: one over a file, which is kept, and one new, which is written.
const std::string CUT_OVER = "###kept-cut.txt\nnew\n";
const std::string CUT_NEW = "###cut-new.txt\npartial\n";

struct Trees {
    Sandbox box;
    std::string secret;
    std::vector<std::string> bundles;
    Trees()
    {
        secret = box.root() + "/secret";
        write_file(secret, SECRET);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"main.bundle", MAIN_BUNDLE}, {"cut-over.bundle", CUT_OVER}, {"cut-new.bundle", CUT_NEW}};
        for (const auto& [name, text] : files) {
            write_file(box.root() + "/" + name, text);
            bundles.push_back(box.root() + "/" + name);
        }
    }
    std::string tree(const std::string& name)
    {
        std::string top = box.root() + "/" + name;
        make_tree(top, secret);
        return top;
    }
    std::vector<std::string> args(std::vector<std::string> options) const
    {
        options.insert(options.end(), bundles.begin(), bundles.end());
        return options;
    }
};

bool have(const char* program)
{
    return access(program, X_OK) == 0;
}

// Applies `diff` with git apply and with patch -p1, each to a fresh tree that `make` builds, and
// expects each tree to end as `expected`.
void expect_appliers_agree(const Sandbox& box, const std::string& diff, const Files& expected,
                           const std::function<void(const std::string&)>& make)
{
    const std::string patch_path = box.root() + "/review.diff";
    write_file(patch_path, diff);
    const struct {
        const char* program;
        const char* name;
        std::vector<std::string> args;
    } appliers[] = {{"/usr/bin/git", "git", {"apply"}}, {"/usr/bin/patch", "patch", {"-p1", "-s"}}};
    for (const auto& applier : appliers) {
        if (!have(applier.program)) {
            ADD_FAILURE() << applier.program << " is missing: scripts/ensure-deps --tests installs it";
            continue;
        }
        const std::string copy = box.root() + "/by-" + applier.name;
        make(copy);
        Result applied = box.run(applier.program, {.args = applier.args, .cwd = copy, .stdin_path = patch_path});
        EXPECT_EQ(applied.status, 0) << applier.program << ": " << applied.err << applied.out;
        EXPECT_EQ(files_under(copy, "", Links::shown), expected) << applier.program;
    }
}

TEST(UnbundleReview, GitApplyAndPatchMakeTheChangeUnpackingMakes)
{
    Trees t;
    const std::string reviewed = t.tree("reviewed");
    const Files before = files_under(reviewed, "", Links::shown);

    Result review = t.box.run(UNBUNDLE_PATH, {.args = t.args({"-d", "-C", reviewed})});
    EXPECT_EQ(review.status, 4) << "the bundle is cut short";
    EXPECT_EQ(files_under(reviewed, "", Links::shown), before) << "a review writes nothing";
    EXPECT_EQ(review.out.find(SECRET), std::string::npos) << "a link's target leaked:\n" << review.out;
    const std::string expected_err =
        "unbundle: linkdir/x.txt: refused: a symbolic link stands in the member's directory path\n"
        "unbundle: isdir: "s + std::strerror(EISDIR) + "\n" + "unbundle: same.txt/under: " + std::strerror(ENOTDIR) +
        "\n" +
        (geteuid() == 0 ? "" : "unbundle: unreadable.txt: "s + std::strerror(EACCES) + "\n") +
        "unbundle: ../escape.txt: refused: a \"..\" component would lead outside the folder it is unpacked into\n";
    EXPECT_EQ(review.err.substr(0, expected_err.size()), expected_err) << review.err;
    for (const char* told : {"unbundle: kept-cut.txt: the bundle ended inside this member: kept the existing file",
                             "unbundle: cut-new.txt: the bundle ended inside this member: it may be incomplete"})
        EXPECT_NE(review.err.find(told), std::string::npos) << told << "\n" << review.err;
    // The headers as git writes them, names quoted as it quotes them.
    for (const char* header :
         {"diff --git a/changed.txt b/changed.txt\n--- a/changed.txt\n+++ b/changed.txt\n@@ -1,8 +1,9 @@\n one\n-two\n"
          "+TWO\n three\n",
          "diff --git a/empty-new.txt b/empty-new.txt\nnew file mode 100644\ndiff --git",
          "--- /dev/null\n+++ b/new dir/deep/new file.txt\t\n@@ -0,0 +1 @@\n+hello\n",
          "-b\n\\ No newline at end of file\n+b\n", "-dos\r\n-lines\r\n+dos\n+lines\n",
          "diff --git a/link.txt b/link.txt\ndeleted file mode 120000\n",
          "diff --git \"a/q\\\"uote\\tand\\001\" \"b/q\\\"uote\\tand\\001\"\nnew file mode 100644\n",
          "+++ \"b/caf\\303\\251/\\342\\202\\254.txt\"\n"})
        EXPECT_NE(review.out.find(header), std::string::npos) << header << "\nnot in:\n" << review.out;
    for (const char* absent : {"same.txt", "kept-cut.txt", "isdir", "linkdir", "escape"})
        EXPECT_EQ(review.out.find(absent), std::string::npos) << absent;

    const std::string unpacked = t.tree("unpacked");
    EXPECT_EQ(t.box.run(UNBUNDLE_PATH, {.args = t.args({"-C", unpacked})}).status, 4);
    const Files expected = files_under(unpacked, "", Links::shown);
    ASSERT_NE(expected, before);

    expect_appliers_agree(t.box, review.out, expected, [&](const std::string& top) { make_tree(top, t.secret); });
}

TEST(UnbundleReview, OneLineAMember)
{
    Trees t;
    const std::string reviewed = t.tree("reviewed");
    Result brief = t.box.run(UNBUNDLE_PATH, {.args = t.args({"-dt", "-C", reviewed})});
    EXPECT_EQ(brief.status, 4);
    const std::string unreadable = geteuid() == 0 ? "changed\t+1\t-1\tunreadable.txt\n"
                                                  : "failed\t-\t-\tunreadable.txt\t"s + std::strerror(EACCES) + "\n";
    EXPECT_EQ(brief.out, "changed\t+3\t-2\tchanged.txt\n"
                         "unchanged\t+0\t-0\tsame.txt\n"
                         "changed\t+2\t-2\tcrlf.txt\n"
                         "changed\t+1\t-1\tno-final-feed.txt\n"
                         "changed\t+0\t-1\temptied.txt\n"
                         "new\t+0\t-0\tempty-new.txt\n"
                         "new\t+1\t-0\tnew dir/deep/new file.txt\n"
                         "new\t+1\t-0\tlink.txt\n"
                         "failed\t-\t-\tlinkdir/x.txt\trefused: a symbolic link stands in the member's directory path\n"
                         "failed\t-\t-\tisdir\t"s + std::strerror(EISDIR) + "\n" +
                             "failed\t-\t-\tsame.txt/under\t" + std::strerror(ENOTDIR) + "\n" + unreadable +
                             "refused\t-\t-\t../escape.txt\trefused: a \"..\" component would lead outside the folder it is "
                             "unpacked into\n"
                             "new\t+1\t-0\tq\"uote\\x09and\\x01\n"
                             "new\t+1\t-0\tcaf\xc3\xa9/\xe2\x82\xac.txt\n"
                             "kept\t-\t-\tkept-cut.txt\tthe bundle ended inside this member: kept the existing file, "
                             "dropped the new contents\n"
                             "new\t+1\t-0\tcut-new.txt\n");

    Result bytes = t.box.run(UNBUNDLE_PATH, {.args = t.args({"-dtv", "-C", reviewed})});
    for (const char* line : {"changed\t+3\t-2\t45\tchanged.txt\n", "failed\t-\t-\t2\tisdir\t",
                             "refused\t-\t-\t-\t../escape.txt\t"})
        EXPECT_NE(bytes.out.find(line), std::string::npos) << line << "\nnot in:\n" << bytes.out;
    // --eol=crlf writes the CR LF file as it stands.
    Result crlf = t.box.run(UNBUNDLE_PATH, {.args = {"-dt", "--eol=crlf", "-C", reviewed, t.bundles[0]}});
    EXPECT_NE(crlf.out.find("unchanged\t+0\t-0\tcrlf.txt\n"), std::string::npos) << crlf.out;
    // -k keeps every file that stands.
    Result kept = t.box.run(UNBUNDLE_PATH, {.args = {"-dtk", "-C", reviewed, t.bundles[0]}});
    EXPECT_NE(kept.out.find("kept\t-\t-\tsame.txt\tkept the existing file (--keep-old-files)\n"), std::string::npos)
        << kept.out;
    EXPECT_NE(kept.out.find("kept\t-\t-\tlink.txt\t"), std::string::npos) << kept.out;
    // --skip-old-files keeps them without a word on standard error, but each still has its line,
    // the last member's too.
    const std::string both = t.box.root() + "/both.bundle";
    write_file(both, "###changed.txt\nx\n###same.txt\ny\n###EOF\n");
    Result skipped = t.box.run(UNBUNDLE_PATH, {.args = {"-dt", "--skip-old-files", "-C", reviewed, both}});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_EQ(skipped.out, "kept\t-\t-\tchanged.txt\tkept the existing file (--skip-old-files)\n"
                           "kept\t-\t-\tsame.txt\tkept the existing file (--skip-old-files)\n");
    EXPECT_EQ(skipped.err, "");
}

TEST(UnbundleReview, ExitStatusAsDiff)
{
    Sandbox box;
    write_file(box.path("a"), "a\n");
    const std::string same = "###a\na\n###EOF\n";
    const struct {
        const char* what;
        std::string bundle;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"nothing would change", same, {"-d"}, 0},
        {"nothing would change, short form", same, {"-dt"}, 0},
        {"a change", "###a\nb\n###EOF\n", {"--diff"}, 1},
        {"a new file", "###b\nb\n###EOF\n", {"--compare"}, 1},
        {"a refusal alone", "###/abs\nb\n###EOF\n", {"-d"}, 1},
        {"a file kept", "###a\nb\n###EOF\n", {"-dk"}, 1},
        {"a bundle that cannot be opened", same, {"-d", "../missing.bundle"}, 2},
        {"-d with -O", same, {"-dO"}, 2},
        {"a bad --color", same, {"-d", "--color=sometimes"}, 2},
    };
    for (const auto& c : cases) {
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    }
    EXPECT_EQ(box.files(), (Files{{"a", "a\n"}}));
}

// Two unrelated files of 100,000 lines: the search stops at its cost bound, and the member is told
// as changed with its sizes, on standard error, and left out of the diff.
TEST(UnbundleReview, FilesTooUnlikeAreToldAsChanged)
{
    Sandbox box;
    std::string old_text, new_text;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
        old_text += "old " + std::to_string(i * 7919 % 100'003) + "\n";
        new_text += "new " + std::to_string(i * 104'729 % 100'019) + "\n";
    }
    const std::string bundle = "###x\n" + new_text + "###EOF\n";
    write_file(box.path("x"), old_text);
    const std::string sizes = " (" + std::to_string(old_text.size()) + " bytes now, " +
                              std::to_string(new_text.size()) + " bytes unpacked): shown as changed\n";
    Result full = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-d"}});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, "unbundle: x: too large or too changed to compare" + sizes);
    Result brief = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-dt"}});
    EXPECT_EQ(brief.out, "changed\t?\t?\tx\n");
    EXPECT_EQ(read_file(box.path("x")), old_text);
}

// A FIFO at a member's name is never opened (a review must not wait on it): unpacking replaces
// it, and the review says so.
TEST(UnbundleReview, AFifoAtANameIsToldNotRead)
{
    Sandbox box;
    ASSERT_EQ(mkfifo(box.path("pipe").c_str(), 0644), 0);
    Result r = box.run_on(UNBUNDLE_PATH, "###pipe\nx\n###EOF\n", {.args = {"-dt"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "new\t+1\t-0\tpipe\n");
    EXPECT_EQ(r.err, "unbundle: pipe: neither a file nor a folder stands at this name: unpacking replaces it\n");
}

TEST(UnbundleReview, ColourOnlyWhenAsked)
{
    Sandbox box;
    write_file(box.path("a"), "a\n");
    const std::string bundle = "###a\nb\n###EOF\n";
    Result plain = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-d"}});
    EXPECT_EQ(plain.out, "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-a\n+b\n");
    for (const char* asked : {"--color", "--color=always"}) {
        Result coloured = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-d", asked}});
        EXPECT_EQ(coloured.out, "\033[1mdiff --git a/a b/a\033[m\n\033[1m--- a/a\033[m\n\033[1m+++ b/a\033[m\n"
                                "\033[36m@@ -1 +1 @@\033[m\n\033[31m-a\033[m\n\033[32m+b\033[m\n")
            << asked;
    }
    EXPECT_EQ(box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-d", "--color=never"}}).out, plain.out);
    EXPECT_EQ(box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-d", "--color=auto"}}).out, plain.out)
        << "standard output is no terminal";
}

// Real files (this project's sources) and a bundle of random edits of them: lines changed, added
// and removed, members new and left out, files that lose their last line feed. The review,
// applied, must give what unpacking gives.
TEST(UnbundleReview, RandomEditsOfRealFiles)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> sources;  // name, contents
    const fs::path top = fs::path(EXAMPLES_DIR).parent_path() / "src";
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file())
            continue;
        std::string text = read_file(entry.path().string());
        // What a bundle carries as it is: text without CR, NUL or header-like lines, ending in LF.
        if (text.empty() || text.back() != '\n' || text.find_first_of("\r\x1a"s + '\0') != std::string::npos ||
            text.rfind("###", 0) == 0 || text.find("\n###") != std::string::npos)
            continue;
        sources.emplace_back(fs::relative(entry.path(), top).string(), text);
    }
    ASSERT_GT(sources.size(), 20u);

    for (unsigned seed : {1u, 2u, 3u}) {
        Sandbox box;
        std::mt19937 random(seed);
        std::string bundle;
        Files tree;
        for (const auto& [name, text] : sources) {
            const unsigned fate = random() % 10;
            if (fate != 0)  // else: a new file
                tree[name] = text;
            if (fate == 1)
                continue;  // left out of the bundle
            if (fate == 2)
                tree[name].pop_back();  // the file has lost its last line feed
            std::vector<std::string> lines;
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find('\n', at) + 1;
                lines.push_back(text.substr(at, end - at));
                at = end;
            }
            for (unsigned edits = fate >= 6 ? random() % 12 : 0; edits > 0; --edits) {
                const std::size_t at = random() % (lines.size() + 1);
                const unsigned kind = random() % 3;
                if (kind == 0 && at < lines.size())
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                else if (kind == 1 && at < lines.size())
                    lines[at] = "edited " + std::to_string(random()) + "\n";
                else
                    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "added " + std::to_string(random()) + "\n");
            }
            bundle += "###" + name + "\n";
            for (const std::string& line : lines)
                bundle += line;
        }
        bundle += "###brand/new.txt\nnew\n###EOF\n";
        auto make = [&](const std::string& at) {
            for (const auto& [name, text] : tree) {
                fs::create_directories(fs::path(at + "/" + name).parent_path());
                write_file(at + "/" + name, text);
            }
        };
        const std::string reviewed = box.root() + "/reviewed";
        make(reviewed);
        const std::string bundle_path = box.root() + "/edits.bundle";
        write_file(bundle_path, bundle);
        Result review = box.run(UNBUNDLE_PATH, {.args = {"-d", "-C", reviewed, bundle_path}});
        EXPECT_EQ(review.status, 1) << review.err;
        EXPECT_EQ(review.err, "");
        EXPECT_EQ(files_under(reviewed, "", Links::shown), tree) << "a review writes nothing";
        const std::string unpacked = box.root() + "/unpacked";
        make(unpacked);
        EXPECT_EQ(box.run(UNBUNDLE_PATH, {.args = {"-C", unpacked, bundle_path}}).status, 0);
        const Files expected = files_under(unpacked, "", Links::shown);
        ASSERT_NE(expected, tree);
        expect_appliers_agree(box, review.out, expected, make);
    }
}

}  // namespace
