// Every command code in every state of a slot, posted as a client written from the protocol
// section alone would: it waits for the slot's reply event and reads `command` and `result`
// only once the event has come.

#include "tests/support/server_fixture.h"
#include "tests/support/raw_client.h"

namespace zavo::test {
namespace {

// What a command left in `result`: written, or untouched (kept the value the client put
// there before posting).
constexpr int32_t kUntouched = 77;
constexpr int32_t kUnknownCode = 4242;

enum class State {
    Claimed,                // inUse set by the client, no Attach yet; driver closed
    ClaimedDriverRunning,   // the same while another client streams
    Attached,               // driver open, no buffers, not running
    AttachedDriverRunning,  // attached, not started, another client streams
    Started,                // attached, buffers made, started, the driver running
};

const char* stateName(State state) {
    constexpr const char* names[] = {"Claimed", "ClaimedDriverRunning", "Attached",
                                     "AttachedDriverRunning", "Started"};
    return names[static_cast<int>(state)];
}

bool isClaimed(State state) {
    return state == State::Claimed || state == State::ClaimedDriverRunning;
}
bool othersStream(State state) {
    return state == State::ClaimedDriverRunning || state == State::AttachedDriverRunning;
}

struct Expected {
    int32_t command;
    int32_t claimed;    // result in a slot that has not attached
    int32_t attached;   // result in an attached slot, driver not running
    int32_t streaming;  // result in an attached slot while the driver runs
    bool freesSlot;     // the slot reads inUse 0 afterwards
};

constexpr Expected kCommands[] = {
    {kCommandAttach, 1, 1, 1, false},
    {kCommandDetach, -1, kUntouched, kUntouched, true},
    {kCommandStart, -1, -1, 1, false},  // without buffers the driver cannot start
    {kCommandStop, -1, 1, 1, false},
    {kCommandCanSampleRate, -1, 1, 1, false},
    {kCommandSetSampleRate, -1, 1, 1, false},  // the current rate
    {kCommandNoAction, kUntouched, kUntouched, kUntouched, false},
    {kCommandSetClockSource, -1, 1, 1, false},
    {kCommandCreateBuffers, -1, 1, 1, false},
    {kCommandFuture, -1, kFutureServerAnswer, kFutureServerAnswer, false},
    {kUnknownCode, kUntouched, kUntouched, kUntouched, false},
};

class CommandReplies : public ServerFixture {
protected:
    static constexpr int kSlot = 5;

    // Brings the raw client's slot into `state`, through the reply event at every step.
    void enter(State state) {
        ASSERT_EQ(raw_.claim(kSlot, "raw", false), kSlot);
        ClientSlot& slot = raw_.slot();
        sharedStore(slot.requestedRate, 48000.0);
        sharedStore(slot.clockSourceIndex, 0);
        sharedStore(slot.futureSelector, kFutureSelectorAnsweredByServer);
        std::fill(std::begin(slot.outputWanted), std::end(slot.outputWanted), uint8_t{0});
        slot.outputWanted[0] = 1;
        if (isClaimed(state)) return;
        ASSERT_EQ(raw_.post(kCommandAttach), 1);
        if (state != State::Started) return;
        ASSERT_EQ(raw_.post(kCommandCreateBuffers), 1);
        ASSERT_EQ(raw_.post(kCommandStart), 1);
    }
    // Frees the slot again, as its client would.
    void leave() {
        if (sharedLoad(raw_.slot().inUse) != 0) {
            ASSERT_TRUE(raw_.post(kCommandDetach));
        }
        raw_.leave();
    }

    RawClient raw_;
};

TEST_F(CommandReplies, EveryCommandInEveryStateIsAnsweredThroughTheReplyEvent) {
    startServer();
    ASSERT_TRUE(raw_.open());
    for (const State state : {State::Claimed, State::ClaimedDriverRunning, State::Attached,
                              State::AttachedDriverRunning, State::Started}) {
        SCOPED_TRACE(stateName(state));
        ChildProcess* other = nullptr;
        if (othersStream(state)) {
            other = &client("other", {"attach", "channels", "-", "1", "start", "keep"});
            ASSERT_EQ(other->expect("start").value_or(""), "start 0");
        }
        for (const Expected& row : kCommands) {
            SCOPED_TRACE(row.command);
            enter(state);
            if (HasFatalFailure()) return;
            ClientSlot& slot = raw_.slot();
            sharedStore(slot.result, kUntouched);
            const std::optional<int32_t> result = raw_.post(row.command);
            ASSERT_TRUE(result) << "no reply event within 5 s";
            EXPECT_EQ(sharedLoad(slot.command), 0);
            const int32_t expected = isClaimed(state)           ? row.claimed
                                     : state == State::Attached ? row.attached
                                                                : row.streaming;
            EXPECT_EQ(*result, expected);
            EXPECT_EQ(sharedLoad(slot.inUse), row.freesSlot ? 0 : 1);
            leave();
            if (HasFatalFailure()) return;
        }
        if (other != nullptr) {
            other->closeInput();
            ASSERT_TRUE(other->wait());
        }
        // Each state's rows end with the driver closed by the last leave.
        ASSERT_TRUE(waitFor([&] { return !server().driver().loaded(); }));
    }
}

// A refused Attach on a slot whose events exist is answered through them too: here the
// driver cannot be opened, so every Attach is refused, the first one included.
TEST_F(CommandReplies, ARefusedAttachIsAnsweredThroughTheReplyEvent) {
    startServer("No Such Driver");
    ASSERT_TRUE(raw_.open());
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(raw_.claim(kSlot, "refused", false), kSlot);
        sharedStore(raw_.slot().result, kUntouched);
        const std::optional<int32_t> result = raw_.post(kCommandAttach);
        ASSERT_TRUE(result) << "no reply event within 5 s";
        EXPECT_EQ(*result, -1);
        EXPECT_EQ(sharedLoad(raw_.slot().command), 0);
        EXPECT_EQ(sharedLoad(raw_.slot().inUse), 0);
        raw_.leave();
    }
}

}  // namespace
}  // namespace zavo::test
