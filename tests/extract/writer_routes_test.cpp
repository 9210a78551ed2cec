// Which writer takes a member, as a table: the members in flight on each writer, the next member's
// name, and the writer it must go to (or WAIT).
#include <gtest/gtest.h>

#include "extract/writer_routes.h"

#include <cctype>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Placed {
    std::string name;
    int writer;
};

int route_after(const std::vector<Placed>& in_flight_names, const std::string& name, int writers = 2,
                Backlogs backlogs = {})
{
    std::unique_ptr<InFlight> in_flight = new_in_flight();
    EXPECT_TRUE(in_flight);
    for (const Placed& placed : in_flight_names)
        add_member(*in_flight, claims_of(placed.name), placed.writer);
    return route(*in_flight, claims_of(name), writers, backlogs);
}

std::string deep(int folders, const std::string& last)
{
    std::string name;
    for (int i = 0; i < folders; ++i)
        name += "q/";
    return name + last;
}

TEST(WriterRoutes, MembersThatTouchShareAWriterOrWait)
{
    const struct {
        const char* what;
        std::vector<Placed> in_flight;
        std::string name;
        int expected;
    } cases[] = {
        {"nothing in flight: the first writer", {}, "a", 0},
        {"the same name", {{"b", 0}, {"a", 1}}, "a", 1},
        {"the same name, ASCII case folded", {{"b", 0}, {"A/B", 1}}, "a/b", 1},
        {"the same name, empty and . components dropped", {{"b", 0}, {"a/b/c", 1}}, "./a//b/./c", 1},
        {"a folder of a member in flight", {{"b", 0}, {"a/b/c", 1}}, "a/b", 1},
        {"inside a member in flight", {{"b", 0}, {"a", 1}}, "a/b/c", 1},
        {"a folder of members on two writers", {{"a/x", 0}, {"a/y", 1}}, "a", WAIT},
        {"the same name and inside another's, two writers", {{"a", 0}, {"a/b/c", 1}}, "a/b", WAIT},
        {"names that only share a start do not touch", {{"ab", 1}, {"a.b", 1}}, "a/b", 0},
        {"a folder a writer works in is no clash: that writer", {{"a/x", 1}, {"b", 0}}, "a/z", 1},
        {"no folder in common: the writer with fewer", {{"b/y", 0}, {"c/x", 0}}, "a/z", 1},
        // A byte above 0x7F: claimed as the folder holding the first such component.
        {"beyond ASCII: the folder that holds it", {{"b", 0}, {"d/\xc3\xa9/x", 1}}, "d/\xc3\x89/y", 1},
        {"beyond ASCII: a name in that folder", {{"b", 0}, {"d/\xc3\xa9", 1}}, "d/f", 1},
        {"beyond ASCII: that folder's own name", {{"b", 0}, {"d/\xc3\xa9", 1}}, "d", 1},
        {"beyond ASCII at the top: the root, which every member is in", {{"\xc3\xa9", 1}}, "z", 1},
        {"beyond ASCII at the top, members on two writers", {{"a", 0}, {"b", 1}}, "\xc3\xa9", WAIT},
        {"beyond ASCII elsewhere is no clash", {{"b", 0}, {"d/\xc3\xa9", 1}}, "e/\xc3\xa9", 0},
        // Deeper than DEEPEST_CLAIM: claimed as the folder at that depth.
        {"deep names that part below the deepest claim", {{"b", 0}, {deep(40, "x"), 1}}, deep(36, "y"), 1},
        {"deep names that part above it", {{"b", 0}, {deep(20, "x/" + deep(20, "z")), 1}}, deep(20, "y/" + deep(20, "z")), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_after(c.in_flight, c.name), c.expected) << c.what;
}

TEST(WriterRoutes, AFolderIsSharedOnlyWhenItsWriterHasFarMoreToDo)
{
    // The writer at work in the folder keeps it while the other has about as much to do, or it
    // has little queued.
    EXPECT_EQ(route_after({{"a/x", 1}, {"b", 0}}, "a/y", 2, {2, 6}), 1);
    EXPECT_EQ(route_after({{"a/x", 1}, {"b", 0}}, "a/y", 2, {0, 3}), 1);
    // Far more queued on it than on the other: the folder's next member goes to the other.
    EXPECT_EQ(route_after({{"a/x", 1}, {"b", 0}}, "a/y", 2, {1, 8}), 0);
    // Members beneath a folder, not in it, do not draw it: four writers, the one with fewest.
    EXPECT_EQ(route_after({{"a/x", 0}, {"b/x", 1}, {"c/x", 3}}, "d", 4), 2);
    EXPECT_EQ(route_after({{"a/x", 0}, {"b/x", 1}, {"c/x", 3}, {"e", 3}}, "d", 4), 3);
}

TEST(WriterRoutes, ClaimsGivenBackFreeTheNameAndRoomRunsOut)
{
    std::unique_ptr<InFlight> in_flight = new_in_flight();
    ASSERT_TRUE(in_flight);
    add_member(*in_flight, claims_of("a/x"), 0);
    add_member(*in_flight, claims_of("a/y"), 1);
    EXPECT_EQ(route(*in_flight, claims_of("a"), 2, {}), WAIT);
    remove_oldest(*in_flight, 0);
    EXPECT_EQ(route(*in_flight, claims_of("a"), 2, {}), 1);
    remove_oldest(*in_flight, 1);
    EXPECT_EQ(route(*in_flight, claims_of("a"), 2, {}), 0);

    // Writer 0's claims fill its ring: a member that must follow them waits; one that need not
    // goes to the other writer; and all of them given back, the table is empty again.
    const std::string name = deep(30, "f");
    int added = 0;
    for (; route(*in_flight, claims_of(name), 1, {}) == 0; ++added)
        add_member(*in_flight, claims_of(name), 0);
    EXPECT_EQ(added, static_cast<int>(CLAIM_WORDS / (2 + 31)));
    EXPECT_EQ(route(*in_flight, claims_of(name), 2, {}), WAIT);
    EXPECT_EQ(route(*in_flight, claims_of("elsewhere"), 2, {}), 1);
    for (int i = 0; i < added; ++i)
        remove_oldest(*in_flight, 0);
    for (std::size_t s = 0; s < InFlight::SLOTS; ++s)
        EXPECT_EQ(in_flight->table[s].hash, 0u) << s;
}

// The folded name the route compares: components without empty ones and ".", ASCII lower case.
std::string folded(const std::string& name)
{
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string component = name.substr(start, end - start);
        if (!component.empty() && component != ".") {
            for (char& c : component)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out += (out.empty() ? "" : "/") + component;
        }
        start = end + 1;
    }
    return out;
}

bool touch(const std::string& a, const std::string& b)
{
    auto folder_of = [](const std::string& folder, const std::string& name) {
        return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 && name[folder.size()] == '/';
    };
    return a == b || folder_of(a, b) || folder_of(b, a);
}

// Many members in flight at once, handed over and given back at random, against a plain list of
// their names: route answers what comparing every pair says, and the table ends empty.
TEST(WriterRoutes, AgreesWithComparingEveryPair)
{
    const char* parts[] = {"a", "B", "c", ".", "", "dd", "E", "f"};
    std::mt19937 random(7);
    for (int writers = 2; writers <= MOST_WRITERS; ++writers) {
        std::unique_ptr<InFlight> in_flight = new_in_flight();
        ASSERT_TRUE(in_flight);
        std::vector<std::deque<std::string>> model(static_cast<std::size_t>(writers));
        for (int step = 0; step < 4000; ++step) {
            const int w = static_cast<int>(random() % static_cast<unsigned>(writers));
            if (random() % 3 == 0 && !model[static_cast<std::size_t>(w)].empty()) {
                remove_oldest(*in_flight, w);
                model[static_cast<std::size_t>(w)].pop_front();
                continue;
            }
            std::string name = "x";
            for (unsigned depth = 1 + random() % 4; depth > 0; --depth)
                name = name + "/" + parts[random() % 8];
            name = name.substr(2) + "z";  // never empty, never ending in "/"
            unsigned clashing = 0;
            for (std::size_t v = 0; v < model.size(); ++v) {
                for (const std::string& other : model[v])
                    clashing |= touch(folded(name), other) ? 1u << v : 0u;
            }
            const int chosen = route(*in_flight, claims_of(name), writers, {});
            const bool two = (clashing & (clashing - 1)) != 0;
            if (two) {
                ASSERT_EQ(chosen, WAIT) << name;
                continue;
            }
            ASSERT_NE(chosen, WAIT) << name;  // names this short always fit
            if (clashing != 0) {
                ASSERT_EQ(1u << chosen, clashing) << name;
            }
            add_member(*in_flight, claims_of(name), chosen);
            model[static_cast<std::size_t>(chosen)].push_back(folded(name));
        }
        for (int w = 0; w < writers; ++w) {
            for (; !model[static_cast<std::size_t>(w)].empty(); model[static_cast<std::size_t>(w)].pop_front())
                remove_oldest(*in_flight, w);
        }
        for (std::size_t s = 0; s < InFlight::SLOTS; ++s)
            ASSERT_EQ(in_flight->table[s].hash, 0u) << s;
    }
}

}  // namespace
