// Test fixtures with several files in one text: parse them, use them, and write a bundle back.
#include <unbundle/unbundle.hpp>

#include <cstdio>
#include <string>
#include <vector>

constexpr std::string_view FIXTURE = R"(Two files a test needs.
###config/app.ini
name = demo
level = 3
###notes.txt
hello
###EOF
)";

int main()
{
    std::vector<unbundle::Member> members;
    if (unbundle::Error error = unbundle::parse(FIXTURE, members)) {
        std::fprintf(stderr, "fixture: %s\n", error.message.c_str());
        return 1;
    }
    for (const unbundle::Member& member : members)
        std::printf("%s\t%zu bytes\n", member.name.c_str(), member.contents.size());

    // A line that begins with "###" is quoted, and the quoting declared, so that it reads back.
    members.push_back({"heading.md", "### Title\n"});
    std::string bundle;
    if (unbundle::Error error = unbundle::format(members, bundle)) {
        std::fprintf(stderr, "fixture: %s\n", error.message.c_str());
        return 1;
    }
    std::vector<unbundle::Member> again;
    const bool same = !unbundle::parse(bundle, again) && again == members;
    std::printf("%zu members formatted into %zu bytes, read back %s (library %s)\n", members.size(), bundle.size(),
                same ? "the same" : "DIFFERENT", unbundle::version());
    return same ? 0 : 1;
}
