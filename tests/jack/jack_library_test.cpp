// The library's own parts where a program's view is not enough: the ring between two threads,
// and the shared graph object when someone else has put something under its name.

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/object_names.h"
#include "tests/jack/jack_scene.h"

namespace zavo::test {
namespace {

// One writer and one reader thread: every byte arrives once, in order, whatever the sizes of
// their pieces and however the positions wrap.
TEST(JackRingbuffer, EveryByteArrivesOnceInOrder) {
    jack_ringbuffer_t* ring = jack_ringbuffer_create(1000);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(jack_ringbuffer_write_space(ring), 1023u);  // a power of two, less one byte
    constexpr uint32_t kBytes = 1 << 21;
    std::thread writer([&] {
        uint32_t next = 0;
        char piece[97];
        while (next < kBytes) {
            const size_t n = std::min<size_t>(1 + next % 97, kBytes - next);
            for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((next + i) * 7);
            const size_t put = jack_ringbuffer_write(ring, piece, n);
            next += static_cast<uint32_t>(put);
            if (put == 0) std::this_thread::yield();
        }
    });
    uint32_t got = 0, wrong = 0;
    char piece[61];
    while (got < kBytes) {
        // Alternately through read and through the read vector, as programs do both.
        size_t n = 0;
        if (got % 2 == 0) {
            n = jack_ringbuffer_read(ring, piece, sizeof piece);
            for (size_t i = 0; i < n; ++i) wrong += piece[i] != static_cast<char>((got + i) * 7);
        } else {
            jack_ringbuffer_data_t vec[2];
            jack_ringbuffer_get_read_vector(ring, vec);
            for (const auto& part : vec)
                for (size_t i = 0; i < part.len; ++i, ++n) wrong += part.buf[i] != static_cast<char>((got + n) * 7);
            jack_ringbuffer_read_advance(ring, n);
        }
        got += static_cast<uint32_t>(n);
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(jack_ringbuffer_read_space(ring), 0u);
    jack_ringbuffer_free(ring);
}

// A program's own process thread (jack_set_process_thread): woken for each cycle, its output
// played, and ended by jack_deactivate while the client lives on.
using JackProcessThread = JackScene;

struct ThreadProgram {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    std::atomic<int> cycles{0};

    static void* run(void* arg) {
        auto& self = *static_cast<ThreadProgram*>(arg);
        for (;;) {
            const jack_nframes_t frames = jack_cycle_wait(self.client);
            auto* samples = static_cast<float*>(jack_port_get_buffer(self.out, frames));
            std::fill_n(samples, frames, 0.25f);
            ++self.cycles;
            jack_cycle_signal(self.client, 0);
        }
        return nullptr;
    }
};

TEST_F(JackProcessThread, RunsOncePerCycleAndEndsWithDeactivation) {
    captureOutputs();
    startServer();
    ThreadProgram program;
    jack_status_t status;
    program.client = jack_client_open("threaded", JackNoStartServer, &status);
    ASSERT_NE(program.client, nullptr) << status;
    program.out = jack_port_register(program.client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    ASSERT_NE(program.out, nullptr);
    ASSERT_EQ(jack_set_process_thread(program.client, ThreadProgram::run, &program), 0);
    ASSERT_EQ(jack_activate(program.client), 0);
    ASSERT_EQ(jack_connect(program.client, "threaded:out", "system:playback_1"), 0);
    ASSERT_TRUE(waitUntil([&] { return program.cycles > 10; }));
    EXPECT_EQ(jack_deactivate(program.client), 0);
    const int atDeactivation = program.cycles;
    // The client is still there, and its program thread ran no more cycles.
    ASSERT_TRUE(waitUntil([&] {
        const char** ports = jack_get_ports(program.client, "threaded:out", nullptr, 0);
        const bool listed = ports != nullptr;
        jack_free(ports);
        return listed;
    }));
    EXPECT_EQ(program.cycles, atDeactivation);
    jack_client_close(program.client);
    const Sound captured = capturedAfterClose();
    size_t played = 0, other = 0;
    for (size_t f = 0; f < captured.frameCount(); ++f) {
        played += captured.at(f, 0) == 0.25f;
        other += captured.at(f, 0) != 0.25f && captured.at(f, 0) != 0.0f;
    }
    EXPECT_GE(played, static_cast<size_t>(5 * kCycleFrames));
    EXPECT_EQ(other, 0u);
}

using JackGraphObject = JackScene;

std::string graphPath() {
    return std::string(kSharedDirectory) + *sharedMemoryObjectName("ZAVOJackGraph");
}

TEST_F(JackGraphObject, ACorruptObjectIsRefusedByName) {
    startServer();
    // Cut short, as a clean-up or another program might leave it.
    {
        std::ofstream junk(graphPath(), std::ios::binary | std::ios::trunc);
        junk << "not a graph";
    }
    chmod(graphPath().c_str(), 0600);
    const ProgramRun listed = run({"jack_lsp"});
    EXPECT_NE(listed.exitCode, 0);
    EXPECT_NE(listed.err.find(graphPath() + " is not one this library knows"), std::string::npos)
        << listed.err;
}

TEST_F(JackGraphObject, AnObjectOthersCanReadIsRefusedNamingItsOwner) {
    startServer();
    {
        std::ofstream open(graphPath(), std::ios::binary | std::ios::trunc);
    }
    chmod(graphPath().c_str(), 0644);
    const ProgramRun listed = run({"jack_lsp"});
    EXPECT_NE(listed.exitCode, 0);
    EXPECT_NE(listed.err.find(graphPath()), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("owner"), std::string::npos) << listed.err;
}

TEST_F(JackGraphObject, ARunningClientGoesOnWhenTheObjectIsRemovedAndShowsInTheNewOne) {
    captureOutputs();
    startServer();
    auto client = launch({"jack_simple_client"});
    ASSERT_TRUE(waitUntil([&] { return run({"jack_lsp"}).out.find("jack_simple_client:output1") != std::string::npos; }));
    ASSERT_EQ(unlink(graphPath().c_str()), 0);
    // A new object is made by the next program; the running one keeps playing and puts its
    // ports into the new object.
    EXPECT_EQ(run({"jack_lsp"}).exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return run({"jack_lsp"}).out.find("jack_simple_client:output1") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    interrupt(*client);
    EXPECT_EQ(client->exitCode(), 0) << client->errorOutput();
    EXPECT_GT(toneOn(capturedAfterClose(), 0).seconds, 1.0);
}

}  // namespace
}  // namespace zavo::test
