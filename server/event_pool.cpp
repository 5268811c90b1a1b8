#include "server/event_pool.h"

namespace zavo {

std::optional<EventPool::Handles> EventPool::take(int32_t index, int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::atomic<EventHandle>* const own = slots_[index];
    bool all = made_[index] && numbers_[index] == number;
    for (int k = 0; k < kSlotEventCount && all; ++k) all = own[k].load() != kNoEvent;
    if (!all) {
        // The events of this number, made now if nobody used the number before.
        Set* set = nullptr;
        for (Set& candidate : sets_)
            if (candidate.number == number) set = &candidate;
        if (set == nullptr && sets_.size() >= maxSets_) {
            // The slot's old number, if only it used it, makes room.
            made_[index] = false;
            for (int k = 0; k < kSlotEventCount; ++k) own[k].store(kNoEvent);
            closeUnusedSets();
        }
        if (set == nullptr && sets_.size() < maxSets_) {
            sets_.push_back(Set{number, {}, {}});
            set = &sets_.back();
        }
        if (set == nullptr) return std::nullopt;
        for (int k = 0; k < kSlotEventCount; ++k) {
            if (set->handles[k] != kNoEvent) continue;
            const std::string name = slotEventName(kSlotEvents[k], number);
            set->handles[k] = Signal::createEvent(name);  // a refusal leaves it empty
            if (set->handles[k] != kNoEvent) set->ids[k] = eventObjectId(name);
        }
        for (int k = 0; k < kSlotEventCount; ++k) own[k].store(set->handles[k]);
        numbers_[index] = number;
        made_[index] = true;
    }
    Handles handles;
    for (int k = 0; k < kSlotEventCount; ++k) handles[k] = own[k].load();
    return handles;
}

void EventPool::closeUnusedSets() {
    std::erase_if(sets_, [this](const Set& set) {
        for (int32_t i = 0; i < kMaxClients; ++i)
            if (made_[i] && numbers_[i] == set.number) return false;
        // A cycle that still holds one of these handles only fails its set: the value stays
        // dead for the process.
        for (const EventHandle handle : set.handles) Signal::closeEvent(handle);
        return true;
    });
}

std::string EventPool::removedName() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Set& set : sets_) {
        for (int k = 0; k < kSlotEventCount; ++k) {
            const std::string name = slotEventName(kSlotEvents[k], set.number);
            if (set.ids[k] && eventObjectId(name) != set.ids[k]) return name;
        }
    }
    return {};
}

}  // namespace zavo
