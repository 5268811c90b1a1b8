#pragma once
// A library client in the test process that plays a constant 0.5 on output 0: the known
// part of a mix that the tests of the foreign-API layers read back from the device. The test
// links the client library.

#include <algorithm>

#include "zavo/zavo_client.h"

namespace zavo::test {

struct ConstantClient {
    static void process(void*, const float* const*, int32_t, float* const* outputs, int32_t,
                        int32_t frames) {
        std::fill_n(outputs[0], frames, 0.5f);
    }
    ConstantClient() {
        ZavoClientOptions options;
        zavo_client_default_options(&options);
        options.name = "constant";
        options.startServer = 0;
        client = zavo_client_create(&options);
    }
    ~ConstantClient() { zavo_client_destroy(client); }
    ConstantClient(const ConstantClient&) = delete;
    ConstantClient& operator=(const ConstantClient&) = delete;
    bool start() {
        const int32_t output = 0;
        zavo_client_set_process_callback(client, process, nullptr);
        return zavo_client_attach(client) == ZAVO_OK &&
               zavo_client_set_channels(client, nullptr, 0, &output, 1) == ZAVO_OK &&
               zavo_client_start(client) == ZAVO_OK;
    }
    ZavoClient* client = nullptr;
};

}  // namespace zavo::test
