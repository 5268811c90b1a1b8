/*
 * Holds, per thread, which notices' switch call is under way.
 */
#include "plugins/common/output_notices.h"

namespace zavo::plugin {

thread_local const OutputNotices* OutputNotices::switching_ = nullptr;

}  // namespace zavo::plugin
