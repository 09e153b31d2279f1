// The one locked exchange between the kernel's thread and the server's
// threads, what the server takes as a key and as the token, and the JSON
// text of the file contents the page receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "web/WebMailbox.h"
#include "web/WebServer.h"
#include "web/WebView.h"

namespace {

WebRun runOf(int task, double start) { return WebRun{task, start, start, 1}; }

int takeKeys(WebMailbox* box, std::string* keys, int room = kWebKeyBacklog) {
    char taken[kWebKeyBacklog];
    const int count = WebMailbox_Exchange(box, nullptr, {}, taken, room);
    keys->append(taken, static_cast<size_t>(count));
    return count;
}

TEST(WebMailbox, KeysComeInTheirOrderAndAFullBacklogRefusesMore) {
    WebMailbox box;
    std::string sent;
    for (int i = 0; i < kWebKeyBacklog; ++i) {
        const char key = static_cast<char>('a' + i);
        ASSERT_TRUE(WebMailbox_PostKey(&box, key));
        sent += key;
    }
    EXPECT_FALSE(WebMailbox_PostKey(&box, 'z'));

    std::string taken;
    EXPECT_EQ(takeKeys(&box, &taken, 3), 3);
    EXPECT_EQ(takeKeys(&box, &taken), kWebKeyBacklog - 3);
    EXPECT_EQ(taken, sent);
    EXPECT_TRUE(WebMailbox_PostKey(&box, 'z'));
}

// The server's thread posts while the kernel's thread takes: every key
// arrives once, in the order posted, none lost to a full backlog that was
// retried.
TEST(WebMailbox, KeysPostedFromAnotherThreadArriveOnceInOrder) {
    WebMailbox box;
    const int total = 2000;
    std::thread server([&box] {
        for (int i = 0; i < total; ++i) {
            const char key = static_cast<char>('!' + i % 90);
            while (!WebMailbox_PostKey(&box, key)) std::this_thread::yield();
        }
    });
    std::string taken;
    while (static_cast<int>(taken.size()) < total) takeKeys(&box, &taken);
    server.join();
    for (int i = 0; i < total; ++i) ASSERT_EQ(taken[static_cast<size_t>(i)], static_cast<char>('!' + i % 90)) << i;
}

// A page that floods keys keeps the backlog full; the stop, the recovery
// and the quit from another page still get in, in the order posted, and the
// box stays bounded however many come.
TEST(WebMailbox, StopRecoveryAndQuitGetInPastAFullBacklog) {
    const std::string flood(kWebKeyBacklog, 'u');
    struct Case {
        const char* what;
        std::string posted;
        std::string taken;
    };
    const Case cases[] = {
        {"a stop after a flood", flood + "s", flood + "s"},
        {"a quit after a flood", flood + "q", flood + "q"},
        {"a flood after a stop", "s" + flood + "d", "s" + flood},
        {"a stop and a quit after a flood", flood + "sq", flood + "sq"},
        {"a second stop replaces the first and what came before it", flood + "sq" + "s", "qs"},
        {"a second quit adds nothing", flood + "qq", flood + "q"},
        {"stops and quits beyond any number", flood + std::string(100, 's') + std::string(100, 'q'), "sq"},
        {"a recovery after a flood", flood + "r", flood + "r"},
        {"a recovery after a flood and a stop", flood + "sr", flood + "sr"},
        {"a recovery on both sides of a stop", flood + "rsr", flood + "rsr"},
        {"a quit between two recoveries changes nothing", flood + "rqr", flood + "rq"},
        {"recoveries beyond any number", flood + std::string(100, 'r'), flood + "r"},
        {"recoveries, a quit and a stop beyond any number", flood + "rqrsrqrsr", "qsr"},
    };
    for (const Case& c : cases) {
        WebMailbox box;
        for (char key : c.posted) {
            const bool taken = WebMailbox_PostKey(&box, key);
            if (key == 's' || key == 'r' || key == 'q') {
                EXPECT_TRUE(taken) << c.what;
            }
        }
        std::string keys;
        char room[kWebKeyRoom];
        const int count = WebMailbox_Exchange(&box, nullptr, {}, room, kWebKeyRoom);
        keys.assign(room, static_cast<size_t>(count));
        EXPECT_EQ(keys, c.taken) << c.what;
        EXPECT_EQ(WebMailbox_Exchange(&box, nullptr, {}, room, kWebKeyRoom), 0) << c.what;
    }
}

// Two pages at once: one floods without pause, the other sends a stop now
// and then while the kernel takes keys. Every stop is taken at once, none
// refused.
TEST(WebMailbox, EveryStopArrivesWhileAnotherPageFloods) {
    WebMailbox box;
    std::atomic<bool> done{false};
    std::thread flooder([&] {
        while (!done.load()) WebMailbox_PostKey(&box, 'u');
    });
    int stops = 0;
    for (int i = 0; i < 10; ++i) {
        // The backlog is full before the stop is sent.
        while (true) {
            std::lock_guard<std::mutex> hold(box.lock);
            if (box.keyCount >= kWebKeyBacklog) break;
        }
        EXPECT_TRUE(WebMailbox_PostKey(&box, 's')) << i;
        char room[kWebKeyRoom];
        const int count = WebMailbox_Exchange(&box, nullptr, {}, room, kWebKeyRoom);
        stops += static_cast<int>(std::count(room, room + count, 's'));
    }
    done = true;
    flooder.join();
    EXPECT_EQ(stops, 10);
}

TEST(WebMailbox, APageThatFellBehindSkipsToTheOldestRunKept) {
    WebMailbox box;
    std::vector<WebRun> runs;
    for (size_t i = 0; i < kWebRunBacklog + 100; ++i) runs.push_back(runOf(41, static_cast<double>(i)));
    char keys[1];
    WebMailbox_Exchange(&box, nullptr, runs, keys, 1);

    uint64_t version = 0;
    uint64_t next = 0;
    std::string state;
    std::vector<WebRun> got;
    bool closed = true;
    ASSERT_TRUE(WebMailbox_Read(&box, &version, &next, &state, &got, &closed));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(state.empty());
    ASSERT_EQ(got.size(), kWebRunBacklog);
    EXPECT_EQ(got.front().startSeconds, 100.0);
    EXPECT_EQ(got.back().startSeconds, static_cast<double>(kWebRunBacklog + 99));
    // Nothing new: nothing read again.
    EXPECT_FALSE(WebMailbox_Read(&box, &version, &next, &state, &got, &closed));
}

TEST(WebMailbox, ThePageGetsOnlyTheNewestStateAndOnlyOnce) {
    WebMailbox box;
    char keys[1];
    const std::string first = "{\"a\":1}";
    const std::string second = "{\"a\":2}";
    WebMailbox_Exchange(&box, &first, {}, keys, 1);
    WebMailbox_Exchange(&box, &second, {runOf(44, 2.0)}, keys, 1);

    uint64_t version = 0;
    uint64_t next = 0;
    std::string state;
    std::vector<WebRun> got;
    bool closed = false;
    ASSERT_TRUE(WebMailbox_Read(&box, &version, &next, &state, &got, &closed));
    EXPECT_EQ(state, second);
    ASSERT_EQ(got.size(), 1u);
    WebMailbox_Exchange(&box, nullptr, {runOf(44, 4.0)}, keys, 1);
    ASSERT_TRUE(WebMailbox_Read(&box, &version, &next, &state, &got, &closed));
    EXPECT_TRUE(state.empty());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].startSeconds, 4.0);
}

TEST(WebMailbox, AWaitingPageWakesOnNewsOnItsStopAndOnTheEnd) {
    WebMailbox box;
    std::atomic<bool> stop{false};
    std::atomic<int> woken{0};
    auto waiter = [&] {
        WebMailbox_WaitForNews(&box, 0, 0, &stop, 60000);
        ++woken;
    };
    std::thread a(waiter);
    char keys[1];
    const std::string state = "{}";
    WebMailbox_Exchange(&box, &state, {}, keys, 1);
    a.join();
    EXPECT_EQ(woken, 1);

    WebMailbox quiet;
    std::thread b([&] { WebMailbox_WaitForNews(&quiet, 0, 0, &stop, 60000); ++woken; });
    {
        std::lock_guard<std::mutex> hold(quiet.lock);
        stop = true;
    }
    quiet.news.notify_all();
    b.join();
    EXPECT_EQ(woken, 2);

    std::atomic<bool> never{false};
    std::thread c([&] { WebMailbox_WaitForNews(&quiet, 0, 0, &never, 60000); ++woken; });
    WebMailbox_Close(&quiet);
    c.join();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(WebMailbox_PostKey(&quiet, 'u'));
}

TEST(WebServer, OnlyOnePrintableCharacterIsAKey) {
    struct Case {
        const char* data;
        size_t length;
        bool key;
    };
    const Case cases[] = {
        {"u", 1, true}, {"Y", 1, true}, {"~", 1, true}, {"uu", 2, false}, {"", 0, false},
        {" ", 1, false}, {"\n", 1, false}, {"\x7f", 1, false}, {"\xff", 1, false}, {"ping", 4, false},
    };
    for (const Case& c : cases) EXPECT_EQ(WebServer_IsKey(c.data, c.length), c.key) << c.length << " " << c.data;
}

// The token is set by the user and has no upper bound: a long one must open
// the live channel as a short one does, and nothing near it may.
TEST(WebServer, TheLiveChannelNeedsExactlyTheToken) {
    const std::string shortToken = "a-token-of-the-class-0123456789";
    const std::string longToken(300, 'k');
    struct Case {
        const char* what;
        std::string query;
        const std::string& token;
        bool opens;
    };
    const Case cases[] = {
        {"the short token", "token=" + shortToken, shortToken, true},
        {"the long token", "token=" + longToken, longToken, true},
        {"the long token among others", "a=1&token=" + longToken + "&b=2", longToken, true},
        {"the long token encoded", "token=" + longToken.substr(1) + "%6b", longToken, true},
        {"one character more", "token=" + longToken + "k", longToken, false},
        {"one character less", "token=" + longToken.substr(1), longToken, false},
        {"another value", "token=" + std::string(300, 'j'), longToken, false},
        {"an empty value", "token=", shortToken, false},
        {"no token", "a=1", shortToken, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebServer_QueryHasToken(c.query.c_str(), c.token), c.opens) << c.what;
    }
    EXPECT_FALSE(WebServer_QueryHasToken(nullptr, shortToken));
}

// A signal file may hold any byte (they can be edited from outside): the
// page's JSON must stay valid and show it.
TEST(WebView, AnyFileTextIsAValidJsonString) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"nnyynnyy", "\"nnyynnyy\""},
        {"", "\"\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"u\n", "\"u\\n\""},
        {std::string("\0s", 2), "\"\\u0000s\""},
        {"\xff", "\"\\u00ff\""},
        {"</script>", "\"</script>\""},
    };
    for (const Case& c : cases) EXPECT_EQ(WebView_JsonString(c.text), c.json);
}

}  // namespace
