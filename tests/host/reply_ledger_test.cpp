// Which cycle a reply answers, as a table of (state, event) -> state, and the orders of
// requests and replies a client makes, played through the shared form.

#include "host/reply_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zavo {
namespace {

constexpr int kA = 0;
constexpr int kB = 9;

ReplyLedger owing(int slot) { return ReplyLedger().requestsTaken(1u << slot); }
ReplyLedger ahead(int slot) { return ReplyLedger().replied(slot); }

struct Row {
    std::string what;
    ReplyLedger from;
    std::function<ReplyLedger(ReplyLedger)> event;
    ReplyLedger to;
    bool owesEarlierAfter;  // of slot a
};

TEST(ReplyLedgerTest, StepsTable) {
    const std::vector<Row> rows = {
        {"a request taken and not answered by the next cycle is owed", ReplyLedger(),
         [](ReplyLedger l) { return l.requestsTaken(1u << kA); }, owing(kA), true},
        {"the owed reply comes: even", owing(kA), [](ReplyLedger l) { return l.replied(kA); },
         ReplyLedger(), false},
        {"a reply before its request is counted taken is ahead", ReplyLedger(),
         [](ReplyLedger l) { return l.replied(kA); }, ahead(kA), false},
        {"its request counted taken at the next cycle: even", ahead(kA),
         [](ReplyLedger l) { return l.requestsTaken(1u << kA); }, ReplyLedger(), false},
        {"a request taken back while owing: still owes one", owing(kA),
         [](ReplyLedger l) { return l.requestsTaken(0); }, owing(kA), true},
        {"requests taken and never answered owe one reply, not more", owing(kA),
         [](ReplyLedger l) { return l.requestsTaken(1u << kA); }, owing(kA), true},
        {"a second reply to one request stays ahead", ahead(kA),
         [](ReplyLedger l) { return l.replied(kA); }, ahead(kA), false},
        {"a client gone owes nothing", owing(kA).replied(kB),
         [](ReplyLedger l) { return l.forgot(1u << kA); }, ahead(kB), false},
        {"one slot's steps leave the others", owing(kB),
         [](ReplyLedger l) { return l.requestsTaken(1u << kA).replied(kA); }, owing(kB), false},
    };
    for (const Row& row : rows) {
        const ReplyLedger next = row.event(row.from);
        EXPECT_EQ(next.word(), row.to.word()) << row.what;
        EXPECT_EQ(next.owesEarlier(kA), row.owesEarlierAfter) << row.what;
    }
}

// What the cycle sees of a client, in the order it sees it: the previous request taken or
// not at a cycle's start ('T' taken, 't' taken back), a reply ('R'), which it books as stale
// or not.
struct Story {
    std::string what;
    std::string events;
    std::string staleReplies;  // per 'R': 's' stale, '.' the current cycle's
};

TEST(ReplyLedgerTest, RepliesAnswerTheCyclesOfTheirRequests) {
    const std::vector<Story> stories = {
        {"in time every cycle", "RTRTRT", "..."},
        {"busy over a cycle's start: that reply is stale, the next request's is not", "RTTRR",
         ".s."},
        {"busy over two starts: the second request was taken back", "TtRR", "s."},
        {"asleep through a start: the newest request answered once", "tR", "."},
        {"a reply before the start that counts its request", "RRTR", "..."},
    };
    for (const Story& story : stories) {
        SharedReplyLedger ledger;
        std::string got;
        for (const char e : story.events) {
            if (e == 'T') ledger.requestsTaken(1u << kA);
            if (e == 't') ledger.requestsTaken(0);
            if (e == 'R') got += ledger.replyAnswersEarlier(kA) ? 's' : '.';
        }
        EXPECT_EQ(got, story.staleReplies) << story.what;
    }
}

}  // namespace
}  // namespace zavo
