// jack_midi_*: MIDI ports hold events in their buffer (midi_buffer.h). Nothing carries MIDI
// between clients or to the driver here, so an input port's buffer is empty in every cycle
// and what a program writes to an output port is dropped at the cycle's end.

#include <jack/midiport.h>

#include <cerrno>
#include <cstring>

#include "jack/midi_buffer.h"

namespace zavo::jack {
namespace {

// A null buffer, or one whose first word is not the magic, counts as no MIDI buffer. Every reader
// then sees zero events, and every writer gets nothing.
MidiBufferHeader* headerOf(void* buffer) {
    auto* header = static_cast<MidiBufferHeader*>(buffer);
    return header != nullptr && header->magic == kMidiBufferMagic ? header : nullptr;
}

MidiEventRecord* recordsOf(MidiBufferHeader* header) {
    return reinterpret_cast<MidiEventRecord*>(header + 1);
}

// Room left between the records and the data.
size_t roomLeft(const MidiBufferHeader* header) {
    // One more record than exists is counted, so the room reported leaves space for the record a
    // new event needs. With capacity 1024 and no events: 24 + 12 = 36, and the room is 1024 - 36 =
    // 988 bytes.
    const size_t recordsEnd =
        sizeof(MidiBufferHeader) + (header->eventCount + 1) * sizeof(MidiEventRecord);
    return header->dataStart > recordsEnd ? header->dataStart - recordsEnd : 0;
}

}  // namespace

void resetMidiBuffer(void* buffer, uint32_t capacity, uint32_t frames) {
    auto* header = static_cast<MidiBufferHeader*>(buffer);
    header->magic = kMidiBufferMagic;
    header->capacity = capacity;
    header->eventCount = 0;
    // Event data grows down from the end, so an empty buffer's lowest used byte is its end.
    header->dataStart = capacity;
    header->lost = 0;
    header->frames = frames;
}

}  // namespace zavo::jack

using namespace zavo::jack;

extern "C" {

uint32_t jack_midi_get_event_count(void* port_buffer) {
    const MidiBufferHeader* header = headerOf(port_buffer);
    return header != nullptr ? header->eventCount : 0;
}

int jack_midi_event_get(jack_midi_event_t* event, void* port_buffer, uint32_t event_index) {
    MidiBufferHeader* header = headerOf(port_buffer);
    if (header == nullptr || event == nullptr || event_index >= header->eventCount) return ENODATA;
    const MidiEventRecord& record = recordsOf(header)[event_index];
    event->time = record.time;
    event->size = record.size;
    // The returned pointer points into the port buffer itself and stays meaningful only until the
    // buffer is next reset.
    event->buffer = static_cast<jack_midi_data_t*>(port_buffer) + record.offset;
    return 0;
}

void jack_midi_clear_buffer(void* port_buffer) {
    MidiBufferHeader* header = headerOf(port_buffer);
    // Only the events and the lost count go; the capacity and the cycle's length stay as they
    // were.
    if (header != nullptr) resetMidiBuffer(header, header->capacity, header->frames);
}

void jack_midi_reset_buffer(void* port_buffer) { jack_midi_clear_buffer(port_buffer); }

size_t jack_midi_max_event_size(void* port_buffer) {
    const MidiBufferHeader* header = headerOf(port_buffer);
    return header != nullptr ? roomLeft(header) : 0;
}

jack_midi_data_t* jack_midi_event_reserve(void* port_buffer, jack_nframes_t time, size_t data_size) {
    MidiBufferHeader* header = headerOf(port_buffer);
    if (header == nullptr || data_size == 0) return nullptr;
    // Events come in time order, within the cycle.
    const bool inOrder = header->eventCount == 0 || recordsOf(header)[header->eventCount - 1].time <= time;
    // Out-of-order, too-late and too-big events are not stored, and each one raises the lost
    // count.
    if (!inOrder || time >= header->frames || data_size > roomLeft(header)) {
        ++header->lost;
        return nullptr;
    }
    // The new event's bytes sit just below the previous event's bytes, and its record keeps their
    // offset.
    header->dataStart -= static_cast<uint32_t>(data_size);
    recordsOf(header)[header->eventCount++] =
        MidiEventRecord{time, static_cast<uint32_t>(data_size), header->dataStart};
    return static_cast<jack_midi_data_t*>(port_buffer) + header->dataStart;
}

int jack_midi_event_write(void* port_buffer, jack_nframes_t time, const jack_midi_data_t* data,
                          size_t data_size) {
    jack_midi_data_t* target = jack_midi_event_reserve(port_buffer, time, data_size);
    // Every refusal by reserve becomes ENOBUFS: a zero size, an event out of order or past the
    // cycle, or no room left.
    if (target == nullptr) return ENOBUFS;
    std::memcpy(target, data, data_size);
    return 0;
}

uint32_t jack_midi_get_lost_event_count(void* port_buffer) {
    const MidiBufferHeader* header = headerOf(port_buffer);
    return header != nullptr ? header->lost : 0;
}

}  // extern "C"
