// Client commands, the driver's life and liveness, with real client processes through the
// client library against a server running the simulator.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <unistd.h>

#include "platform/object_names.h"
#include "platform/slot_lock.h"
#include "tests/support/server_fixture.h"
#include "tests/support/raw_client.h"

namespace zavo::test {
namespace {

using Commands = ServerFixture;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// How the owner checks name this process's user: "user <uid>", with its name where known.
std::string userName() {
    std::string text = "user " + std::to_string(::getuid());
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr)
        text += std::string(" (") + entry->pw_name + ")";
    return text;
}

TEST_F(Commands, FirstAttachOpensTheDriverAndTheLastDetachClosesIt) {
    startServer();
    ChildProcess& a = client("alpha", {"attach", "facts", "wait", "detach"});
    ASSERT_EQ(a.expect("attach").value_or(""), "attach 0 0");
    EXPECT_EQ(a.expect("facts").value_or(""), "facts 0 48000 2 2 256 1");

    const RegionHeader& h = region().header;
    EXPECT_EQ(sharedLoad(h.driverLoaded), 1);
    EXPECT_STREQ(h.driverName, "ZAVO Simulator");
    EXPECT_STREQ(h.driverMessage, "ZAVO Driver opened.");
    EXPECT_EQ(h.inputChannels[1].channel, 1);
    EXPECT_EQ(h.inputChannels[1].sampleType, 19);
    EXPECT_TRUE(waitForLog("Client alpha attached."));
    EXPECT_EQ(logCount("ZAVO Driver initialized successfully:"), 1);
    EXPECT_EQ(logCount("ZAVO Driver supports lower latency handling."), 1);

    // A second client finds the driver open: nothing is called or logged for it.
    const auto second = runClient("beta", {"attach", "detach"});
    EXPECT_TRUE(contains(second, "attach 0 1"));
    EXPECT_EQ(logCount("ZAVO Driver initialized successfully:"), 1);
    EXPECT_TRUE(server().driver().loaded());

    a.send("go");
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    EXPECT_TRUE(server().driver().closed());
    EXPECT_FALSE(server().driver().loaded());
    EXPECT_EQ(sharedLoad(h.driverLoaded), 0);
    EXPECT_EQ(logCount("Client alpha detached."), 1);
    EXPECT_EQ(server().attachedClientCount(), 0);
}

struct OpenFailure {
    const char* title;
    const char* driver;
    const char* setting;
    const char* value;
    const char* logLine;
    const char* driverMessage;
};

class AttachFailure : public ServerFixture, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(AttachFailure, IsAnsweredWithFailureAndFreesTheSlot) {
    const OpenFailure& f = GetParam();
    if (*f.setting != 0) {
        setSetting(f.setting, f.value);
    }
    startServer(*f.driver ? f.driver : nullptr);
    const auto lines = runClient("gamma", {"attach"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("attach -5 ", 0), 0u) << lines[0];
    EXPECT_EQ(logCount(f.logLine), 1);
    if (*f.driverMessage != 0) {
        EXPECT_STREQ(region().header.driverMessage, f.driverMessage);
        // The client library hands the reason on to the refused client.
        EXPECT_NE(lines[0].find(f.driverMessage), std::string::npos) << lines[0];
    }
    EXPECT_EQ(sharedLoad(region().slots[0].inUse), 0);
    EXPECT_FALSE(server().driver().loaded());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AttachFailure,
    ::testing::Values(
        OpenFailure{"NoDriverChosen", "", "", "", "Please select a target ZAVO driver!",
                    "No ZAVO driver chosen: choose one in the ZAVO Server window's driver menu "
                    "or set driver/driverName in its settings."},
        OpenFailure{"NotListed", "No Such Driver", "", "",
                    "*** ERROR: ZAVO Driver could not be loaded!", "ZAVO Driver load failure!"},
        OpenFailure{"NotInstantiable", "ZAVO Simulator", "failInstantiate", "1",
                    "*** ERROR: ZAVO Driver could not be loaded!", "ZAVO Driver load failure!"},
        OpenFailure{"InitialisationRefused", "ZAVO Simulator", "failInit", "no device here",
                    "*** ERROR: ZAVO Driver fails to be initialized, returned message:",
                    "no device here"}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(Commands, ADriverLargerThanTheRegionIsUsedAsFarAsItHolds) {
    setSetting("inputs", "200");
    setSetting("outputs", "129");
    setSetting("bufferMax", "65536");
    setSetting("bufferSize", "16384");
    setSetting("clockSources", "300");
    startServer();
    ChildProcess& c = client("big", {"attach", "channels", "127", "127", "wait", "detach"});
    // The buffers are made with the largest size the region holds.
    ASSERT_EQ(c.expect("channels").value_or(""), "channels 0");
    pauseRequestLoop();
    const RegionHeader& h = region().header;
    EXPECT_EQ(h.inputChannelCount, 128);
    EXPECT_EQ(h.outputChannelCount, 128);
    EXPECT_EQ(h.bufferSize, 8192);
    EXPECT_EQ(h.clockSourceCount, 256);
    EXPECT_EQ(h.inputChannels[127].channel, 127);
    EXPECT_EQ(logCount("ZAVO Driver reports 200 inputs and 129 outputs; using 128 and 128."), 1);
    EXPECT_EQ(logCount("ZAVO Driver prefers a buffer size of 16384 frames; using 8192."), 1);
    // The driver fills no more sources than the capacity it is given.
    EXPECT_EQ(logCount("ZAVO Driver reports 300 clock sources; using 256."), 0);
    resumeRequestLoop();
    c.send("go");
    c.wait();
}

TEST_F(Commands, BufferAndStartFailuresAreReportedToTheClient) {
    setSetting("failCreateBuffers", "1");
    startServer();
    auto lines = runClient("delta", {"attach", "channels", "0", "0", "start", "detach"});
    EXPECT_TRUE(contains(lines, "channels -5"));
    EXPECT_TRUE(contains(lines, "start -5"));  // no buffers: nothing to start
    EXPECT_EQ(logCount("*** ERROR: ZAVOCreateBuffers fails!"), 1);

    std::filesystem::remove(settingsDir() / "failCreateBuffers");
    setSetting("failStart", "1");
    lines = runClient("delta", {"attach", "channels", "0", "0", "start", "detach"});
    EXPECT_TRUE(contains(lines, "channels 0"));
    EXPECT_TRUE(contains(lines, "start -5"));
    EXPECT_EQ(logCount("*** ERROR: ZAVO Driver fails to start (ZAVOStart() fails)!"), 1);
}

TEST_F(Commands, BuffersCoverTheUnionOfWishesAndSurviveARunningRecreation) {
    setSetting("inputs", "4");
    setSetting("outputs", "4");
    startServer();
    ChildProcess& a = client("a", {"attach", "channels", "0,1", "1", "start", "wait", "stop", "detach"});
    ASSERT_EQ(a.expect("start").value_or(""), "start 0");
    // The client's answer orders nothing between the request loop and this thread: hold it.
    pauseRequestLoop();
    EXPECT_EQ(server().cycle().layout().createdInputCount(), 2);
    EXPECT_EQ(server().cycle().layout().createdOutputCount(), 1);
    resumeRequestLoop();

    ChildProcess& b = client("b", {"attach", "channels", "1,3", "1,2", "wait", "detach"});
    ASSERT_EQ(b.expect("channels").value_or(""), "channels 0");
    // Channel 1 is wanted by both and requested once; channel 2 of the inputs by nobody.
    pauseRequestLoop();  // hold the request loop while its records are read
    EXPECT_EQ(server().cycle().layout().createdInputCount(), 3);
    EXPECT_EQ(server().cycle().layout().createdOutputCount(), 2);
    const RegionHeader& h = region().header;
    EXPECT_EQ(h.inputChannels[2].isActive, 0);
    EXPECT_EQ(h.inputChannels[3].isActive, 1);
    // Re-created while running: streaming resumes and the client keeps its started flag.
    EXPECT_TRUE(server().driver().running());
    EXPECT_EQ(sharedLoad(region().slots[0].started), 1);
    resumeRequestLoop();

    a.send("go");
    ASSERT_EQ(a.expect("stop").value_or(""), "stop 0");
    EXPECT_TRUE(waitForLog("ZAVO Driver stopped."));
    b.send("go");
    EXPECT_TRUE(waitForLog("ZAVO driver closed."));
}

TEST_F(Commands, SampleRateCommandsAndFuture) {
    startServer();
    ChildProcess& listener = client("listener", {"attach", "keep"});
    ASSERT_EQ(listener.expect("attach").value_or(""), "attach 0 0");
    // The announcement comes on its own, after the reply: the asker stays until it has come.
    ChildProcess& asker = client("asker", {"attach", "can", "44100", "can", "12345", "can",
                                           "nan", "rate", "48000", "rate", "-1", "rate",
                                           "44100", "future", "10", "future", "0", "future",
                                           "17", "post", "1008", "post", "4242", "wait",
                                           "detach"});
    ASSERT_TRUE(asker.expect("rate-changed"));
    asker.send("go");
    while (asker.readLine(10000)) {
    }
    EXPECT_TRUE(asker.wait());
    const std::vector<std::string>& lines = asker.lines();
    for (const char* expected : {"can 0", "can -5", "rate 0", "rate -5", "future 0 1061701536",
                                 "future 0 0", "post 0 0"})
        EXPECT_TRUE(contains(lines, expected)) << expected;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "rate 0"), 2);
    // The change is announced once to every client, the requester included.
    EXPECT_EQ(listener.expect("rate-changed").value_or(""), "rate-changed 44100");
    EXPECT_TRUE(contains(lines, "rate-changed 44100"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "rate-changed 44100"), 1);
    EXPECT_EQ(sharedLoad(region().header.sampleRate), 44100.0);
    EXPECT_EQ(logCount("Sample rate changed to 44100.000000"), 1);
    listener.closeInput();
}

TEST_F(Commands, DriverMessagesAreAnsweredAndForwardedOncePerClient) {
    startServer();
    ChildProcess& yes = client("yes", {"answer", "12", "1", "attach", "keep"});
    ChildProcess& no = client("no", {"answer", "12", "0", "attach", "keep"});
    ASSERT_TRUE(yes.expect("attach"));
    ASSERT_TRUE(no.expect("attach"));
    struct Row {
        int32_t selector, value, answer;
    };
    // Answers that never reach a client.
    for (const Row& r : {Row{1, 3, 1}, Row{1, 4, 0}, Row{2, 0, 2}, Row{7, 0, 1}, Row{4, 0, 0},
                         Row{8, 0, 0}, Row{9, 0, 1}, Row{1, 9, 1}, Row{0, 0, 0}, Row{16, 0, 0}})
        EXPECT_EQ(server().driver().handleDriverMessage(r.selector, r.value), r.answer)
            << r.selector << "/" << r.value;
    EXPECT_EQ(server().driver().handleDriverMessage(12, 0), 0);  // one client answers 0
    EXPECT_EQ(server().driver().handleDriverMessage(13, 0), 1);  // both answer 1 by default
    for (ChildProcess* c : {&yes, &no}) {
        EXPECT_EQ(c->expect("message").value_or(""), "message 12");
        EXPECT_EQ(c->expect("message").value_or(""), "message 13");
        c->closeInput();
        c->wait();
        EXPECT_EQ(std::count(c->lines().begin(), c->lines().end(), "message 12"), 1);
    }
}

TEST_F(Commands, AnAnswerAfterTheWaitIsNotTakenForTheNextMessage) {
    startServer();
    ChildProcess& slow = client("slow", {"delay-answer", "2500", "attach", "keep"});
    const std::string attached = slow.expect("attach").value_or("");
    ASSERT_EQ(attached.rfind("attach 0 ", 0), 0u) << attached;
    const int slot = std::atoi(attached.c_str() + std::strlen("attach 0 "));
    EXPECT_EQ(server().driver().handleDriverMessage(12, 0), 0);  // not answered within the wait
    ASSERT_EQ(slow.expect("answered", 5000).value_or(""), "answered 12");
    // The library sets the reply event right after the callback returns: seen set here, and
    // set again, so that the late answer lies ready when the next message goes out.
    Signal lateAnswer(slotEventName(SlotEvent::ServerRequestReply, slot));
    ASSERT_TRUE(lateAnswer.signalAndWait(10000));
    ASSERT_TRUE(lateAnswer.signal());
    EXPECT_EQ(server().driver().handleDriverMessage(13, 0), 1);
    EXPECT_EQ(slow.expect("message").value_or(""), "message 13");
    slow.closeInput();
}

// Fifteen slots claimed by clients that never answer a notification, or anything else: a
// rate change announced to them must not hold up the one client that talks to the server.
// Its commands are answered well within its time-out of 1 s (the announcement's own wait for
// answers is 2 s), and it hears of the rate change all the same.
TEST_F(Commands, CommandsAreAnsweredWhileNotificationsAwaitTheirAnswers) {
    startServer();
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < kMaxClients - 1; ++i) {
        silent.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(silent.back()->open());
        ASSERT_EQ(silent.back()->claim(i, "silent", false), i);
    }
    ChildProcess& other = client("other", {"--timeout", "1000", "attach", "rate", "44100", "can",
                                           "48000", "can", "44100", "wait", "detach"});
    EXPECT_EQ(other.expect("attach").value_or(""), "attach 0 15");
    EXPECT_EQ(other.expect("rate").value_or(""), "rate 0");
    EXPECT_EQ(other.expect("can").value_or(""), "can 0");
    EXPECT_EQ(other.expect("can").value_or(""), "can 0");
    other.send("go");
    EXPECT_EQ(other.expect("detach").value_or(""), "detach 0");
    EXPECT_TRUE(other.wait());
    EXPECT_EQ(std::count(other.lines().begin(), other.lines().end(), "rate-changed 44100"), 1);
    for (const auto& raw : silent)
        EXPECT_EQ(sharedLoad(raw->slot().notification), kNotificationSampleRateChanged);
}

// A client that posts a refused Attach again and again (here every Attach is refused, since
// the driver is not installed) does not fill the log: the refusal is written twice and then
// counted, every refusal accounted for.
TEST_F(Commands, ARefusalRepeatedTwentyThousandTimesIsLoggedTwiceAndCounted) {
    startServer("No Such Driver");
    constexpr long kPosts = 20000;
    ChildProcess flooder({ZAVO_RAW_CLIENT, "--name", "flooder", "flood", std::to_string(kPosts)},
                         ChildOptions::conversation());
    EXPECT_EQ(flooder.expect("flood", 120000).value_or(""),
              "flood " + std::to_string(kPosts) + " 0");
    const std::string refusal = "*** ERROR: ZAVO Driver could not be loaded!";
    // The last count is said once the repetition has been quiet for its 5 s.
    long counted = 0;
    size_t summaries = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            counted = 0;
            summaries = 0;
            for (const std::string& line : logLines()) {
                unsigned long long times = 0;
                if (std::sscanf(line.c_str(), "The line above came %llu more times", &times) == 1) {
                    counted += static_cast<long>(times);
                    ++summaries;
                }
            }
            return counted + 2 == kPosts;
        },
        20000))
        << counted;
    EXPECT_EQ(logCount(refusal), 2);
    EXPECT_EQ(logLines().size(), 2 + summaries);
}

TEST_F(Commands, ADriverResetBringsBothClientsBackByThemselves) {
    startServer();
    ChildProcess& a = client("a", {"attach", "channels", "0", "0", "start", "keep"});
    ChildProcess& b = client("b", {"attach", "channels", "1", "1", "keep"});
    ASSERT_EQ(a.expect("start").value_or(""), "start 0");
    ASSERT_EQ(b.expect("channels").value_or(""), "channels 0");

    EXPECT_EQ(server().driver().handleDriverMessage(kMessageResetRequest, 0), 1);
    ASSERT_TRUE(waitForLog("Driver requested Reset", 3000));
    EXPECT_EQ(a.expect("reset").value_or(""), "reset 0");
    EXPECT_EQ(b.expect("reset").value_or(""), "reset 0");
    EXPECT_EQ(logCount("ZAVO driver closed."), 1);
    EXPECT_EQ(logCount("ZAVO Driver initialized successfully:"), 2);
    EXPECT_TRUE(server().driver().loaded());
    EXPECT_TRUE(server().driver().running());  // a was started and asked to start again
    EXPECT_EQ(server().cycle().layout().createdInputCount(), 2);
    for (int s : {0, 1}) {
        EXPECT_EQ(sharedLoad(region().slots[s].inUse), 1);
        EXPECT_EQ(sharedLoad(region().slots[s].resetPending), 0);
    }
    a.closeInput();
    b.closeInput();
    EXPECT_TRUE(waitForLog("ZAVO driver closed.") && waitFor([&] {
        return logCount("ZAVO driver closed.") == 2;
    }));
}

// The tests below drive the slot pass themselves, standing in for the request loop, and
// write slots as a client process would (some byte by byte): the slot watcher, which reads
// them from another thread of this process, is stopped too.
class Liveness : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        startServer();
        pauseRequestLoop();
        server().exchange().stopWatching();
    }
    ClientSlot& claim(int index, const char* name, int32_t keepAlive) {
        ClientSlot& slot = region().slots[index];
        sharedStore(slot.eventNumber, index);
        sharedStore(slot.keepAlive, keepAlive);
        for (int i = 0; name[i]; ++i) slot.clientName[i] = static_cast<char16_t>(name[i]);
        sharedStore(slot.inUse, 1);
        return slot;
    }
};

TEST_F(Liveness, ASlotIsDroppedBelowTheLimitWhetherAResetIsPendingOrNot) {
    ClientSlot& exact = claim(0, "exact", -29000);
    ClientSlot& below = claim(1, "below", -29001);
    ClientSlot& pending = claim(2, "pending", -90000);
    ClientSlot& alive = claim(3, "alive", -20000);
    sharedStore(pending.resetPending, 1);
    sharedStore(alive.resetPending, 1);
    server().exchange().scanSlots(1000);
    EXPECT_EQ(sharedLoad(exact.keepAlive), -30000);
    EXPECT_EQ(sharedLoad(exact.inUse), 1);
    EXPECT_EQ(sharedLoad(below.inUse), 0);
    EXPECT_EQ(logCount("!!!LOST CONNECTION TO below"), 1);
    // The driver is not loaded, so the lost slot ended the pass: slot 2 was not reached.
    EXPECT_EQ(sharedLoad(pending.keepAlive), -90000);
    EXPECT_EQ(sharedLoad(pending.inUse), 1);
    server().exchange().scanSlots(0);
    // A client told to reset may take its time, but only while it shows signs of life.
    EXPECT_EQ(sharedLoad(pending.inUse), 0);
    EXPECT_EQ(logCount("!!!LOST CONNECTION TO pending"), 1);
    server().exchange().scanSlots(0);
    EXPECT_EQ(sharedLoad(alive.inUse), 1);
    EXPECT_EQ(logCount("!!!LOST CONNECTION TO alive"), 0);
}

TEST_F(Liveness, AKilledClientIsDroppedAfterThirtyOneIdlePasses) {
    // A slot lock file that fails the owner check leaves the client with the liveness rule
    // alone (with the lock, its death would be noticed at once).
    const std::string lockPath = *lockFilePath(slotLockName(0));
    ::close(::open(lockPath.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(lockPath.c_str(), 0644);
    resumeRequestLoop();
    ChildProcess& doomed = client("doomed", {"attach", "channels", "0", "0", "start", "kill"});
    doomed.wait();
    pauseRequestLoop();
    ASSERT_TRUE(server().driver().running());
    sharedStore(region().slots[0].keepAlive, 0);  // its last refresh, whenever that was
    for (int pass = 0; pass < 30; ++pass) server().exchange().scanSlots(1000);
    EXPECT_EQ(sharedLoad(region().slots[0].inUse), 1);
    server().exchange().scanSlots(1000);
    EXPECT_EQ(sharedLoad(region().slots[0].inUse), 0);
    EXPECT_EQ(logCount("!!!LOST CONNECTION TO doomed"), 1);
    EXPECT_EQ(logCount("ZAVO driver closed."), 1);
}

// A command found in a slot that has not attached (left there by its last client, or posted
// without an Attach) is refused: it would open or start the driver for a client whose slot
// lock nobody watches. Detach gives the claim back.
TEST_F(Liveness, ASlotThatHasNotAttachedIsRefusedEveryCommandButAttach) {
    sharedStore(region().slots[4].requestedRate, 48000.0);
    for (const int32_t command :
         {kCommandCreateBuffers, kCommandStart, kCommandStop, kCommandCanSampleRate,
          kCommandSetSampleRate, kCommandSetClockSource, kCommandFuture, kCommandDetach}) {
        SCOPED_TRACE(command);
        ClientSlot& slot = claim(4, "stray", 0);
        sharedStore(slot.result, 0);
        sharedStore(slot.command, command);
        server().exchange().scanSlots(0);
        EXPECT_EQ(sharedLoad(slot.result), -1);
        EXPECT_EQ(sharedLoad(slot.command), 0);
        EXPECT_EQ(sharedLoad(slot.inUse), command == kCommandDetach ? 0 : 1);
        EXPECT_FALSE(server().driver().loaded());
    }
    EXPECT_EQ(logLines(), std::vector<std::string>{});

    // Once attached, the same slot is served.
    ClientSlot& slot = claim(4, "stray", 0);
    sharedStore(slot.command, static_cast<int32_t>(kCommandAttach));
    server().exchange().scanSlots(0);
    ASSERT_EQ(sharedLoad(slot.result), 1);
    sharedStore(slot.command, static_cast<int32_t>(kCommandCanSampleRate));
    server().exchange().scanSlots(0);
    EXPECT_EQ(sharedLoad(slot.result), 1);
}

// The last client detaches while another has claimed a slot but not attached yet: the
// driver stays open for the claim, and closes when the claim is given back unattached,
// rather than staying open for nobody and keeping the server from ending.
TEST_F(Liveness, AClaimGivenBackUnattachedClosesTheDriverTheLastClientLeftOpen) {
    ClientSlot& alpha = claim(1, "alpha", 0);
    sharedStore(alpha.command, static_cast<int32_t>(kCommandAttach));
    server().exchange().scanSlots(0);
    ASSERT_TRUE(server().driver().loaded());

    ClientSlot& beta = claim(2, "beta", 0);
    sharedStore(alpha.command, static_cast<int32_t>(kCommandDetach));
    server().exchange().scanSlots(0);
    EXPECT_TRUE(server().driver().loaded());
    EXPECT_EQ(logCount("ZAVO driver closed."), 0);

    sharedStore(beta.command, static_cast<int32_t>(kCommandDetach));
    server().exchange().scanSlots(0);
    EXPECT_EQ(sharedLoad(beta.inUse), 0);
    EXPECT_EQ(sharedLoad(beta.result), -1);
    EXPECT_FALSE(server().driver().loaded());
    EXPECT_TRUE(server().driverClosedForGood());
    EXPECT_EQ(logCount("ZAVO driver closed."), 1);
}

// A client that attaches with a fresh event number each time must not use up the event
// sets: sets no slot uses give way at the cap, and a later client still gets its events. A
// number used again keeps its set: made anew each time, events would cost mappings that are
// never given back.
TEST_F(Liveness, EventSetsNoSlotUsesAreClosedSoALaterClientIsStillWoken) {
    captureOutputs();
    // Held open by another slot, so that the churn does not open and close the driver.
    ClientSlot& holder = claim(2, "holder", 0);
    sharedStore(holder.command, static_cast<int32_t>(kCommandAttach));
    server().exchange().scanSlots(0);
    ASSERT_EQ(sharedLoad(holder.result), 1);
    ClientSlot& churn = claim(7, "churn", 0);
    const auto post = [&](int32_t command) {
        sharedStore(churn.result, 0);
        sharedStore(churn.command, command);
        server().exchange().scanSlots(0);
        return sharedLoad(churn.result);
    };
    for (int32_t number = 1000; number < 1000 + 1100; ++number) {
        sharedStore(churn.eventNumber, number);
        sharedStore(churn.inUse, 1);
        ASSERT_EQ(post(kCommandAttach), 1) << number;
        post(kCommandDetach);
        ASSERT_LE(server().exchange().eventSetCount(), kMaxEventSets) << number;
    }
    uint32_t first = 0;
    for (int round = 0; round < 3; ++round) {
        sharedStore(churn.eventNumber, 5000);
        sharedStore(churn.inUse, 1);
        ASSERT_EQ(post(kCommandAttach), 1);
        const uint32_t handle = sharedLoad(churn.serverRequestEvent);
        if (round == 0) first = handle;
        EXPECT_EQ(handle, first) << "the events of a number used again were made anew";
        post(kCommandDetach);
    }
    sharedStore(holder.command, static_cast<int32_t>(kCommandDetach));
    server().exchange().scanSlots(0);
    ASSERT_FALSE(server().driver().loaded());

    resumeRequestLoop();
    ChildProcess& player = client("player", {"attach", "channels", "-", "0", "output", "0.5",
                                             "start", "wait", "stop", "detach"});
    ASSERT_EQ(player.expect("start").value_or(""), "start 0");
    ASSERT_TRUE(waitFor([&] { return statistic("cycles") > 0; }, 5000));
    player.send("go");
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_GT(channels, 0);
    bool heard = false;
    for (size_t i = 0; i < frames.size(); i += channels) heard = heard || frames[i] == 0.5f;
    EXPECT_TRUE(heard) << "the client was never woken for a cycle";
}

// A client whose events cannot be made (here one name is held by an object the server must
// not use) is refused, not attached to be awaited for ever.
TEST_F(Liveness, AnAttachWhoseEventsCannotBeMadeFails) {
    const auto squatted = eventObjectName(slotEventName(SlotEvent::ProcessRequest, 77));
    ASSERT_TRUE(squatted);
    const int fd = ::shm_open(squatted->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);

    ClientSlot& slot = claim(3, "squatted", 0);
    sharedStore(slot.eventNumber, 77);
    sharedStore(slot.command, static_cast<int32_t>(kCommandAttach));
    server().exchange().scanSlots(0);
    EXPECT_EQ(sharedLoad(slot.result), -1);
    EXPECT_EQ(sharedLoad(slot.inUse), 0);
    EXPECT_FALSE(server().driver().loaded());
    EXPECT_STREQ(region().header.driverMessage, "ZAVO Server could not make the client's events.");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "*** ERROR: client squatted refused: its events could not be made.",
                              "*** ERROR: " + std::string(kSharedDirectory) + *squatted +
                                  " is a regular file of " + userName() + " with mode 0644, not "
                                  "a regular file of " + userName() +
                                  " that only its owner may use"}));
    // Its set stays, with the events it could make; a later Attach makes the rest.
    EXPECT_EQ(server().exchange().eventSetCount(), 1u);
    EXPECT_EQ(server().attachedClientCount(), 0);
}

TEST_F(Liveness, HostileSlotContentsNeverCrashTheServer) {
    // The driver is open for one well-behaved slot; a hostile neighbour writes anything.
    ClientSlot& good = claim(0, "good", 0);
    sharedStore(good.command, static_cast<int32_t>(kCommandAttach));
    server().exchange().scanSlots(0);
    ASSERT_TRUE(server().driver().loaded());

    ClientSlot& hostile = region().slots[5];
    const int32_t codes[] = {0, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011,
                             -1, 999, 1012, INT32_MAX, INT32_MIN};
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        for (int round = 0; round < 300; ++round) {
            auto* bytes = reinterpret_cast<uint8_t*>(&hostile);
            for (size_t b = 0; b < offsetof(ClientSlot, outputSamples); ++b)
                bytes[b] = static_cast<uint8_t>(random());
            // Keep the handle cells and event numbers few, so that the events stay countable.
            sharedStore(hostile.eventNumber, static_cast<int32_t>(random() % 3) - 1);
            for (uint32_t* cell : {&hostile.serverRequestEvent, &hostile.serverRequestReplyEvent,
                                   &hostile.processRequestEvent, &hostile.commandReplyEvent})
                *cell = random() % 2 ? random() % 64 : 0;
            const double rates[] = {std::nan(""), INFINITY, -INFINITY, 0.0, -48000.0, 1e308};
            sharedStore(hostile.requestedRate, rates[random() % 6]);
            sharedStore(hostile.command, codes[random() % std::size(codes)]);
            sharedStore(hostile.keepAlive, static_cast<int32_t>(random()));
            sharedStore(hostile.inUse, 1);
            const size_t before = logLines().size();
            server().exchange().scanSlots(static_cast<int32_t>(random() % 2) * 1000);
            EXPECT_LE(logLines().size() - before, 6u);
            sharedStore(good.keepAlive, 0);
        }
    }
    // The good client still holds the driver open unless a hostile Detach closed it last.
    EXPECT_EQ(sharedLoad(good.inUse) != 0 || !server().driver().loaded(), true);
}

}  // namespace
}  // namespace zavo::test
