// The library's exported symbols: the driver object, and what its Settings are.

#include "plugins/common/entry_point.h"
#include "plugins/simulator/simulator_config.h"
#include "plugins/simulator/simulator_driver.h"

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
    const zavo::ZavoClassId* classId, const zavo::ZavoClassId*, void** object) {
    using namespace zavo::simulator;
    // The default class needs no key; any other class id is served when it has one. The
    // failInstantiate setting makes creation fail, as a broken installation would.
    return zavo::plugin::createDriver<SimulatorDriver>(
        classId, kDefaultClassId, object, loadConfig,
        [](const SimulatorConfig& config) { return config.failInstantiate; });
}

extern "C" __attribute__((visibility("default"))) const zavo::SettingDescription*
zavoDescribeSettings(int32_t* count) {
    return zavo::simulator::describeSettings(count);
}
