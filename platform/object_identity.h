#pragma once
// Which object a name of the system refers to now. A name removed from /dev/shm while in use
// (a session's clean-up at logout, say) leaves its users holding an object nobody else can
// reach any more; comparing identities tells that apart from a name that is still theirs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zavo {

struct ObjectId {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// The object behind a section name or an event name at this moment; nothing when the name
// exists no more (or cannot be formed).
std::optional<ObjectId> sectionObjectId(std::string_view name);
std::optional<ObjectId> eventObjectId(std::string_view name);

}  // namespace zavo
