// The library's exported symbols: the driver object, and what its Settings are.

#include "plugins/common/entry_point.h"
#include "plugins/jack/jack_config.h"
#include "plugins/jack/jack_driver.h"

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
    const zavo::ZavoClassId* classId, const zavo::ZavoClassId*, void** object) {
    using namespace zavo::jack;
    // The default class needs no key; any other class id is served when it has one.
    return zavo::plugin::createDriver<JackDriver>(classId, kDefaultClassId, object, loadConfig);
}

extern "C" __attribute__((visibility("default"))) const zavo::SettingDescription*
zavoDescribeSettings(int32_t* count) {
    return zavo::jack::describeSettings(count);
}
