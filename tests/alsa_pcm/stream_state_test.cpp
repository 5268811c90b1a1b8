// The PCM's run state: every (state, event) pair against one table.

#include <gtest/gtest.h>

#include <optional>

#include "alsa_pcm/stream_state.h"

namespace zavo::alsa_pcm {
namespace {

using S = StreamState;
using E = StreamEvent;

// Row order in kTable must match this order; the first test asserts it row by row.
constexpr S kStates[] = {S::Idle,    S::Running, S::Paused, S::Draining,
                         S::Drained, S::Xrun,    S::Lost,   S::RateChanged};
constexpr E kEvents[] = {E::Prepare, E::Start,    E::Stop,    E::Pause,      E::Resume,
                         E::Drain,   E::Underrun, E::Emptied, E::ServerLost, E::RateChanged};

// Rows: states in kStates order; columns: events in kEvents order. `-` refused.
struct Row {
    S state;
    // next[e] is the state after kEvents[e], or nullopt where the event is refused; its size of 10
    // equals the number of events in kEvents.
    std::optional<S> next[10];
};
// This short name for a refused cell keeps the table's columns aligned.
constexpr std::nullopt_t _ = std::nullopt;
// The Lost and RateChanged rows refuse every event, Prepare included, so either state is final.
const Row kTable[] = {
    //            Prepare   Start       Stop     Pause      Resume      Drain        Underrun Emptied     Lost     Rate
    {S::Idle,     {S::Idle, S::Running, S::Idle, _,         _,          S::Draining, _,       _,          S::Lost, S::RateChanged}},
    {S::Running,  {S::Idle, _,          S::Idle, S::Paused, _,          S::Draining, S::Xrun, _,          S::Lost, S::RateChanged}},
    {S::Paused,   {S::Idle, _,          S::Idle, _,         S::Running, _,           _,       _,          S::Lost, S::RateChanged}},
    {S::Draining, {S::Idle, _,          S::Idle, _,         _,          _,           _,       S::Drained, S::Lost, S::RateChanged}},
    {S::Drained,  {S::Idle, _,          S::Idle, _,         _,          _,           _,       _,          S::Lost, S::RateChanged}},
    {S::Xrun,     {S::Idle, _,          S::Idle, _,         _,          _,           _,       _,          S::Lost, S::RateChanged}},
    {S::Lost,        {_, _, _, _, _, _, _, _, _, _}},
    {S::RateChanged, {_, _, _, _, _, _, _, _, _, _}},
};

// This covers every pair: 8 states by 10 events gives 80 comparisons.
TEST(StreamState, EveryTransitionIsTheTables) {
    for (size_t s = 0; s < std::size(kStates); ++s) {
        // ASSERT stops here because a misordered row would make every column comparison check the
        // wrong state.
        ASSERT_EQ(kTable[s].state, kStates[s]);
        for (size_t e = 0; e < std::size(kEvents); ++e)
            EXPECT_EQ(nextState(kStates[s], kEvents[e]), kTable[s].next[e])
                << "state " << s << ", event " << e;
    }
}

// apply returns the new state or nullopt for a refused event, and load reads the current state.
TEST(StreamState, TheSharedWordRefusesWhatTheTableRefuses) {
    SharedStreamState state;
    EXPECT_EQ(state.apply(E::Start), S::Running);
    EXPECT_EQ(state.apply(E::Underrun), S::Xrun);
    // The Xrun row refuses Underrun, so the second call returns nullopt and leaves Xrun.
    EXPECT_EQ(state.apply(E::Underrun), std::nullopt);  // one xrun is reported once
    EXPECT_EQ(state.load(), S::Xrun);
    EXPECT_EQ(state.apply(E::ServerLost), S::Lost);
    // Lost refuses Prepare as well, so load still gives Lost.
    EXPECT_EQ(state.apply(E::Prepare), std::nullopt);
    EXPECT_EQ(state.load(), S::Lost);
}

}  // namespace
}  // namespace zavo::alsa_pcm
