// The library's exported symbols: the driver object, and what its Settings are.

#include "plugins/alsa/alsa_config.h"
#include "plugins/alsa/alsa_driver.h"
#include "plugins/common/entry_point.h"

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
    const zavo::ZavoClassId* classId, const zavo::ZavoClassId*, void** object) {
    using namespace zavo::alsa;
    // One class per registered device; the default class needs no key.
    return zavo::plugin::createDriver<AlsaDriver>(classId, kDefaultClassId, object, loadConfig);
}

extern "C" __attribute__((visibility("default"))) const zavo::SettingDescription*
zavoDescribeSettings(int32_t* count) {
    return zavo::alsa::describeSettings(count);
}
